#!/bin/bash
# print_smb_export with a stand-in export tool: users and passwords, the
# password prompt on a pseudo-terminal, retries, -a, the default SAMBA
# server, and the temporary PPD (private, always removed).
. "$(dirname "$0")/admin_lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
export FAKE_DIR=$T LUMO_SMB_TOOL=$HERE/fake_export_tool.sh
mkdir -p "$T/tmp"
export TMPDIR=$T/tmp

printf '*PPD-Adobe: "4.3"\n*ModelName: "Acme Laser"\n*NickName: "Acme Laser"\n' > "$T/acme.ppd"
CONF="printer laser ppd=$T/acme.ppd
printer inkjet ppd=$T/acme.ppd
printer office ppd=$T/acme.ppd
printer noppd"
printf 'Dest laser/draft print-quality=3\nDest office/duplex sides=two-sided-long-edge\n' > "$T/instances"

U='requesting-user-name:name=tester'
ppdreq() { echo "REQ LUMO-Get-PPD / 2.0 @operation printer-uri:uri=ipp://localhost/printers/$1 $U -> ${2:-successful-ok}"; }
# The tool log entry of one export.
tool() { # SERVER USER PRINTER PASSWORD
  echo "ARGS [--server] [$1] [--user] [$2] [--printer] [$3] [--ppd] [TMP]
STDIN [$4]
PPD mode=600 owner=$(id -u) crlf=3 lines=3
ENV 0
PARENT"
}
USAGE='Usage: print_smb_export [options] printer1 ... printerN
       print_smb_export [options] -a

Options:

  -E                      Encrypt the connection.
  -H samba-server         Use the named SAMBA server.
  -U username             Specify username.
  -a                      Export all printers.
  -h server[:port]        Specify server address.
  -v                      Be verbose.'

tool_log() { sed -e "s|\[$TMPDIR/lumo-ppd-[A-Za-z0-9]*\]|[TMP]|" "$T/tool.log" 2>/dev/null; }
# After every run: the temporary PPDs are gone.
check_tmp() {
  expect "$1: temporary PPD removed" "" "$(ls -A "$TMPDIR")"
}

# s NAME RC STDOUT STDERR REQUESTS TOOL-LOG args...: a run without a terminal.
s() {
  [ "${NO_SCHED:-0}" = 1 ] || start_sched "${SCONF:-$CONF}"
  rm -f "$T"/tool.log "$T"/rc.*
  for f in $RC_FILES; do echo "${f#*=}" > "$T/rc.${f%%=*}"; done
  CASES=$((CASES + 1))
  setsid -w bash -c 'exec -a print_smb_export "$0" "$@"' "$SMBEXPORT" "${@:7}" < /dev/null > "$T/out" 2> "$T/err"
  local rc=$?
  expect "$1: exit status" "$2" "$rc"
  expect "$1: standard output" "$3" "$(cat "$T/out")"
  expect "$1: standard error" "$4" "$(cat "$T/err")"
  expect "$1: requests" "$5" "$(reqs)"
  expect "$1: tool runs" "$6" "$(tool_log | sed 's/^PARENT .*/PARENT/')"
  check_tmp "$1"
}
t() { tool "$@"; }

RC_FILES=
s "user%password: no prompt, two printers" 0 "" "" "$(ppdreq laser)
$(ppdreq inkjet)" "$(t 127.0.0.1 bob laser s3cret)
$(t 127.0.0.1 bob inkjet s3cret)" -U 'bob%s3cret' laser inkjet
s "password after the first %" 0 "" "" "$(ppdreq laser)" "$(t 127.0.0.1 bob laser 'a%b c')" -U 'bob%a%b c' laser
s "-H names the SAMBA server" 0 "" "" "$(ppdreq laser)" "$(t smb.example bob laser pw)" -H smb.example -U bob%pw laser
s "-v: the tool's output on standard error" 0 "" "exporting laser" "$(ppdreq laser)" "$(t 127.0.0.1 bob laser pw)" -v -U bob%pw laser
s "no printers: nothing exported" 0 "" "" "" ""
s "no PPD" 1 "" 'print_smb_export: No PPD file for printer "noppd" - The printer "noppd" has no PPD file.' \
  "$(ppdreq noppd client-error-not-found)" "" -U bob%pw noppd laser
s "unknown printer" 1 "" 'print_smb_export: No PPD file for printer "nosuch" - The printer or class "nosuch" does not exist.' \
  "$(ppdreq nosuch client-error-not-found)" "" -U bob%pw nosuch
s "no terminal: no password, no retry" 1 "" 'print_smb_export: No password for bob to access 127.0.0.1 via SAMBA; "laser" not exported.' \
  "$(ppdreq laser)" "" -U bob laser inkjet
# -a when the printers cannot be listed: a message, nothing exported.
SCONF="$CONF
http-fault op=LUMO-Get-Printers code=500"
s "-a: the printer list fails (HTTP)" 1 "" "print_smb_export: Unable to list the printers - HTTP 500 Internal Server Error" "" "" -U bob%pw -a
SCONF="$CONF
fault op=LUMO-Get-Printers status=0x0401 message=\"Not allowed.\""
s "-a: the printer list is refused" 1 "" "print_smb_export: Unable to list the printers - Not allowed." "" "" -U bob%pw -a
SCONF=
export LUMO_INSTANCES=$T/instances
SCONF=$(grep -v noppd <<< "$CONF")
s "-a exports every destination but instances" 0 "" "" "$(ppdreq laser)
$(ppdreq inkjet)
$(ppdreq office)" "$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob inkjet pw)
$(t 127.0.0.1 bob office pw)" -U bob%pw -a
SCONF=
s "-a stops at a printer without a PPD" 1 "" 'print_smb_export: No PPD file for printer "noppd" - The printer "noppd" has no PPD file.' \
  "$(ppdreq laser)
