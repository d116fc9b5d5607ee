#!/bin/bash
# print_move: the Move-Job request for each argument form, and its errors.
. "$(dirname "$0")/admin_lib.sh"

CONF='printer laser
printer inkjet
printer office
printer office-7
printer 2024
printer "my printer"
job office id=42 user=alice
job office id=43 user=bob
job office-7 id=7 user=bob
job 2024 id=50 user=bob
job inkjet id=44 user=carol'

M='REQ LUMO-Move-Job /jobs 2.0 @operation'
U='requesting-user-name:name=tester'
to() { echo "@job job-printer-uri:uri=ipp://localhost/printers/$1"; }
OK='-> successful-ok'
USAGE='Usage: print_move job/src dest'

# c NAME RC STDOUT STDERR REQUESTS JOB-LINES args...
c() {
  start_sched "$CONF"
  run_case "$1" "$MOVE" "$2" "$4" "$5" "${@:7}"
  expect_out "$1" "$3"
  expect "$1: jobs moved" "$6" "$(log_lines JOB)"
}

c "job id" 0 "" "" "$M job-uri:uri=ipp://localhost/jobs/42 $U $(to laser) $OK" "JOB 42 laser moved" 42 laser
c "destination-job-id form" 0 "" "" "$M job-uri:uri=ipp://localhost/jobs/42 $U $(to laser) $OK" "JOB 42 laser moved" office-42 laser
c "a destination with a dash is the source" 0 "" "" \
  "$M printer-uri:uri=ipp://localhost/printers/office-7 $U $(to laser) $OK" "JOB 7 laser moved" office-7 laser
c "a destination named by digits is the source" 0 "" "" \
  "$M printer-uri:uri=ipp://localhost/printers/2024 $U $(to inkjet) $OK" "JOB 50 inkjet moved" 2024 inkjet
c "all jobs of a source" 0 "" "" "$M printer-uri:uri=ipp://localhost/printers/office $U $(to laser) $OK" \
  "JOB 42 laser moved
JOB 43 laser moved" office laser
c "names are escaped" 0 "" "" \
  "$M printer-uri:uri=ipp://localhost/printers/my%20printer $U $(to my%20printer) $OK" "" "my printer" "my printer"
c "job 0 and no source: usage" 1 "$USAGE" "" "" "" 0 laser
c "dash form with job 0: usage" 1 "$USAGE" "" "" "" nosuch- laser
c "one argument: usage" 1 "$USAGE" "" "" "" 42
c "no arguments: usage" 1 "$USAGE" "" "" ""
c "option and one argument: usage" 1 "$USAGE" "" "" "" -E 42
c "extra argument" 1 "" 'print_move: Unknown argument "extra".' "" "" 42 laser extra
c "unknown option" 1 "" 'print_move: Unknown option "x".' "" "" -x 42 laser
c "missing -h value" 1 "" 'Error: need hostname after "-h" option.' "" "" 42 laser -h
c "unknown target" 1 "" 'print_move: The printer or class "nosuch" does not exist.' \
  "$M job-uri:uri=ipp://localhost/jobs/42 $U $(to nosuch) -> client-error-not-found" "" 42 nosuch
c "unknown job" 1 "" 'print_move: Job #99 does not exist.' \
  "$M job-uri:uri=ipp://localhost/jobs/99 $U $(to laser) -> client-error-not-found" "" 99 laser
# An id past the largest possible one names no job (never a wrapped-around one).
for a in 4294967338 office-4294967338; do
  c "job id $a out of range" 1 "" 'print_move: Job #2147483647 does not exist.' \
    "$M job-uri:uri=ipp://localhost/jobs/2147483647 $U $(to laser) -> client-error-not-found" "" "$a" laser
done

# -h before and between the arguments: the last one before the request counts.
start_sched "$CONF"
run_case "options before and between" "$MOVE" 0 "" "$M job-uri:uri=ipp://localhost/jobs/44 $U $(to laser) $OK" \
  -h 127.0.0.1:1 44 "-h$LUMO_SERVER" laser
expect "options before and between: moved" "JOB 44 laser moved" "$(log_lines JOB)"

start_sched "$CONF
fault op=LUMO-Move-Job status=0x0401 message=\"Not yours.\""
run_case "forbidden" "$MOVE" 1 "print_move: Not yours." "$M job-uri:uri=ipp://localhost/jobs/42 $U $(to laser) -> client-error-forbidden" 42 laser
expect "forbidden: nothing moved" "" "$(log_lines JOB)"
start_sched "$CONF
fault op=LUMO-Move-Job status=0x0001"
run_case "0x0001 is success" "$MOVE" 0 "" "$M job-uri:uri=ipp://localhost/jobs/42 $U $(to laser) -> successful-ok-ignored-or-substituted-attributes" 42 laser

stop_sched
export LUMO_SERVER="127.0.0.1:$(dead_port)"
: > "$T/log"
run_case "scheduler down" "$MOVE" 1 "print_move: Unable to connect to server: Connection refused" "" 42 laser

finish
