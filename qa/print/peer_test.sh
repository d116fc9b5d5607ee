#!/bin/bash
# The print library and commands against ipp_peer.py, a scheduler of the
# tests' own that answers as real printers may (typed defaults, collections,
# out-of-band values) and misbehaves in chosen ways (closes, resets, stalls,
# answers out of protocol). Loopback only.
. "$(dirname "$0")/lib.sh"

PEER_PY=$(dirname "$0")/ipp_peer.py
PEER_PID=
trap 'stop_peer; stop_sched; rm -rf "$T"' EXIT

# start_peer [--fault KIND[:OP]]...: (re)starts the peer with those faults.
start_peer() {
  stop_peer
  rm -f "$T/port"
  : > "$T/log"
  python3 "$PEER_PY" --port-file "$T/port" --log "$T/log" --life 100 "$@" 2> "$T/peer.err" &
  PEER_PID=$!
  for _ in $(seq 200); do
    [ -s "$T/port" ] && break
    sleep 0.02
  done
  [ -s "$T/port" ] || { echo "peer did not start:"; cat "$T/peer.err"; exit 1; }
  export LUMO_SERVER="127.0.0.1:$(cat "$T/port")"
}

stop_peer() {
  if [ -n "$PEER_PID" ]; then
    kill "$PEER_PID" 2>/dev/null
    wait "$PEER_PID" 2>/dev/null
    PEER_PID=
  fi
}

# The peer's request lines of one operation.
op_lines() { grep "^REQ $1 " "$T/log"; }

# run PROGRAM ARGS...: runs it (under its base name, at most 30 s) with
# standard input from $T/stdin; sets RC, ERR and SECS.
run() {
  local prog=$1 start
  shift
  CASES=$((CASES + 1))
  start=$(date +%s)
  timeout 30 bash -c 'exec -a "$0" "$@"' "$(basename "$prog")" "$prog" "$@" < "${STDIN:-/dev/null}" > "$T/out" 2> "$T/err"
  RC=$?
  SECS=$(($(date +%s) - start))
  ERR=$(cat "$T/err")
}

U='requesting-user-name:name=tester'
PURI='printer-uri:uri=ipp://localhost/printers/laser'
OCT=application/octet-stream
echo "some text" > "$T/doc.txt"

# 1. The printer's defaults: only those of job options a user can set, with
# the value tags the printer gave them. document-format-default (an
# operation attribute's), notify-*-default (subscription template), and the
# out-of-band no-value and unknown are no job options.
MEDIA_COL='media-col:collection={media-size:collection={x-dimension:integer=21000 y-dimension:integer=29700} media-type:keyword=stationery media-source:keyword=main}'
JOB_DEFAULTS="copies:integer=1 sides:keyword=two-sided-long-edge $MEDIA_COL job-accounting-user-id:name=acct-7 print-quality:enum=4 printer-resolution:resolution=600x600dpi"
start_peer
run "$SUBMIT" -P laser "$T/doc.txt"
expect "printer defaults: status" 0 "$RC"
expect "printer defaults: job options" \
  "REQ Create-Job /printers/laser 2.0 @operation $PURI $U job-name:name=doc.txt @job $JOB_DEFAULTS -> 0x0000" \
  "$(op_lines Create-Job)"
expect "printer defaults: the document format is not the printer's" \
  "REQ Send-Document /printers/laser 2.0 @operation $PURI job-id:integer=1 $U document-name:name=doc.txt document-format:mimeMediaType=$OCT last-document:boolean=true -> 0x0000" \
  "$(op_lines Send-Document)"

# A collection given with -o takes the member syntax of the printer's; an
# option the printer has a default for takes that default's syntax.
start_peer
run "$SUBMIT" -P laser -o 'media-col={media-size={x-dimension=29700 y-dimension=42000} media-type=cardstock media-info="heavy paper"}' \
  -o job-accounting-user-id=bob "$T/doc.txt"
expect "-o collection: status" 0 "$RC"
expect "-o collection: typed as the printer's" \
  "media-col:collection={media-size:collection={x-dimension:integer=29700 y-dimension:integer=42000} media-type:keyword=cardstock media-info:text=heavy paper} job-accounting-user-id:name=bob" \
  "$(op_lines Create-Job | grep -o 'media-col:.* job-accounting-user-id:name=[a-z]*')"
run "$SUBMIT" -P laser -o 'media-col={media-type="heavy paper"}' "$T/doc.txt"
expect "-o collection, not a keyword: status" 1 "$RC"
expect "-o collection, not a keyword: message" \
  'print_submit: The option "media-col" needs a collection whose member "media-type" is a keyword (US-ASCII, no spaces), not "{media-type="heavy paper"}".' "$ERR"
run "$SUBMIT" -P laser -o 'media-col={media-size={x-dimension=wide}}' "$T/doc.txt"
expect "-o collection with a bad member: status" 1 "$RC"
expect "-o collection with a bad member: message" \
  'print_submit: The option "media-col" needs a collection whose member "media-size" is a collection whose member "x-dimension" is an integer, not "{media-size={x-dimension=wide}}".' "$ERR"

