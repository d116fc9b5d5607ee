#!/bin/bash
# queue_toggle: the operation by invocation name, options in order, purge,
# errors. The names are the symbolic links the build makes next to it.
. "$(dirname "$0")/admin_lib.sh"
B=$COMMANDS_BINDIR

CONF='printer laser
printer inkjet accepting=no state=stopped
printer "my printer"
job laser id=42 user=alice
job inkjet id=44 user=bob'

U='requesting-user-name:name=tester'
OK='-> successful-ok'
uri() { echo "printer-uri:uri=ipp://localhost/printers/$1"; }
r() { echo "REQ $1 /admin/ 2.0 @operation $(uri "$2") $U${3:+ printer-state-message:text=$3} $OK"; }
purge() { echo "REQ Purge-Jobs /admin/ 2.0 @operation $(uri "$1") $OK"; }

# c NAME INVOKED-AS RC STDERR REQUESTS PRINTER-LINES args...
c() {
  start_sched "$CONF"
  run_case "$1" "$B/$2" "$3" "$4" "$5" "${@:7}"
  expect "$1: printer states" "$6" "$(log_lines PRINTER)"
}

c "queue_toggle accepts" queue_toggle 0 "" "$(r LUMO-Accept-Jobs inkjet)" \
  "PRINTER inkjet state=5 accepting=yes holding=no message=" inkjet
c "accept" accept 0 "" "$(r LUMO-Accept-Jobs laser)" "PRINTER laser state=3 accepting=yes holding=no message=" laser
c "reject, two destinations" reject 0 "" "$(r LUMO-Reject-Jobs laser)
$(r LUMO-Reject-Jobs "my%20printer")" "PRINTER laser state=3 accepting=no holding=no message=
PRINTER my printer state=3 accepting=no holding=no message=" laser "my printer"
c "queue_reject" queue_reject 0 "" "$(r LUMO-Reject-Jobs laser)" "PRINTER laser state=3 accepting=no holding=no message=" laser
c "disable with a reason" disable 0 "" "$(r Pause-Printer laser "Toner low")" \
  "PRINTER laser state=5 accepting=yes holding=no message=Toner low" -r "Toner low" laser
c "queue_disable, attached reason" queue_disable 0 "" "$(r Pause-Printer laser jam)" \
  "PRINTER laser state=5 accepting=yes holding=no message=jam" -rjam laser
c "enable" enable 0 "" "$(r Resume-Printer inkjet)" "PRINTER inkjet state=3 accepting=no holding=no message=" inkjet
c "queue_enable" queue_enable 0 "" "$(r Resume-Printer inkjet)" "PRINTER inkjet state=3 accepting=no holding=no message=" inkjet
c "reject --hold: the option wins" reject 0 "" "$(r LUMO-Reject-Jobs inkjet)
$(r Hold-New-Jobs laser)" "PRINTER inkjet state=5 accepting=no holding=no message=
PRINTER laser state=3 accepting=yes holding=yes message=" inkjet --hold laser
c "--release" disable 0 "" "$(r Release-Held-New-Jobs laser)" \
  "PRINTER laser state=3 accepting=yes holding=no message=" --release laser
c "accept laser -c inkjet purges only inkjet" accept 0 "" "$(r LUMO-Accept-Jobs laser)
$(r LUMO-Accept-Jobs inkjet)
$(purge inkjet)" "PRINTER laser state=3 accepting=yes holding=no message=
PRINTER inkjet state=5 accepting=yes holding=no message=" laser -c inkjet
expect "purge: jobs" "JOB 44 inkjet purged" "$(log_lines JOB | grep -v canceled)"
c "-U sets the user for what follows" accept 0 "" "$(r LUMO-Accept-Jobs laser)
REQ LUMO-Accept-Jobs /admin/ 2.0 @operation $(uri inkjet) requesting-user-name:name=carol $OK" \
  "PRINTER laser state=3 accepting=yes holding=no message=
