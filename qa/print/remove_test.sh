#!/bin/bash
# print_remove: current job, jobs by id, all jobs; destinations and errors.
. "$(dirname "$0")/lib.sh"

CONF='printer laser
printer inkjet
printer 12
default laser
job laser id=20 user=alice
job laser id=21 user=bob
job inkjet id=22 user=bob
job 12 id=23 user=bob'
OK='-> successful-ok'
U='requesting-user-name:name=tester'
cur() { printf 'REQ Cancel-Job /jobs/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/%s job-id:integer=0 %s %s' "$1" "$U" "${2:-$OK}"; }
job() { printf 'REQ Cancel-Job /jobs/ 2.0 @operation job-uri:uri=ipp://localhost/jobs/%s %s %s' "$1" "$U" "${2:-$OK}"; }
all() { printf 'REQ Cancel-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/%s %s %s' "$1" "$U" "$OK"; }

r() {
  start_sched "$CONF"
  run_case "$1" "$REMOVE" "$2" "$3" "$4" "${@:5}"
}

r "alone: current job of the default destination" 0 "" "$(cur laser)"
expect "the current job is the oldest" "JOB 20 laser canceled" "$(grep '^JOB' "$T/log")"
r "job ids" 0 "" "$(job 20)
$(job 22)" 20 22
r "a job id resets the current destination" 0 "" "$(job 20)
$(all '')" 20 -
expect "all jobs cancelled" "JOB 20 laser canceled
JOB 21 laser canceled
JOB 22 inkjet canceled
JOB 23 12 canceled" "$(grep '^JOB' "$T/log")"
r "-P ignores the instance" 0 "" "$(all inkjet)" -P inkjet/mono -
r "a destination argument" 0 "" "$(cur inkjet)" inkjet
r "a destination named like a job id wins" 0 "" "$(cur 12)" 12
r "leading digits" 0 "" "$(job 21)" 21abc
r "-U sets the requesting user" 0 "" "$(job 21 | sed 's/name=tester/name=bob/')" -U bob 21
r "failed cancel stops" 1 "print_remove: Job #99 does not exist." "$(job 99 '-> client-error-not-found')" 99 20
r "unknown destination" 1 'print_remove: Error - unknown destination "nosuch".' "" nosuch
r "unknown -P destination" 1 'print_remove: Error - unknown destination "nosuch".' "" -P nosuch/x
r "-P without a value" 1 'print_remove: Error - expected destination after "-P" option.' "" -P
r "-U without a value" 1 'print_remove: Error - expected username after "-U" option.' "" -U
r "-h without a value" 1 'print_remove: Error - expected hostname after "-h" option.' "" -h
r "unknown option" 1 'print_remove: Error - unknown option "x".' "" -x

start_sched 'printer inkjet'
run_case "no default destination" "$REMOVE" 1 "print_remove: No default destination." ""
start_sched "$CONF
fault op=Cancel-Job status=0x0401 message=\"Not yours.\""
run_case "refused" "$REMOVE" 1 "print_remove: Not yours." "$(cur laser '-> client-error-forbidden')"

# -h: the other server's default destination becomes current.
printf 'printer inkjet\ndefault inkjet\njob inkjet id=5\n' > "$T/other.conf"
"$SCHEDD" -c "$T/other.conf" -l "$T/other.log" -p "$T/other.port" &
OTHER_PID=$!
for _ in $(seq 200); do [ -s "$T/other.port" ] && break; sleep 0.02; done
start_sched "$CONF"
run_case "-h: nothing cancelled on the first server" "$REMOVE" 0 "" "" -h "127.0.0.1:$(cat "$T/other.port")"
expect "-h: the other server's default" "$(cur inkjet)" \
  "$(grep '^REQ Cancel' "$T/other.log" | sed -e 's/ attributes-charset:charset=utf-8 attributes-natural-language:naturalLanguage=en//')"
kill "$OTHER_PID"; wait "$OTHER_PID" 2>/dev/null

# A scheduler that cannot be reached or fails is reported as such, never as
# a missing default or an unknown destination; nothing is cancelled in its
# place (without its default, "-" would cancel every destination's jobs).
stop_sched
DEAD=127.0.0.1:$(dead_port)
for args in "" "laser" "-P laser -" "-"; do
  : > "$T/log"
  LUMO_SERVER=$DEAD run_case "scheduler down: ${args:-no arguments}" "$REMOVE" 1 "print_remove: Connection refused" "" $args
done
start_sched "$CONF"
run_case "-h to a scheduler that is down" "$REMOVE" 1 "print_remove: Connection refused" "" -h "$DEAD"
# The library's words for a dropped connection are its own; what counts is
# that they are the message.
start_sched "$CONF" --drop
for args in "" "laser"; do
  (exec -a print_remove "$REMOVE" $args) > /dev/null 2> "$T/err"
  expect "connections dropped: ${args:-no arguments}: exit status" 1 $?
  expect "connections dropped: ${args:-no arguments}: the connection's failure" "print_remove: " \
    "$(grep -v -E 'No default|unknown destination' "$T/err" | grep -o '^print_remove: ')"
done
# b NAME RC STDERR REQUESTS FAULT args...: against a scheduler with one fault.
b() {
  start_sched "$CONF
$5"
  run_case "$1" "$REMOVE" "$2" "$3" "$4" "${@:6}"
}
b "default lookup: HTTP 500" 1 "print_remove: HTTP 500 Internal Server Error" "" "http-fault op=LUMO-Get-Default code=500"
b "default lookup: HTTP 500, -" 1 "print_remove: HTTP 500 Internal Server Error" "" "http-fault op=LUMO-Get-Default code=500" -
b "default lookup: server error" 1 "print_remove: Scheduler broken." "" \
  "fault op=LUMO-Get-Default status=0x0500 message=\"Scheduler broken.\"" -U tester
b "default lookup failed, then a job id resets the destination" 0 "" "$(job 20)
$(all '')" "http-fault op=LUMO-Get-Default code=500" 20 -
b "destination lookup: server error" 1 "print_remove: Scheduler broken." "" \
  "fault op=Get-Printer-Attributes status=0x0500 message=\"Scheduler broken.\"" inkjet
b "-P lookup: server error" 1 "print_remove: Scheduler broken." "" \
  "fault op=Get-Printer-Attributes status=0x0500 message=\"Scheduler broken.\"" -P inkjet -
b "a job id is cancelled even when its lookup as a name fails" 0 "" "$(job 21)" \
  "fault op=Get-Printer-Attributes status=0x0500 message=\"Scheduler broken.\"" 21

finish
