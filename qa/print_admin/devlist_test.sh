#!/bin/bash
# print_devlist: driver and device listings, the filters given before a
# listing, option errors.
. "$(dirname "$0")/admin_lib.sh"

CONF='printer laser
driver ppd-name=lsb/laser.ppd ppd-natural-language=en ppd-make-and-model="Acme Laser 9" ppd-device-id="MFG:Acme;MDL:Laser 9;" ppd-product="(Laser 9)"
driver ppd-name=drv:///de.drv/x.ppd ppd-natural-language=de ppd-make-and-model="Deutsch X"
driver ppd-name=nolang.ppd ppd-make-and-model="No Language"
driver ppd-name=nomodel.ppd ppd-natural-language=en
driver ppd-natural-language=en ppd-make-and-model="No Name"
device device-class=network device-uri=socket://10.0.0.9 device-info="Acme Laser" device-make-and-model="Acme Laser 9" device-id="MFG:Acme;" device-location="Room 1"
device device-class=direct device-uri=usb://Acme/Ink?serial=1 device-info="Acme Ink" device-make-and-model="Acme Ink 2" device-id="" device-location=""'

PPDS='REQ LUMO-Get-PPDs / 2.0 @operation'
DEVS='REQ LUMO-Get-Devices / 2.0 @operation requesting-user-name:name=tester'
OK='-> successful-ok'
SHORT_M='lsb/laser.ppd Acme Laser 9
drv:///de.drv/x.ppd Deutsch X
everywhere IPP Everywhere'
EVERY='everywhere IPP Everywhere'
LONG_M='Model:  name = lsb/laser.ppd
        natural_language = en
        make-and-model = Acme Laser 9
        device-id = MFG:Acme;MDL:Laser 9;
Model:  name = drv:///de.drv/x.ppd
        natural_language = de
        make-and-model = Deutsch X
        device-id = NONE
Model:  name = everywhere
        natural_language = en
        make-and-model = IPP Everywhere
        device-id = CMD:PwgRaster'
SHORT_V='network socket://10.0.0.9
direct usb://Acme/Ink?serial=1'
LONG_V='Device: uri = socket://10.0.0.9
        class = network
        info = Acme Laser
        make-and-model = Acme Laser 9
        device-id = MFG:Acme;
        location = Room 1
Device: uri = usb://Acme/Ink?serial=1
        class = direct
        info = Acme Ink
        make-and-model = Acme Ink 2
        device-id = 
        location = '

# c NAME RC STDOUT STDERR REQUESTS args...
c() {
  start_sched "$CONF"
  run_case "$1" "$DEVLIST" "$2" "$4" "$5" "${@:6}"
  expect_out "$1" "$3"
}

c "no arguments" 0 "" "" ""
c "-m short; incomplete entries dropped" 0 "$SHORT_M" "" "$PPDS $OK" -m
c "-l -m long form" 0 "$LONG_M" "" "$PPDS $OK" -l -m
c "-lm grouped" 0 "$LONG_M" "" "$PPDS $OK" -lm
c "-m -m lists twice" 0 "$SHORT_M
$SHORT_M" "" "$PPDS $OK
$PPDS $OK" -mm
c "-m --language de: the language comes too late" 0 "$SHORT_M" "" "$PPDS $OK" -m --language de
c "--language de -m filters" 0 "drv:///de.drv/x.ppd Deutsch X
$EVERY" "" "$PPDS ppd-language:naturalLanguage=de $OK" --language de -m
c "every filter attribute, = and separate forms" 0 "lsb/laser.ppd Acme Laser 9
$EVERY" "" \
  "$PPDS ppd-device-id:text=MFG:Acme;MDL:Laser 9; ppd-language:naturalLanguage=en ppd-make-and-model:text=acme ppd-product:text=(Laser 9) $OK" \
  "--device-id=MFG:Acme;MDL:Laser 9;" --language en --make-and-model=acme --product "(Laser 9)" -m
c "--include-schemes=dnssd drops the built-in entry" 0 "" "" "$PPDS include-schemes:name=dnssd $OK" --include-schemes=dnssd -m
c "include list naming everywhere keeps it" 0 "$EVERY" "" "$PPDS include-schemes:name=dnssd,everywhere $OK" --include-schemes dnssd,everywhere -m
c "--exclude-schemes=everywhere,usb drops it" 0 "lsb/laser.ppd Acme Laser 9
drv:///de.drv/x.ppd Deutsch X" "" \
  "$PPDS exclude-schemes:name=everywhere,usb $OK" --exclude-schemes=everywhere,usb -m
c "a later list replaces the earlier one" 0 "lsb/laser.ppd Acme Laser 9
$EVERY" "" "$PPDS exclude-schemes:name=drv $OK" --exclude-schemes=everywhere --exclude-schemes=drv -m
c "-v short" 0 "$SHORT_V" "" "$DEVS $OK" -v
c "-lv long" 0 "$LONG_V" "" "$DEVS $OK" -lv
c "-v with timeout and schemes" 0 "network socket://10.0.0.9" "" \
  "$DEVS timeout:integer=7 exclude-schemes:name=usb $OK" --timeout=7 --exclude-schemes usb -v
