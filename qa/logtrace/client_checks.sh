# log_fork_check, log_initfree_check and log_user_load with small counts.
. "$(dirname "$0")/lib.sh"
export DLT_SINK_FILE=$T/sink.dlt

# Fork: one message before, one from each process after the fork.
DLT_LOG_LEVEL=3 "$BIN/log_fork_check"
expect_eq "fork check status" 0 $?
wait_messages 3 || fail "fork check: $(count "$DLT_SINK_FILE") messages, expected 3"
expect_eq "fork check ids" "PRNT CTXP warn
PRNT CTXP warn
CHLD CTXC warn" "$(ids "$DLT_SINK_FILE" | sort -r)"
payloads "$DLT_SINK_FILE" >"$T/texts"
grep -qx 'First message before fork' "$T/texts" || fail "no message before the fork"
ppid_logged=$(sed -n "s/^Parent's first message after fork, pid:  \([0-9]*\)$/\1/p" "$T/texts")
cpid_logged=$(sed -n "s/^Child's second message after fork, pid:  \([0-9]*\)$/\1/p" "$T/texts")
[ -n "$ppid_logged" ] && [ -n "$cpid_logged" ] && [ "$ppid_logged" != "$cpid_logged" ] ||
  fail "parent and child messages with their own pids: $(cat "$T/texts")"
# Session ids of the records are the writers' process ids.
"$BIN/log_store_tool" -s -v "$DLT_SINK_FILE" | grep -q "session $cpid_logged \?\$" ||
  fail "child's record does not carry the child's session id"
rm -f "$DLT_SINK_FILE"
DLT_LOG_LEVEL=2 "$BIN/log_fork_check"
sleep 0.6
expect_eq "fork check below WARN logs nothing" 0 "$(count "$DLT_SINK_FILE" 2>/dev/null)"

# Init/free cycles with the memory line.
expect_status "initfree 0" 0 "$BIN/log_initfree_check" 0
expect_eq "initfree 0 output" "Will do 0 repetitions.
Done." "$(cat "$T/out")"
expect_status "initfree 3" 0 "$BIN/log_initfree_check" 3
expect_eq "initfree 3 lines" 5 "$(wc -l <"$T/out")"
grep -c '^Iteration [0-2]) - currently used memory amount: .*total' "$T/out" >"$T/n"
expect_eq "initfree memory lines" 3 "$(cat "$T/n")"
# Without pmap each memory line is "ERROR", with no line feed.
mkdir "$T/nopmap"
ln -s "$(command -v grep)" "$T/nopmap/grep"
PATH=$T/nopmap "$BIN/log_initfree_check" 2 >"$T/out" 2>/dev/null
expect_eq "initfree without pmap" "Will do 2 repetitions.
Iteration 0) - currently used memory amount: ERRORIteration 1) - currently used memory amount: ERRORDone." "$(cat "$T/out")"

# Load: count x repeat messages of a number and a raw block.
LOAD=$BIN/log_user_load
expect_status "load" 0 "$LOAD" -n 3 -r 2 -d 0 -s 5 -f "$T/load.dlt"
expect_eq "load output" "Tests starting
Tests finished" "$(cat "$T/out")"
expect_eq "load messages" "1 00 01 02 03 04
2 00 01 02 03 04
3 00 01 02 03 04
1 00 01 02 03 04
2 00 01 02 03 04
3 00 01 02 03 04" "$(payloads "$T/load.dlt")"
expect_eq "load ids" "DIFT INFO info" "$(ids "$T/load.dlt" | sort -u)"
expect_status "load -s 300 wraps the byte values" 0 "$LOAD" -n 1 -r 1 -d 0 -s 300 -f "$T/wrap.dlt"
expect_eq "byte 256 is 00" "ff 00 01" "$(payloads "$T/wrap.dlt" | awk '{print $257, $258, $259}')"
rm -f "$T/load.dlt"
expect_status "load -r 0" 0 "$LOAD" -n 3 -r 0 -f "$T/load.dlt"
expect_eq "load -r 0 lines" "Tests starting
Tests finished" "$(cat "$T/out")"
expect_eq "load -r 0 sends nothing" "" "$(cat "$T/load.dlt")"
expect_status "load -s 0" 0 "$LOAD" -n 2 -r 1 -d 0 -s 0 -f "$T/zero.dlt"
expect_eq "load -s 0: empty raw blocks" "1 
2 " "$(payloads "$T/zero.dlt")"
expect_eq "load -s 0: two arguments each" "2 2" "$("$BIN/log_store_tool" -s "$T/zero.dlt" | column_of 12)"
DLT_LOG_LEVEL=3 "$LOAD" -n 5 -r 1 -d 0 -f "$T/quiet.dlt" >/dev/null
expect_eq "context below INFO sends nothing" "" "$(cat "$T/quiet.dlt")"
# The largest block is what fits one message beside the number; a larger
# one is refused before anything is sent.
for bad in -1 65496 65535 65536 100000; do
  rm -f "$T/bad.dlt"
  expect_status "load -s $bad" 255 "$LOAD" -n 1 -r 1 -d 0 -s $bad -f "$T/bad.dlt"
  expect_eq "load -s $bad message" "ERROR: Size of extra message data $bad is out of range (0 to 65495)" \
    "$(cat "$T/err")"
  [ -s "$T/bad.dlt" ] && fail "load -s $bad sent something"
done
expect_status "load -s 65495: the largest block" 0 "$LOAD" -n 1 -r 1 -d 0 -s 65495 -f "$T/max.dlt"
# one record: storage header and a 16-bit length of 65535
expect_eq "largest block sent whole" "65551" "$(stat -c %s "$T/max.dlt")"
expect_eq "largest block: one message of two arguments" "2" "$("$BIN/log_store_tool" -s "$T/max.dlt" | column_of 12)"
expect_status "load to an unopenable file" 255 "$LOAD" -n 1 -f "$T/no/such/file.dlt"
expect_status "load unknown option" 255 "$LOAD" -q
expect_eq "load unknown option text" "Unknown option \`-q'." "$(cat "$T/err")"
expect_eq "load usage after option error" "Usage: log_user_load [options]" "$(head -1 "$T/out")"
expect_status "load unprintable option" 255 "$LOAD" "-$(printf '\351')"
expect_eq "load unprintable option text" "Unknown option character \`\\xe9'." "$(cat "$T/err")"
expect_status "load missing argument" 255 "$LOAD" -n
expect_eq "load missing argument text" "Option -n requires an argument." "$(cat "$T/err")"

finish
