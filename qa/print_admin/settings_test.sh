#!/bin/bash
# server_settings: showing and changing settings, the Listen/Port guard,
# refused control characters, usage errors.
. "$(dirname "$0")/admin_lib.sh"

CONF='printer laser
setting _debug_logging=0 _remote_admin=1 MaxJobs=500
setting Port=631'

U='requesting-user-name:name=tester'
GET="REQ LUMO-Get-Server-Settings /admin/ 2.0 @operation $U -> successful-ok"
SET="REQ LUMO-Set-Server-Settings /admin/ 2.0 @operation $U @printer"
OK='-> successful-ok'
USAGE='Usage: server_settings [options] [param=value ... paramN=valueN]

Options:

  -E                      Encrypt the connection.
  -U username             Specify username.
  -h server[:port]        Specify server address.

  --[no-]debug-logging    Turn debug logging on/off.
  --[no-]remote-admin     Turn remote administration on/off.
  --[no-]remote-any       Allow/prevent access from the Internet.
  --[no-]share-printers   Turn printer sharing on/off.
  --[no-]user-cancel-any  Allow/prevent users to cancel any job.'
CURRENT='_debug_logging=0
_remote_admin=1
MaxJobs=500
Port=631'

# c NAME RC STDOUT STDERR REQUESTS SETTING-LINES args...
c() {
  start_sched "$CONF"
  run_case "$1" "$SETTINGS" "$2" "$4" "$5" "${@:7}"
  expect_out "$1" "$3"
  expect "$1: settings changed" "$6" "$(log_lines SETTING)"
}

c "no arguments lists every setting" 0 "$CURRENT" "" "$GET" ""
c "lone - lists too" 0 "$CURRENT" "" "$GET" "" -
c "--share-printers and one name=value in one call" 0 "" "" \
  "$SET _share_printers:text=1 MaxJobs:text=10 $OK" "SETTING _share_printers=1
SETTING MaxJobs=10" --share-printers MaxJobs=10
c "every long option" 0 "" "" \
  "$SET _debug_logging:text=0 _remote_admin:text=0 _remote_any:text=1 _share_printers:text=0 _user_cancel_any:text=1 $OK" \
  "SETTING _debug_logging=0
SETTING _remote_admin=0
SETTING _remote_any=1
SETTING _share_printers=0
SETTING _user_cancel_any=1" \
  --debug-logging --no-debug-logging --no-remote-admin --remote-any --share-printers --no-share-printers \
  --no-user-cancel-any --user-cancel-any
c "other long options" 0 "" "" "$SET _debug_logging:text=1 _remote_admin:text=1 _remote_any:text=0 $OK" \
  "SETTING _debug_logging=1
SETTING _remote_admin=1
SETTING _remote_any=0" --debug-logging --remote-admin --no-remote-any
c "several settings in one argument, quoted value" 0 "" "" "$SET MaxJobs:text=10 ServerName:text=print server $OK" \
  "SETTING MaxJobs=10
SETTING ServerName=print server" 'MaxJobs=10 ServerName="print server"'
c "a later value replaces an earlier one" 0 "" "" "$SET MaxJobs:text=20 $OK" "SETTING MaxJobs=20" MaxJobs=10 MaxJobs=20
# Directive names are not case-sensitive at the scheduler: maxjobs is MaxJobs.
start_sched "$CONF"
run_case "names in another case set the same directive" "$SETTINGS" 0 "" "$SET maxjobs:text=7 $OK" maxjobs=7
: > "$T/log"
run_case "names in another case: listing" "$SETTINGS" 0 "" "$GET"
expect_out "names in another case: listing" "_debug_logging=0
_remote_admin=1
MaxJobs=7
Port=631"
c "-U sets the requesting user" 0 "" "" \
  "REQ LUMO-Set-Server-Settings /admin/ 2.0 @operation requesting-user-name:name=admin @printer MaxJobs:text=1 $OK" \
  "SETTING MaxJobs=1" -U admin MaxJobs=1
# The Listen/Port guard runs before connecting, in any letter case.
for s in Port=631 port=8631 PORT=1 Listen=0.0.0.0:631 listen=*:80 LiStEn= "MaxJobs=1 Port=1"; do
  c "guard: $s" 1 "" "server_settings: Cannot set Listen or Port directly." "" "" "$s"
  expect "guard: $s: no connection" "" "$(grep '^CONN' "$T/log")"
done
c "guard: Port set through a later argument" 1 "" "server_settings: Cannot set Listen or Port directly." "" "" MaxJobs=2 Port=2
# A line break or other control character in a value or name would start
# another directive: refused, nothing sent.
for v in $'x="a\nListen *:80"' $'x="a\rb"' $'x="tab\there"' $'x="\x7f"'; do
  c "control character refused: $(printf %q "$v")" 1 "" 'server_settings: Bad value for setting "x".' "" "" "$v"
done
# Errors with the usage text.
c "foo: -f and the usage" 1 "$USAGE" 'server_settings: Unknown option "-f"' "" "" foo
c "unknown long option" 1 "$USAGE" 'server_settings: Unknown option "--share"' "" "" --share
c "unknown letter" 1 "$USAGE" 'server_settings: Unknown option "-x"' "" "" -Ex
c "-U last: usage only" 1 "$USAGE" "" "" "" -U
c "-h last: usage only" 1 "$USAGE" "" "" "" MaxJobs=1 -h
c "-h never takes an attached value" 1 "$USAGE" 'server_settings: Unknown option "-1"' "" "" -h1 x

# Scheduler refusals.
start_sched "$CONF
fault op=LUMO-Set-Server-Settings status=0x0401 message=\"Not an administrator.\""
run_case "set refused" "$SETTINGS" 1 "server_settings: Not an administrator." \
  "$SET MaxJobs:text=1 -> client-error-forbidden" MaxJobs=1
start_sched "$CONF
fault op=LUMO-Get-Server-Settings status=0x0401 message=\"Not an administrator.\""
run_case "get refused" "$SETTINGS" 1 "server_settings: Not an administrator." \
  "REQ LUMO-Get-Server-Settings /admin/ 2.0 @operation $U -> client-error-forbidden"
expect_out "get refused" ""

# -hE server: the host comes from the next argument and encryption is on, so
# the plain scheduler cannot be used; the connection went to it all the same.
start_sched "$CONF"
CASES=$((CASES + 1))
SERVER=$LUMO_SERVER
export LUMO_SERVER="127.0.0.1:$(dead_port)"
"$SETTINGS" -hE "$SERVER" > "$T/out" 2> "$T/err"
expect "-hE server: status" 1 $?
expect "-hE server: connected to it" "CONN 1 tcp" "$(grep '^CONN' "$T/log")"
expect "-hE server: no request in the clear" "" "$(reqs)"
grep -q '^server_settings: Unable to connect to server: ' "$T/err" || fail "-hE server: message: $(cat "$T/err")"

stop_sched
: > "$T/log"
run_case "scheduler down" "$SETTINGS" 1 "server_settings: Unable to connect to server: Connection refused" ""

finish
