# log_stdin_relay end to end: standard input in, storage records in the
# sink, read back with log_store_tool.
. "$(dirname "$0")/lib.sh"
RELAY=$BIN/log_stdin_relay
export DLT_SINK_FILE=$T/sink.dlt

expect_status "-h" 0 "$RELAY" -h
expect_eq "usage" "Usage: log_stdin_relay [options]
Adaptor for forwarding input from stdin to DLT daemon." "$(head -2 "$T/out")"
grep -qx '  -t timeout   - Set timeout when sending messages at exit, in ms (Default: 10000 = 10sec)' "$T/out" ||
  fail "usage lacks the -t line"
expect_status "unknown option" 255 "$RELAY" -x </dev/null
grep -qx "Unknown option 'x'" "$T/err" || fail "unknown option text: $(cat "$T/err")"
expect_eq "nothing logged on option errors" "" "$(cat "$DLT_SINK_FILE" 2>/dev/null)"

# Two lines: two messages, each with its line feed; ids and level.
printf 'first line\nsecond line\n' | "$RELAY"
expect_eq "two lines" 'first line\n
second line\n' "$(payloads "$DLT_SINK_FILE")"
expect_eq "default ids and level" "SINA SINC info
SINA SINC info" "$(ids "$DLT_SINK_FILE")"
rm -f "$DLT_SINK_FILE"

# A 2000-character line comes as 1023 characters, then the other 977 + LF.
head -c 2000 /dev/zero | tr '\0' 'a' >"$T/long"
echo >>"$T/long"
"$RELAY" -a LONG -c LINE <"$T/long"
expect_eq "long line pieces" "1023
979" "$(payloads "$DLT_SINK_FILE" | awk '{print length($0)}')"
expect_eq "long line ids" "LONG LINE info
LONG LINE info" "$(ids "$DLT_SINK_FILE")"
rm -f "$DLT_SINK_FILE"

# A piece that starts with a zero byte is skipped; a last line without LF
# is still logged.
printf '\0hidden\nshown\nlast' | "$RELAY"
expect_eq "zero byte piece" 'shown\n
last' "$(payloads "$DLT_SINK_FILE")"
rm -f "$DLT_SINK_FILE"

# Levels: the message level against the context's level.
while read -r setting option want; do
  rm -f "$DLT_SINK_FILE"
  echo "text" | DLT_LOG_LEVEL=$setting "$RELAY" $option >"$T/out"
  expect_eq "context $setting with $option" "$want" "$(count "$DLT_SINK_FILE" 2>/dev/null)"
done <<'CASES'
4 -vVERBOSE 0
4 -vDEBUG 0
4 -vINFO 1
4 -vWARN 1
1 -vFATAL 1
0 -vFATAL 0
unset -vFATAL 0
6 -vVERBOSE 1
CASES
rm -f "$DLT_SINK_FILE"
echo "text" | "$RELAY" -v info >"$T/out"
expect_eq "lower-case level refused" "Wrong verbosity level, setting to INFO. Accepted values are: FATAL ERROR WARN INFO DEBUG VERBOSE" "$(cat "$T/out")"
expect_eq "lower-case level logs at INFO" "SINA SINC info" "$(ids "$DLT_SINK_FILE")"
rm -f "$DLT_SINK_FILE"
echo "warned" | "$RELAY" -v WARN -t 0
expect_eq "-t 0 accepted, WARN level" "SINA SINC warn" "$(ids "$DLT_SINK_FILE")"

# Without a sink the library says that messages are not delivered.
echo "lost" | env -u DLT_SINK_FILE "$RELAY" 2>"$T/err"
grep -q 'not delivered' "$T/err" || fail "no word about undelivered messages"

finish