c "--timeout=abc is 0: no timeout sent" 0 "$SHORT_V" "" "$DEVS $OK" --timeout=abc -v
c "-h takes the rest or the next argument" 0 "" "" "" -h "$LUMO_SERVER"
c "-E then -h grouped" 0 "" "" "" -Eh127.0.0.1:1
# Errors.
c "missing --device-id value" 1 "" 'print_devlist: Expected 1284 device ID string after "--device-id".' "" --device-id
c "missing --exclude-schemes value" 1 "" 'print_devlist: Expected scheme list after "--exclude-schemes".' "" --exclude-schemes
c "missing --include-schemes value" 1 "" 'print_devlist: Expected scheme list after "--include-schemes".' "" --include-schemes
c "missing --language value" 1 "" 'print_devlist: Expected language after "--language".' "" --language
c "missing --make-and-model value" 1 "" 'print_devlist: Expected make and model after "--make-and-model".' "" --make-and-model
c "missing --product value" 1 "" 'print_devlist: Expected product string after "--product".' "" --product
c "missing --timeout value" 1 "" 'print_devlist: Expected timeout after "--timeout".' "" --timeout
c "empty = value is not the option" 1 "" 'print_devlist: Unknown option "-".' "" --language=
c "unknown long option" 1 "" 'print_devlist: Unknown option "-".' "" --languages=de
c "missing -h value" 1 "" 'Error: need hostname after "-h" option.' "" -h
c "unknown letter after a listing" 1 "$SHORT_V" 'print_devlist: Unknown option "x".' "$DEVS $OK" -vx
c "not an option" 1 "" 'print_devlist: Unknown argument "laser".' "" laser
c "lone - is ignored" 0 "" "" "" -

# Passwords in device URIs are masked in both forms; the rest of each URI is
# shown as sent.
SECRET_CONF='device device-class=network device-uri=smb://bob:s3cret@files/laser device-info=a device-make-and-model=b device-id=c device-location=d
device device-class=network device-uri="smb://WORK;bob:p%40ss:w@files:445/q?at=x@y" device-info=a device-make-and-model=b device-id=c device-location=d
device device-class=network device-uri=ipp://alice@print/ipp device-info=a device-make-and-model=b device-id=c device-location=d
device device-class=network device-uri=smb://bob:@files/open device-info=a device-make-and-model=b device-id=c device-location=d
device device-class=network device-uri=socket://10.0.0.9:9100?x=u:p@q device-info=a device-make-and-model=b device-id=c device-location=d
device device-class=network device-uri=ipp://[::1]:631/printers/x device-info=a device-make-and-model=b device-id=c device-location=d
device device-class=file device-uri=file:/dev/u:p@x device-info=a device-make-and-model=b device-id=c device-location=d'
SHOWN='smb://bob:****@files/laser
smb://WORK;bob:****@files:445/q?at=x@y
ipp://alice@print/ipp
smb://bob:@files/open
socket://10.0.0.9:9100?x=u:p@q
ipp://[::1]:631/printers/x
file:/dev/u:p@x'
start_sched "$SECRET_CONF"
run_case "-v masks passwords" "$DEVLIST" 0 "" "$DEVS $OK" -v
expect_out "-v masks passwords" "$(sed 's/^/network /; $s/^network /file /' <<< "$SHOWN")"
start_sched "$SECRET_CONF"
run_case "-lv masks passwords" "$DEVLIST" 0 "" "$DEVS $OK" -lv
expect "-lv masks passwords: standard output" "$SHOWN" "$(sed -n 's/^Device: uri = //p' "$T/out")"
expect "-lv: no password shown" "" "$(grep -E 's3cret|p%40ss' "$T/out")"

# Failures of the scheduler.
start_sched "$CONF
fault op=LUMO-Get-PPDs status=0x0401 message=\"Not allowed.\""
run_case "-m forbidden" "$DEVLIST" 1 "print_devlist: Not allowed." "$PPDS -> client-error-forbidden" -m
expect_out "-m forbidden" ""
start_sched "$CONF
fault op=LUMO-Get-PPDs status=0x0001"
run_case "-m 0x0001 is success" "$DEVLIST" 0 "" "$PPDS -> successful-ok-ignored-or-substituted-attributes" -m
expect_out "-m 0x0001 is success" "$SHORT_M"
start_sched "$CONF
fault op=LUMO-Get-Devices status=0x0001"
run_case "-v 0x0001 is success" "$DEVLIST" 0 "" "$DEVS -> successful-ok-ignored-or-substituted-attributes" -v
expect_out "-v 0x0001 is success" "$SHORT_V"
start_sched "$CONF
fault op=LUMO-Get-Devices status=0x0406 message=\"No backends.\""
run_case "-v failure" "$DEVLIST" 1 "print_devlist: No backends." "$DEVS -> client-error-not-found" -v
stop_sched
export LUMO_SERVER="127.0.0.1:$(dead_port)"
: > "$T/log"
run_case "scheduler down" "$DEVLIST" 1 "print_devlist: Connection refused" "" -m

finish
