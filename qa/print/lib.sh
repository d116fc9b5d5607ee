# Shared helpers of the print command tests: a private stand-in scheduler on
# a port chosen at run time, its request log, and a table-driven case runner.
# The test sets SCHEDD, SUBMIT, CANCEL, REMOVE (paths of the programs).
set -u

T=$(mktemp -d "${TMPDIR:-/tmp}/lumo-qa.XXXXXX")
SCHED_PID=
FAILS=0
CASES=0
trap 'stop_sched; rm -rf "$T"' EXIT

unset LUMO_DEST LUMO_INSTANCES LUMO_CA_FILE LUMO_ENCRYPTION LUMO_PORT LUMO_TIMEOUT
export LUMO_USER=tester LANG=C LC_ALL=C

# start_sched CONFIG-TEXT [scheduler options...]: (re)starts the scheduler.
start_sched() {
  stop_sched
  printf '%s\n' "$1" > "$T/sched.conf"
  shift
  rm -f "$T/port" "$T/log"
  : > "$T/log"
  "$SCHEDD" -c "$T/sched.conf" -l "$T/log" -p "$T/port" "$@" 2> "$T/sched.err" &
  SCHED_PID=$!
  for _ in $(seq 200); do
    [ -s "$T/port" ] && break
    kill -0 "$SCHED_PID" 2>/dev/null || break
    sleep 0.02
  done
  if [ ! -s "$T/port" ]; then
    echo "scheduler did not start:"; cat "$T/sched.err"; exit 1
  fi
  PORT=$(cat "$T/port")
  export LUMO_SERVER="127.0.0.1:$PORT"
}

stop_sched() {
  if [ -n "$SCHED_PID" ]; then
    kill "$SCHED_PID" 2>/dev/null
    wait "$SCHED_PID" 2>/dev/null
    SCHED_PID=
    # Sanitizer reports of the scheduler fail the test.
    if grep -q -E 'AddressSanitizer|runtime error' "$T/sched.err" 2>/dev/null; then
      fail "scheduler: $(grep -m1 -E 'AddressSanitizer|runtime error' "$T/sched.err")"
    fi
  fi
}

# A port where nothing listens.
dead_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The requests of the log without the charset and language every request
# starts with; lookups (printer lists and attributes, default) left out
# unless ALL_REQS=1.
reqs() {
  grep '^REQ ' "$T/log" | sed -e 's/ attributes-charset:charset=utf-8 attributes-natural-language:naturalLanguage=en//' |
    if [ "${ALL_REQS:-0}" = 1 ]; then cat; else
      grep -v -E '^REQ (LUMO-Get-Printers|LUMO-Get-Default|Get-Printer-Attributes) '; fi
}

fail() {
  echo "FAIL: $*"
  FAILS=$((FAILS + 1))
}

# expect NAME WANT GOT
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
  fi
}

# run_case NAME PROGRAM WANT-RC WANT-STDERR WANT-REQUESTS [args...]
# Runs PROGRAM (invoked under its base name) with standard input from
# $T/stdin if present, else empty; compares exit status, standard error and
# the request lines.
run_case() {
  local name=$1 prog=$2 rc=$3 err=$4 want=$5
  shift 5
  CASES=$((CASES + 1))
  local in=/dev/null
  [ -e "$T/stdin" ] && in=$T/stdin
  (exec -a "$(basename "$prog")" "$prog" "$@") < "$in" > "$T/out" 2> "$T/err"
  local got=$?
  expect "$name: exit status" "$rc" "$got"
  expect "$name: standard error" "$err" "$(cat "$T/err")"
  expect "$name: requests" "$want" "$(reqs)"
}

finish() {
  stop_sched
  echo "$CASES cases, $FAILS failures"
  [ "$FAILS" = 0 ]
}
