#!/bin/bash
# print_submit: job requests for its option combinations, documents, errors.
. "$(dirname "$0")/lib.sh"

CONF='printer laser copies-default=1 sides-default=two-sided-long-edge
printer inkjet
printer a/b
default laser'
printf 'Dest laser/draft print-quality=3\nDest a/b/c copies=3\n' > "$T/instances"
export LUMO_INSTANCES=$T/instances
OK='-> successful-ok'
U='requesting-user-name:name=tester'
LASER_DEFAULTS='copies:integer=1 sides:keyword=two-sided-long-edge'

# cj PRINTER TITLE [JOB-ATTRS] [STATUS]: the Create-Job line.
cj() {
  local uri="printer-uri:uri=ipp://localhost/printers/$1"
  printf 'REQ Create-Job /printers/%s 2.0 @operation %s %s job-name:name=%s%s %s' "$1" "$uri" "$U" "$2" \
    "${3:+ @job $3}" "${4:-$OK}"
}
# sd PRINTER JOB FORMAT [DOCNAME] [LAST] [STATUS]: the Send-Document line.
sd() {
  printf 'REQ Send-Document /printers/%s 2.0 @operation printer-uri:uri=ipp://localhost/printers/%s job-id:integer=%s %s%s document-format:mimeMediaType=%s last-document:boolean=%s %s' \
    "$1" "$1" "$2" "$U" "${4:+ document-name:name=$4}" "$3" "${5:-true}" "${6:-$OK}"
}
cancel_line() {
  printf 'REQ Cancel-Job /jobs/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/%s job-id:integer=%s %s %s' "$1" "$2" "$U" "$OK"
}
RAW=application/vnd.lumo-raw
OCT=application/octet-stream

# s NAME RC STDERR REQUESTS args...: one case on a fresh scheduler.
s() {
  start_sched "$CONF"
  run_case "$1" "$SUBMIT" "$2" "$3" "$4" "${@:5}"
}

echo "some text" > "$T/stdin"
s "default destination, stdin, -#2x" 0 "" "$(cj laser '(stdin)' "copies:integer=2 sides:keyword=two-sided-long-edge")
$(sd laser 1 $OCT)" '-#2x'
expect "stdin document bytes" "DOC job=1 n=1 bytes=10 crc32=$(python3 -c 'import zlib;print("%08x"%zlib.crc32(b"some text\n"))') format=$OCT" \
  "$(grep '^DOC' "$T/log")"
for bad in '-#0' '-#x'; do
  s "copies $bad" 1 "print_submit: Error - copies must be 1 or more." "" "$bad" 2