PRINTER inkjet state=5 accepting=yes holding=no message=" laser -Ucarol inkjet
c "grouped letters: -cr reason" disable 0 "" "$(r Pause-Printer laser "Out of paper")
$(purge laser)" "PRINTER laser state=5 accepting=yes holding=no message=Out of paper" -cr "Out of paper" laser
c "a reason with a line break stays one log line" disable 0 "" "$(r Pause-Printer laser 'a\x0aPRINTER x')" \
  "PRINTER laser state=5 accepting=yes holding=no message=a\\x0aPRINTER x" -r $'a\nPRINTER x' laser
c "lone - is ignored" accept 0 "" "$(r LUMO-Accept-Jobs laser)" "PRINTER laser state=3 accepting=yes holding=no message=" - laser
c "no arguments" accept 0 "" "" ""
# Errors.
c "unknown destination" enable 1 "enable: Operation failed: client-error-not-found" \
  "REQ Resume-Printer /admin/ 2.0 @operation $(uri nosuch) $U -> client-error-not-found" "" nosuch
c "earlier destinations keep their state" reject 1 "reject: Operation failed: client-error-not-found" \
  "$(r LUMO-Reject-Jobs laser)
REQ LUMO-Reject-Jobs /admin/ 2.0 @operation $(uri nosuch) $U -> client-error-not-found" \
  "PRINTER laser state=3 accepting=no holding=no message=" laser nosuch inkjet
c "missing -U value" accept 1 'accept: Error - expected username after "-U" option.' "" "" -U
c "missing -h value" accept 1 'accept: Error - expected hostname after "-h" option.' "" "" -h
c "missing -r value" disable 1 'disable: Error - expected reason text after "-r" option.' "" "" -r
c "unknown option" accept 1 'accept: Error - unknown option "x".' "" "" -x laser
c "unknown long option is letters" accept 1 'accept: Error - unknown option "-".' "" "" --holds laser

start_sched "$CONF
fault op=Purge-Jobs status=0x0401 message=\"Purging is not allowed.\""
run_case "purge failure" "$B/accept" 1 "accept: Purging is not allowed." "$(r LUMO-Accept-Jobs laser)
REQ Purge-Jobs /admin/ 2.0 @operation $(uri laser) -> client-error-forbidden" -c laser
start_sched "$CONF
fault op=Pause-Printer status=0x0401 message=\"Not allowed.\""
run_case "operation failure names the status" "$B/disable" 1 "disable: Operation failed: client-error-forbidden" \
  "REQ Pause-Printer /admin/ 2.0 @operation $(uri laser) $U -> client-error-forbidden" laser
start_sched "$CONF
fault op=LUMO-Accept-Jobs status=0x0001"
run_case "0x0001 is success" "$B/accept" 0 "" \
  "REQ LUMO-Accept-Jobs /admin/ 2.0 @operation $(uri laser) $U -> successful-ok-ignored-or-substituted-attributes" laser

# The last component of the invocation path decides; unknown names fail
# before anything else.
start_sched "$CONF"
CASES=$((CASES + 1))
(exec -a /usr/sbin/enable "$TOGGLE" inkjet) > "$T/out" 2> "$T/err"
expect "path /usr/sbin/enable: status" 0 $?
expect "path /usr/sbin/enable: requests" "$(r Resume-Printer inkjet)" "$(reqs)"
for name in foo /usr/sbin/enabled queue_; do
  CASES=$((CASES + 1))
  (exec -a "$name" "$TOGGLE") > "$T/out" 2> "$T/err"
  expect "named $name: status" 1 $?
  expect "named $name: message" "$name: Don't know what to do." "$(cat "$T/err")"
done
# Run by path, as bash has a builtin named enable.
CASES=$((CASES + 1))
: > "$T/log"
"$B/disable" laser > "$T/out" 2> "$T/err"
expect "disable run by path: status" 0 $?
expect "disable run by path: requests" "$(r Pause-Printer laser)" "$(reqs)"

stop_sched
export LUMO_SERVER="127.0.0.1:$(dead_port)"
: > "$T/log"
run_case "scheduler down" "$B/accept" 1 "accept: Operation failed: server-error-service-unavailable" "" laser

finish