# 2. A kept-alive connection closed after Create-Job arrived, before any
# answer: the scheduler may have made the job, so it is not sent again.
start_peer --fault close-after:Create-Job
run "$SUBMIT" -P laser "$T/doc.txt"
expect "closed after the request: status" 1 "$RC"
expect "closed after the request: message" "print_submit: $(python3 -c 'import os; print(os.strerror(104))')" "$ERR"
expect "closed after the request: one Create-Job" 1 "$(op_lines Create-Job | wc -l)"
expect "closed after the request: no document" "" "$(op_lines Send-Document)"
# A reset with the request unread shows it was never taken: sent once more,
# on a new connection.
start_peer --fault reset-next
run "$SUBMIT" -P laser "$T/doc.txt"
expect "reset with the request unread: status" 0 "$RC"
expect "reset with the request unread: the job on a second connection" "CONN 1
UNREAD the
CONN 2
REQ Create-Job" "$(grep -E '^(CONN|UNREAD|REQ Create-Job)' "$T/log" | cut -d' ' -f1-2)"

# 4. LUMO_TIMEOUT bounds every wait: a scheduler that stops reading the
# document, one that never answers the TLS handshake, one whose listen
# queue is full (the connect waits).
head -c 32000000 /dev/zero > "$T/big"
start_peer --fault stall:Send-Document
STDIN=$T/big LUMO_TIMEOUT=2 run "$SUBMIT" -P laser
expect "stalled document: status" 1 "$RC"
expect "stalled document: message" "print_submit: Error - unable to queue from stdin - Connection failed." "$ERR"
[ "$SECS" -le 12 ] || fail "stalled document: $SECS s with LUMO_TIMEOUT=2"
expect "stalled document: job cancelled" 1 "$(op_lines Cancel-Job | wc -l)"
rm -f "$T/big"
start_peer --fault silent
LUMO_TIMEOUT=2 run "$CANCEL" -E 42
expect "silent TLS handshake: status" 1 "$RC"
expect "silent TLS handshake: message" "cancel: Unable to connect to server." "$ERR"
[ "$SECS" -le 12 ] || fail "silent TLS handshake: $SECS s with LUMO_TIMEOUT=2"
stop_peer
python3 - "$T/port" <<'PY' &
# A listener whose queue is full and never accepts: a connect waits.
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0)
fill = []
for _ in range(3):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(s.getsockname())
    fill.append(c)
time.sleep(0.3)
open(sys.argv[1], "w").write("%d\n" % s.getsockname()[1])
time.sleep(40)
PY
FULL_PID=$!
rm -f "$T/port"
for _ in $(seq 200); do [ -s "$T/port" ] && break; sleep 0.02; done
LUMO_SERVER="127.0.0.1:$(cat "$T/port")" LUMO_TIMEOUT=2 run "$CANCEL" 42
expect "connect to a full queue: status" 1 "$RC"
[ "$SECS" -le 12 ] || fail "connect to a full queue: $SECS s with LUMO_TIMEOUT=2"
kill "$FULL_PID" 2>/dev/null
wait "$FULL_PID" 2>/dev/null

# 8. An answer must be the answer to the request: the same request-id (RFC
# 8010 section 3.1.1) and major version (RFC 8011 section 4.1.8); interim
# answers are bounded.
start_peer --fault request-id:Create-Job
run "$SUBMIT" -P laser "$T/doc.txt"
expect "wrong request-id: status" 1 "$RC"
expect "wrong request-id: message" "print_submit: The scheduler's answer has request-id 3, not 2." "$ERR"
expect "wrong request-id: no document" "" "$(op_lines Send-Document)"
start_peer --fault version:Create-Job
run "$SUBMIT" -P laser "$T/doc.txt"
expect "version 9.9: status" 1 "$RC"
expect "version 9.9: message" "print_submit: The scheduler answered in IPP version 9.9 a request of version 2.x." "$ERR"
start_peer --fault continue:Create-Job
run "$SUBMIT" -P laser "$T/doc.txt"
expect "endless 100 Continue: status" 1 "$RC"
expect "endless 100 Continue: message" "print_submit: The scheduler sent interim answers (1xx) without end." "$ERR"
[ "$SECS" -le 5 ] || fail "endless 100 Continue: $SECS s"

# -m: the recipient in a subscription template group after the job group
# (RFC 3995 section 5.3), not among the job attributes.
start_peer
run "$SUBMIT" -P inkjet -m "$T/doc.txt"
HOST=$(python3 -c 'import socket; print(socket.gethostname())')
expect "-m: subscription group" \
  "@job $JOB_DEFAULTS @subscription notify-recipient-uri:uri=mailto:tester@$HOST -> 0x0000" \
  "$(op_lines Create-Job | grep -o '@job.*')"

stop_peer
finish