done
s "copies -3 as the next argument" 1 "print_submit: Error - copies must be 1 or more." "" '-#' -3
s "-hl in one argument" 0 "" "$(cj laser '(stdin)' "job-sheets:name=none $LASER_DEFAULTS")
$(sd laser 1 $RAW)" -hl
s "-lPinkjet" 0 "" "$(cj inkjet '(stdin)')
$(sd inkjet 1 $RAW)" -lPinkjet
DF='s/(stdin)/(stdin) document-format:mimeMediaType=text\/plain/'
s "-l beats document-format" 0 "" "$(cj inkjet '(stdin)' | sed "$DF")
$(sd inkjet 1 $RAW)" -o document-format=text/plain -l -P inkjet
s "document-format option" 0 "" "$(cj inkjet '(stdin)' | sed "$DF")
$(sd inkjet 1 text/plain)" -o document-format=text/plain -P inkjet
s "instance options" 0 "" "$(cj laser '(stdin)' "$LASER_DEFAULTS print-quality:enum=3")
$(sd laser 1 $OCT)" -P laser/draft
s "name split at the last slash" 0 "" "$(cj a/b '(stdin)' "copies:integer=3")
$(sd a/b 1 $OCT)" -P a/b/c
s "-o before -P wins over the destination" 0 "" "$(cj laser '(stdin)' "sides:keyword=one-sided copies:integer=1")
$(sd laser 1 $OCT)" -o sides=one-sided -P laser
s "-o after -P wins over the destination" 0 "" "$(cj laser '(stdin)' "copies:integer=1 sides:keyword=one-sided")
$(sd laser 1 $OCT)" -P laser -o sides=one-sided
s "-T title, -q, -p" 0 "" "$(cj inkjet 'My report' "job-hold-until:keyword=indefinite prettyprint:boolean=true")
$(sd inkjet 1 $OCT)" -T 'My report' -qp -P inkjet
HOST=$(python3 -c 'import socket; print(socket.gethostname())')
# The recipient is a Subscription Template attribute: a group of its own (RFC 3995).
s "-m uses the user at that point" 0 "" "$(cj inkjet '(stdin)' | sed "s/name=tester/name=bob/; s/ -> / @subscription notify-recipient-uri:uri=mailto:tester@$HOST -> /")
$(sd inkjet 1 $OCT | sed 's/name=tester/name=bob/')" -m -U bob -P inkjet
s "warning letters" 0 'print_submit: Warning - "c" format modifier not supported - output may not be correct.
print_submit: Warning - "1" format modifier not supported - output may not be correct.' "$(cj inkjet '(stdin)')
$(sd inkjet 1 $OCT)" -c -1 x -s -P inkjet

: > "$T/stdin"
s "empty standard input still makes a job" 0 "" "$(cj inkjet '(stdin)')
$(sd inkjet 1 $OCT)" -P inkjet
expect "empty document" "DOC job=1 n=1 bytes=0 crc32=00000000 format=$OCT" "$(grep '^DOC' "$T/log")"
rm -f "$T/stdin"

# Files: title from the first, one document each, -r after success only.
mkdir -p "$T/files"
echo one > "$T/files/f1"; echo two2 > "$T/files/f2"
s "files with -r" 0 "" "$(cj inkjet f1)
$(sd inkjet 1 $OCT f1 false)
$(sd inkjet 1 $OCT f2)" -r -P inkjet "$T/files/f1" - "$T/files/f2"
expect "files removed" "" "$(ls "$T/files")"
expect "file documents" "DOC job=1 n=1 bytes=4 crc32=$(python3 -c 'import zlib;print("%08x"%zlib.crc32(b"one\n"))') format=$OCT
DOC job=1 n=2 bytes=5 crc32=$(python3 -c 'import zlib;print("%08x"%zlib.crc32(b"two2\n"))') format=$OCT" "$(grep '^DOC' "$T/log")"
echo one > "$T/files/f1"
start_sched "$CONF
fault op=Create-Job status=0x0506 message=\"Not accepting.\""
run_case "-r keeps files when the job fails" "$SUBMIT" 1 "print_submit: Not accepting." \
  "$(cj inkjet f1 "" "-> server-error-not-accepting-jobs")" -r -P inkjet "$T/files/f1"
expect "file kept" "f1" "$(ls "$T/files")"
s "unreadable file" 1 "print_submit: Error - unable to access \"$T/nope\" - No such file or directory" "" -P inkjet "$T/nope"

for i in $(seq 1001); do : > "$T/files/g$i"; done
start_sched "$CONF"
# Fewer descriptors than files: each file is open only while it is sent.
( cd "$T/files" && ulimit -n 256 && exec -a print_submit "$SUBMIT" -P inkjet g* ) 2> "$T/err"
expect "1001 files: status" 0 $?
expect "1001 files: message" "print_submit: Error - too many files - \"g999\"." "$(cat "$T/err")"
expect "1001 files: documents" 1000 "$(grep -c '^DOC job=1 ' "$T/log")"
expect "1001 files: one kept-alive connection" 1 "$(grep -c '^CONN' "$T/log")"
rm -rf "$T/files"

