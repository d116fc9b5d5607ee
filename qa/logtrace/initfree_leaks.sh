# The init/free cycle under valgrind: no leaked memory, no open descriptors.
. "$(dirname "$0")/lib.sh"
if ! command -v valgrind >/dev/null 2>&1; then
  echo "SKIP: valgrind is not installed" >&2
  exit 77
fi
export DLT_SINK_FILE=$T/sink.dlt DLT_LOG_LEVEL="4,APP1:CTX1:2"
# Descriptors open at exit: the same after 0 and after 20 cycles.
open_fds() {
  valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --track-fds=yes \
    --error-exitcode=99 --log-file="$T/vg.log" \
    "$BIN/log_initfree_check" "$1" >"$T/out" 2>&1
  status=$?
  expect_eq "initfree $1 under valgrind" 0 "$status"
  [ "$status" = 0 ] || cat "$T/vg.log" >&2
  grep -c 'Open file descriptor' "$T/vg.log"
}
before=$(open_fds 0)
after=$(open_fds 20)
expect_eq "descriptors left open after 20 cycles" "$before" "$after"
# Logging and unregistering leave nothing behind either.
printf 'one\ntwo\n' | valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --error-exitcode=99 "$BIN/log_stdin_relay" 2>"$T/vg2.log"
expect_eq "stdin relay under valgrind" 0 "$?"
expect_eq "stdin relay logged under valgrind" 2 "$(count "$DLT_SINK_FILE")"
finish
