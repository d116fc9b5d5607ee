#!/bin/bash
# print_control: the status report, help, the interactive loop.
. "$(dirname "$0")/admin_lib.sh"
export ALL_REQS=1

CONF='printer laser device-uri=socket://10.0.0.5:9100
printer inkjet device-uri=file:/dev/usb/lp0 accepting=no state=stopped
printer plain device-uri=nocolon
job laser id=42 user=alice
job laser id=43 user=bob
job inkjet id=44 user=bob state=completed'

GET='REQ LUMO-Get-Printers / 2.0 @operation requested-attributes:keyword=device-uri,printer-is-accepting-jobs,printer-name,printer-state,queued-job-count -> successful-ok'
LASER='laser:
	printer is on device '"'socket'"' speed -1
	queuing is enabled
	printing is enabled
	2 entries
	daemon present'
INKJET='inkjet:
	printer is on device '"'/dev/usb/lp0'"' speed -1
	queuing is disabled
	printing is disabled
	no entries
	daemon present'
PLAIN='plain:
	queuing is enabled
	printing is enabled
	no entries
	daemon present'
HELP='Commands may be abbreviated.  Commands are:

exit    help    quit    status  ?'
P='print_control> '

# c NAME STDOUT REQUESTS args...: one run with arguments (exit status 0 always).
c() {
  start_sched "$CONF"
  rm -f "$T/stdin"
  run_case "$1" "$CONTROL" 0 "" "$3" "${@:4}"
  expect_out "$1" "$2"
}

c "stat reports every printer" "$LASER
$INKJET
$PLAIN" "$GET" stat
c "status all" "$LASER
$INKJET
$PLAIN" "$GET" status all
c "sta is not a command" "sta is not implemented by the LUMO version of print_control." "" sta
c "comma list" "$LASER
$INKJET" "$GET" status laser,inkjet
c "white-space list in one word" "$LASER
$INKJET" "$GET" status "laser  inkjet"
c "second parameter word is ignored" "$LASER" "$GET" status laser inkjet
c "names are case-sensitive" "" "$GET" status Laser
c "no printer named" "" "$GET" status nosuch
c "help" "$HELP" "" help
c "? is help" "$HELP" "" "?"
c "help on help" "help		Get help on commands." "" help he
c "help on ?" "help		Get help on commands." "" h "?"
c "help status" "status		Show status of daemon and queue." "" help stat
c "help s is invalid" "?Invalid help command unknown." "" help s
c "help on an unknown command" "?Invalid help command unknown." "" help quit
c "other classic commands" "abort is not implemented by the LUMO version of print_control." "" abort laser

# A printer-name with another value tag (nameWithLanguage) is not a name.
start_sched "$CONF
printer tagged name-language=en"
run_case "printer-name tagged nameWithLanguage is skipped" "$CONTROL" 0 "" "$GET" status
expect_out "printer-name tagged nameWithLanguage is skipped" "$LASER
$INKJET
$PLAIN"

# The interactive loop, driven through a pipe.
i() {
  start_sched "$CONF"
  printf '%s' "$2" > "$T/stdin"
  run_case "$1" "$CONTROL" 0 "" "$4"
  expect_out "$1" "$3"
}
i "q quits" $'q\nstatus\n' "$P" ""
i "ex quits, e does not" $'e\nex\nhelp\n' "$P
e is not implemented by the LUMO version of print_control.
$P" ""
i "exit and quit in full" $'exit\n' "$P" ""
i "qu and quit" $'quit\n' "$P" ""
i "blank lines and surrounding white space" $'\n   \n  status \t laser  \nq\n' "$P
$P
$P
$LASER
$P" "$GET"
i "end of input ends the loop" $'help s\nstatus inkjet' "$P
?Invalid help command unknown.
$P
$INKJET
$P" "$GET"
i "parameter is the rest after the white-space run" $'status   laser inkjet\nquit\n' "$P
$LASER
$INKJET
$P" "$GET"
i "two reports on the one connection" $'status laser\nstatus inkjet\n' "$P
$LASER
$P
$INKJET
$P" "$GET
$GET"
expect "two reports on the one connection: connections" "CONN 1 tcp" "$(grep '^CONN' "$T/log")"
# A line longer than the 1023-character buffer is read as two commands.
LONG=$(printf 'x%.0s' $(seq 1023))
i "overlong line is two commands" "${LONG}help"$'\nq\n' "$P
$LONG is not implemented by the LUMO version of print_control.
$P
$HELP
$P" ""

# No scheduler: status prints nothing, the exit status stays 0.
stop_sched
export LUMO_SERVER="127.0.0.1:$(dead_port)"
: > "$T/log"
rm -f "$T/stdin"
run_case "scheduler down" "$CONTROL" 0 "" "" status
expect_out "scheduler down" ""

# A failing status answer is not checked, and ends the report silently
# when the scheduler sends nothing.
start_sched "$CONF
fault op=LUMO-Get-Printers status=0x0401 message=\"No.\""
run_case "forbidden: nothing reported" "$CONTROL" 0 "" \
  "REQ LUMO-Get-Printers / 2.0 @operation requested-attributes:keyword=device-uri,printer-is-accepting-jobs,printer-name,printer-state,queued-job-count -> client-error-forbidden" status
expect_out "forbidden: nothing reported" ""

finish