# Errors.
echo data > "$T/stdin"
s "unknown destination is still tried" 1 'print_submit: The printer or class "nosuch" does not exist.' \
  "$(cj nosuch '(stdin)' "" "-> client-error-not-found")" -P nosuch
start_sched 'printer inkjet'
ALL_REQS=1 run_case "no default destination, asked twice" "$SUBMIT" 1 "print_submit: Error - No default destination." \
  "REQ LUMO-Get-Default / 2.0 @operation requested-attributes:keyword=printer-name -> client-error-not-found
REQ LUMO-Get-Default / 2.0 @operation requested-attributes:keyword=printer-name -> client-error-not-found"
: > "$T/log"
LUMO_SERVER=127.0.0.1:$(dead_port) run_case "scheduler down" "$SUBMIT" 1 "print_submit: Error - scheduler not responding." ""
start_sched "$CONF
ipp-version 1.1"
run_case "IPP/1.1-only scheduler" "$SUBMIT" 1 "print_submit: Error - add '/version=1.1' to server name." ""
run_case "IPP/1.1-only scheduler, -P" "$SUBMIT" 1 "print_submit: Error - add '/version=1.1' to server name." "" -P inkjet
: > "$T/log"
run_case "/version=1.1 suffix" "$SUBMIT" 0 "" "$(cj inkjet '(stdin)' | sed 's/ 2.0 / 1.1 /')
$(sd inkjet 1 $OCT | sed 's/ 2.0 / 1.1 /')" -H "$LUMO_SERVER/version=1.1" -P inkjet

start_sched "$CONF
http-fault op=Create-Job code=500"
run_case "HTTP error for the job" "$SUBMIT" 1 "print_submit: HTTP 500 Internal Server Error" \
  "$(cj inkjet '(stdin)' "" "-> HTTP 500")" -P inkjet
start_sched "$CONF
http-fault op=Get-Printer-Attributes code=400"
run_case "HTTP 400 on the lookup: IPP/1.1 hint" "$SUBMIT" 1 "print_submit: Error - add '/version=1.1' to server name." "" -P inkjet

head -c 32000000 /dev/zero > "$T/stdin"
start_sched "$CONF
http-fault after=50000 code=404"
run_case "HTTP error in the middle of the document" "$SUBMIT" 1 "print_submit: Error - unable to queue from stdin - Not Found." \
  "$(cj inkjet '(stdin)')
$(sd inkjet 1 $OCT "" true "-> HTTP error")
$(cancel_line inkjet 1)" -P inkjet
start_sched "$CONF
fault op=Send-Document status=0x0504 message=\"Printer on fire.\""
run_case "document refused" "$SUBMIT" 1 "print_submit: Printer on fire." \
  "$(cj inkjet '(stdin)')
$(sd inkjet 1 $OCT "" true "-> server-error-device-error")
$(cancel_line inkjet 1)" -P inkjet
rm -f "$T/stdin"
# A read error is no end of document: the body goes unfinished (the
# scheduler keeps no document), then the job is cancelled. The two requests
# go on two connections, so their log lines are compared in sorted order.
# The scheduler may take the Cancel-Job before it has read the unfinished
# body: the document is then refused as the job's end (not-possible) rather
# than as cut short (bad-request). Either way no document is kept.
CUT='-> client-error-bad-request'
refusals() { sed -e 's/^\(REQ Send-Document .*\) -> client-error-not-possible$/\1 -> client-error-bad-request/'; }
start_sched "$CONF"
( exec -a print_submit "$SUBMIT" -P inkjet < "$T" ) 2> "$T/err"
expect "standard input read error: status" 1 $?
expect "standard input read error: message" "print_submit: Error - unable to queue from stdin - Is a directory." "$(cat "$T/err")"
expect "standard input read error: document given up, job cancelled" "$( (cj inkjet '(stdin)'; echo; sd inkjet 1 $OCT "" true "$CUT"; echo; cancel_line inkjet 1) | sort)" "$(reqs | refusals | sort)"
mkdir "$T/adir"
start_sched "$CONF"
( exec -a print_submit "$SUBMIT" -P inkjet "$T/adir" ) < /dev/null 2> "$T/err"
expect "file read error: status" 1 $?
expect "file read error: message" "print_submit: Unable to read \"$T/adir\": Is a directory" "$(cat "$T/err")"
expect "file read error: document given up, job cancelled" "$( (cj inkjet adir; echo; sd inkjet 1 $OCT adir true "$CUT"; echo; cancel_line inkjet 1) | sort)" "$(reqs | refusals | sort)"
rmdir "$T/adir"