$(ppdreq inkjet)
$(ppdreq office)
$(ppdreq noppd client-error-not-found)" "$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob inkjet pw)
$(t 127.0.0.1 bob office pw)" -U bob%pw -a
unset LUMO_INSTANCES
RC_FILES="laser=1"
s "other failures: 3 attempts with the same password" 1 "" "" "$(ppdreq laser)" "$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob laser pw)" -U bob%pw laser inkjet
s "verbose failure shows the tool's detail" 1 "" "exporting laser
export of laser failed (1)
exporting laser
export of laser failed (1)
exporting laser
export of laser failed (1)" "$(ppdreq laser)" "$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob laser pw)" -v -U bob%pw laser
RC_FILES="laser=2"
s "not found: one attempt" 1 "" "" "$(ppdreq laser)" "$(t 127.0.0.1 bob laser pw)" -U bob%pw laser
RC_FILES="inkjet=2"
s "-a stops at the first failure" 1 "" "" "$(ppdreq laser)
$(ppdreq inkjet)" "$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob inkjet pw)" -U bob%pw -a
RC_FILES=
# Usage.
s "unknown option" 1 "$USAGE" "" "" "" -x laser
s "missing -U value" 1 "$USAGE" "" "" "" -U
s "missing -H value" 1 "$USAGE" "" "" "" -H
s "missing -h value" 1 "$USAGE" "" "" "" -h

# The password never shows on the command line the tool can see.
start_sched "$CONF"
rm -f "$T/tool.log"
setsid -w "$SMBEXPORT" -U 'bob%s3cret' laser < /dev/null > "$T/out" 2> "$T/err"
CASES=$((CASES + 1))
grep -q '^PARENT .*-U bob% *laser' "$T/tool.log" || fail "password left on the command line: $(grep PARENT "$T/tool.log")"
expect "password only on the tool's standard input" "1" "$(grep -c s3cret "$T/tool.log")"

# The password prompt on a terminal: asked once, reused for every printer,
# not echoed.
p() { # NAME RC TRANSCRIPT-PROMPTS TOOL-LOG pty-options -- args...
  local name=$1 rc=$2 prompts=$3 want=$4
  shift 4
  start_sched "$CONF"
  rm -f "$T/tool.log"
  CASES=$((CASES + 1))
  python3 "$HERE/pty_run.py" "$T/out" "$T/err" "$T/tty" "$@"
  expect "$name: exit status" "$rc" $?
  expect "$name: prompts" "$prompts" "$(tr -d '\r' < "$T/tty")"
  expect "$name: tool runs" "$want" "$(tool_log | sed 's/^PARENT .*/PARENT/')"
  expect "$name: terminal echo restored" "echo on" "$(cat "$T/tty.echo")"
  check_tmp "$name"
}
PROMPT='Password for bob required to access 127.0.0.1 via SAMBA: '
p "prompt once for all printers" 0 "$PROMPT" "$(t 127.0.0.1 bob laser hunter2)
$(t 127.0.0.1 bob inkjet hunter2)" --answer hunter2 -- "$SMBEXPORT" -U bob laser inkjet
p "prompt names the login user and the -H server" 0 \
  'Password for tester required to access files.example via SAMBA: ' "$(t files.example tester laser pw)" \
  --answer pw -- "$SMBEXPORT" -H files.example laser
echo 1 > "$T/rc.laser"
p "retries do not ask again" 1 "$PROMPT" "$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob laser pw)
$(t 127.0.0.1 bob laser pw)" --answer pw -- "$SMBEXPORT" -U bob laser
rm -f "$T/rc.laser"
p "empty answer: no export" 1 "$PROMPT" "" --answer "" -- "$SMBEXPORT" -U bob laser
p "killed at the prompt: the temporary PPD is removed" 143 "$PROMPT" "" --kill -- "$SMBEXPORT" -U bob laser

# On a local socket with no -H, the SAMBA server is "localhost".
stop_sched
printf '%s\n' "$CONF" > "$T/sched.conf"
: > "$T/log"
"$SCHEDD" -c "$T/sched.conf" -l "$T/log" -p "$T/port" -s "$T/sock" 2> "$T/sched.err" &
SCHED_PID=$!
for _ in $(seq 200); do [ -S "$T/sock" ] && break; sleep 0.02; done
rm -f "$T/tool.log"
CASES=$((CASES + 1))
LUMO_SERVER=$T/sock setsid -w "$SMBEXPORT" -U bob%pw laser < /dev/null > "$T/out" 2> "$T/err"
expect "local socket: status" 0 $?
expect "local socket: SAMBA server" "$(t localhost bob laser pw)" "$(tool_log | sed 's/^PARENT .*/PARENT/')"
check_tmp "local socket"

# The second connection after the arguments fails when the scheduler is down.
stop_sched
export LUMO_SERVER="127.0.0.1:$(dead_port)"
: > "$T/log"
NO_SCHED=1
s "scheduler down, no printers" 1 "" "print_smb_export: Unable to connect to server." "" ""
s "scheduler down, a printer" 1 "" "print_smb_export: Unable to connect to server." "" "" -U bob%pw laser

finish
