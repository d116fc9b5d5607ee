# Shared frame of the log-and-trace test scripts.
#   $1 program folder, $2 helper folder, $3 benchmark folder
set -u
BIN=$1
HELP=$2
BENCH=${3:-}
export TZ=UTC LC_ALL=C
unset DLT_SINK_FILE DLT_LOG_LEVEL DLT_ECU_ID
T=$(mktemp -d "${TMPDIR:-/tmp}/logtrace.XXXXXX")
trap 'rm -rf "$T"' EXIT
FAILS=0

fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    echo "--- expected:" >&2
    printf '%s\n' "$2" >&2
    echo "--- actual:" >&2
    printf '%s\n' "$3" >&2
  fi
}

# run_status WHAT STATUS command...: runs it, output in $T/out and $T/err
expect_status() {
  local what=$1 want=$2
  shift 2
  "$@" >"$T/out" 2>"$T/err"
  local got=$?
  [ "$got" = "$want" ] || fail "$what: exit status $got, expected $want"
}

# The payload texts of a storage file, one per line.
payloads() {
  "$BIN/log_store_tool" -a "$1" | sed -e 's/^[^[]*\[//' -e 's/\]$//'
}

# Ids of each message: "APID CTID level".
ids() {
  "$BIN/log_store_tool" -s "$1" | awk '{print $7, $8, $10}'
}

# Field N of every input line, on one line.
column_of() {
  awk -v n="$1" '{print $n}' | paste -sd' ' -
}

count() {
  "$BIN/log_store_tool" -c "$1" | sed -n 's/^Total number of messages: //p'
}

# Waits until the sink ($DLT_SINK_FILE) holds N messages.
wait_messages() {
  for _ in $(seq 100); do
    [ "$(count "$DLT_SINK_FILE" 2>/dev/null)" = "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

finish() {
  if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