# A destination whose printer URI would pass 1023 octets (RFC 8011 uri(MAX))
# is refused by name, and nothing is sent: never "/printers/" in its place.
LONG=$(printf 'a%.0s' $(seq 1100))
ACCENTS=$(printf '\xc3\xa9%.0s' $(seq 200))
echo data > "$T/stdin"
for name in "$LONG" "$ACCENTS"; do
  start_sched "$CONF"
  ALL_REQS=1 run_case "destination name of ${#name} characters" "$SUBMIT" 1 \
    "print_submit: The destination name \"$name\" is too long for a printer URI (at most 1023 octets)." "" -P "$name"
done
LUMO_DEST=$LONG ALL_REQS=1 run_case "long default destination" "$SUBMIT" 1 "print_submit: Error - scheduler not responding." ""

# Values that do not fit their IPP syntax are not sent (RFC 8011 section 5.1).
s "copies=abc" 1 'print_submit: The option "copies" needs an integer, not "abc".' "" -o copies=abc -P inkjet
s "page-ranges=5-2" 1 'print_submit: The option "page-ranges" needs a range N or N-M with N <= M, not "5-2".' "" \
  -o page-ranges=5-2 -P inkjet
# A title that is not valid UTF-8, or longer than a name(MAX), is mended.
s "title not valid UTF-8" 0 "" "$(cj inkjet "$(printf 'caf\xef\xbf\xbd \xef\xbf\xbd')")
$(sd inkjet 1 $OCT)" -T "$(printf 'caf\xe9 \xff')" -P inkjet
s "title of 300 octets" 0 "" "$(cj inkjet "$(printf 'x%.0s' $(seq 255))")
$(sd inkjet 1 $OCT)" -T "$(printf 'x%.0s' $(seq 300))" -P inkjet
rm -f "$T/stdin"
start_sched "$CONF"
python3 - "$SUBMIT" > "$T/err" 2>&1 <<'PY'
# Standard input a non-blocking pipe whose writer is late: print_submit waits.
import fcntl, os, subprocess, sys, time
r, w = os.pipe()
fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
p = subprocess.Popen(["print_submit", "-P", "inkjet"], executable=sys.argv[1], stdin=r)
os.close(r)
time.sleep(0.3)
os.write(w, b"late data\n")
os.close(w)
sys.exit(p.wait())
PY
expect "non-blocking standard input: status" 0 $?
expect "non-blocking standard input: message" "" "$(cat "$T/err")"
expect "non-blocking standard input: document" "DOC job=1 n=1 bytes=10 crc32=$(python3 -c 'import zlib;print("%08x"%zlib.crc32(b"late data\n"))') format=$OCT" \
  "$(grep '^DOC' "$T/log")"

for args in "-H:hostname:H" "-U:username:U" "-P:destination:P" "-o:option=value:o"; do
  IFS=: read -r opt what letter <<< "$args"
  s "missing value of $opt" 1 "print_submit: Error - expected $what after \"-$letter\" option." "" "$opt"
done
s "missing -# value" 1 'print_submit: Error - expected copies after "-#" option.' "" '-#'
s "missing title" 1 'print_submit: Error - expected name after "-J" option.' "" -J
s "missing ignored value" 1 'print_submit: Error - expected value after "-w" option.' "" -w
s "unknown option" 1 'print_submit: Error - unknown option "z".' "" -z

finish
