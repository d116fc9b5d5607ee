#!/bin/bash
# cancel: the requests it sends for its option combinations, and its errors.
. "$(dirname "$0")/lib.sh"

CONF='printer laser
printer inkjet
printer office-7
printer "my printer"
default laser
job laser id=42 user=alice name=a
job laser id=43 user=bob name=b
job inkjet id=44 user=bob name=c
job office-7 id=45 user=alice name=d'

U='requesting-user-name:name=tester'
J='REQ Cancel-Job /jobs/ 2.0 @operation'
OK='-> successful-ok'

# c NAME RC STDERR REQUESTS args...: one case on a fresh scheduler.
c() {
  start_sched "$CONF"
  run_case "$1" "$CANCEL" "$2" "$3" "$4" "${@:5}"
}

c "job id" 0 "" "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" 42
c "destination-job-id, unknown destination" 0 "" "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" laser2-42
c "name that is a destination wins over its job-id form" 0 "" \
  "$J printer-uri:uri=ipp://localhost/printers/office-7 job-id:integer=0 $U $OK" office-7
c "escaped printer name" 1 'cancel: cancel-job failed: No active jobs on my printer.' \
  "$J printer-uri:uri=ipp://localhost/printers/my%20printer job-id:integer=0 $U -> client-error-not-found" "my printer"
c "-a destination" 0 "" \
  "REQ Cancel-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/laser job-id:integer=0 $U $OK" -a laser
c "-a alone: all destinations" 0 "" \
  "REQ Cancel-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/ $U purge-jobs:boolean=false $OK" -a
c "-x -a purges all" 0 "" \
  "REQ Purge-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/ $U purge-jobs:boolean=true $OK" -x -a
c "-a -x purges all" 0 "" \
  "REQ Purge-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/ $U purge-jobs:boolean=true $OK" -ax
c "-u user: all destinations, my-jobs" 0 "" \
  "REQ Cancel-My-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/ requesting-user-name:name=bob my-jobs:boolean=true purge-jobs:boolean=false $OK" -u bob
c "-u user -a destination keeps the code, goes to /jobs/" 0 "" \
  "REQ Cancel-Jobs /jobs/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/laser job-id:integer=0 requesting-user-name:name=bob my-jobs:boolean=true $OK" -u bob -a laser
c "-a then a job id is still Cancel-Job" 0 "" "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" -a 42
c "job id then -a: no all-destinations request" 0 "" "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" 42 -a
c "job id followed by its destination is one request" 0 "" "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" 42 laser
c "-x with a job purges it" 0 "" "$J job-uri:uri=ipp://localhost/jobs/43 $U purge-jobs:boolean=true $OK" -x 43
c "lone - : empty destination, job id 0" 0 "" "$J printer-uri:uri=ipp://localhost/printers/ job-id:integer=0 $U $OK" -
c "-U sets the requesting user" 0 "" "$J job-uri:uri=ipp://localhost/jobs/42 requesting-user-name:name=carol $OK" -Ucarol 42
c "job id after the last dash" 1 'cancel: cancel-job failed: Job #0 does not exist.' \
  "$J job-uri:uri=ipp://localhost/jobs/0 $U -> client-error-not-found" a-1b-x
c "unknown destination" 1 'cancel: Error - unknown destination "nosuch".' "" nosuch
c "earlier requests stand" 1 'cancel: Error - unknown destination "nosuch".' "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" 42 nosuch
c "no arguments: nothing sent" 0 "" ""
c "missing -u value" 1 'cancel: Error - expected username after "-u" option.' "" -u
c "missing -U value" 1 'cancel: Error - expected username after "-U" option.' "" -U
c "missing -h value" 1 'cancel: Error - expected hostname after "-h" option.' "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" 42 -h
c "unknown option" 1 'cancel: Error - unknown option "z".' "" -z

# The scheduler's job states after the requests.
start_sched "$CONF"
run_case "-u bob cancels only bob's jobs" "$CANCEL" 0 "" \
  "REQ Cancel-My-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/ requesting-user-name:name=bob my-jobs:boolean=true purge-jobs:boolean=false $OK" -u bob
expect "-u bob: job states" "JOB 43 laser canceled
JOB 44 inkjet canceled" "$(grep '^JOB' "$T/log")"

# Failure statuses reach the user with the scheduler's message.
start_sched "$CONF
fault op=Cancel-Job status=0x0401 message=\"Not yours.\""
run_case "forbidden" "$CANCEL" 1 'cancel: cancel-job failed: Not yours.' \
  "$J job-uri:uri=ipp://localhost/jobs/42 $U -> client-error-forbidden" 42
start_sched "$CONF
fault op=Purge-Jobs status=0x0406"
run_case "purge failure names purge-jobs" "$CANCEL" 1 'cancel: purge-jobs failed: client-error-not-found' \
  "REQ Purge-Jobs /jobs/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/laser job-id:integer=0 $U purge-jobs:boolean=true -> client-error-not-found" -xa laser

# Scheduler down.
start_sched "$CONF"
DEAD=$(dead_port)
run_case "-h mid-way reconnects" "$CANCEL" 1 'cancel: Unable to connect to server.' \
  "$J job-uri:uri=ipp://localhost/jobs/42 $U $OK" 42 -h "127.0.0.1:$DEAD" 43
: > "$T/log"
LUMO_SERVER=127.0.0.1:$DEAD run_case "down, job argument" "$CANCEL" 1 'cancel: Unable to connect to server.' "" 42
LUMO_SERVER=127.0.0.1:$DEAD run_case "down, all destinations" "$CANCEL" 1 'cancel: Unable to contact server.' "" -a
start_sched "$CONF" --drop
run_case "connection dropped" "$CANCEL" 1 "cancel: cancel-job failed: $(python3 -c 'import os; print(os.strerror(104))')" "" -a

# A destination whose printer URI would pass 1023 octets is refused by name
# and nothing is sent (never "ipp://localhost/printers/", every printer).
LONG=$(printf 'b%.0s' $(seq 1100))
start_sched "$CONF
printer $LONG
job $LONG id=46"
for opt in "" -a; do
  run_case "destination name of 1100 characters ${opt:-alone}" "$CANCEL" 1 \
    "cancel: Error - the destination name \"$LONG\" is too long for a printer URI." "" $opt "$LONG"
done
expect "long destination: its job stays" "" "$(grep '^JOB' "$T/log")"

finish
