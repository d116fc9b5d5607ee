# log_store_tool end to end: options, ranges, filters, counts, cut, join,
# follow mode, on storage files built by the independent fixture writer.
. "$(dirname "$0")/lib.sh"
TOOL=$BIN/log_store_tool
FIX=$HELP/logtrace_fixture

$FIX write "$T/a.dlt" APP1 CTX1 0 3
$FIX write "$T/a.dlt" APP2 CTX2 3 2
$FIX write "$T/b.dlt" APP3 CTX3 10 2 be bare
$FIX write "$T/b.dlt" APP3 CTX3 12 1 noext
: >"$T/empty.dlt"

# Usage and option errors.
expect_status "-h" 255 "$TOOL" -h
expect_eq "-h usage first line" "Usage: log_store_tool [options] [commands] file1 [file2]" "$(head -1 "$T/out")"
grep -q '^DLT Package Version: .* $' "$T/out" || fail "usage shows the version text followed by a blank"
expect_eq "usage length" 20 "$(wc -l <"$T/out")"
expect_status "missing argument" 255 "$TOOL" -b
expect_eq "missing argument text" "Option -b requires an argument." "$(cat "$T/err")"
expect_status "unknown option" 255 "$TOOL" -q "$T/a.dlt"
expect_eq "unknown option text" "Unknown option \`-q'." "$(cat "$T/err")"
# Option characters that are no printable ASCII show their byte code.
while read -r octal hex; do
  expect_status "unprintable option $hex" 255 "$TOOL" "-$(printf "\\$octal")"
  expect_eq "unprintable option $hex text" "Unknown option character \`\\$hex'." "$(cat "$T/err")"
done <<'CASES'
001 x1
200 x80
377 xff
CASES
expect_status "no file" 255 "$TOOL" -a
expect_eq "no file text" "ERROR: No file selected" "$(cat "$T/err")"
expect_eq "no file prints usage" "Usage: log_store_tool [options] [commands] file1 [file2]" "$(head -1 "$T/out")"

# Printing: every print option, and their precedence.
expect_status "-a" 0 "$TOOL" -a "$T/a.dlt"
expect_eq "-a lines" "0 2023/11/14 22:13:20.250000         12.3456 000 ECU1 APP1 CTX1 log info V 1 [message 0]
1 2023/11/14 22:13:21.250000         12.3466 001 ECU1 APP1 CTX1 log info V 1 [message 1]
2 2023/11/14 22:13:22.250000         12.3476 002 ECU1 APP1 CTX1 log info V 1 [message 2]
3 2023/11/14 22:13:23.250000         12.3486 003 ECU1 APP2 CTX2 log info V 1 [message 3]
4 2023/11/14 22:13:24.250000         12.3496 004 ECU1 APP2 CTX2 log info V 1 [message 4]" "$(cat "$T/out")"
expect_eq "-a on big-endian, bare and non-verbose messages" "message 10
message 11
[1012] data 12" "$(payloads "$T/b.dlt")"
expect_eq "-s" "0 2023/11/14 22:13:30.250000          0.0000 010 ECU1 APP3 CTX3 log info V 1 " \
  "$("$TOOL" -s -b 0 -e 0 "$T/b.dlt")"
expect_eq "-x" "1 2023/11/14 22:13:21.250000         12.3466 001 ECU1 APP1 CTX1 log info V 1 [00 02 00 00 0a 00 6d 65 73 73 61 67 65 20 31 00]" \
  "$("$TOOL" -x -b 1 -e 1 "$T/a.dlt")"
expect_eq "-m" "1 2023/11/14 22:13:21.250000         12.3466 001 ECU1 APP1 CTX1 log info V 1
000000: 00 02 00 00 0a 00 6d 65 73 73 61 67 65 20 31 00  ......message 1." \
  "$("$TOOL" -m -b 1 -e 1 "$T/a.dlt")"
expect_eq "-x wins over -a, -m, -s" "$("$TOOL" -x "$T/a.dlt")" "$("$TOOL" -s -m -a -x "$T/a.dlt")"
expect_eq "-a wins over -m, -s" "$("$TOOL" -a "$T/a.dlt")" "$("$TOOL" -s -m -a "$T/a.dlt")"
expect_eq "-m wins over -s" "$("$TOOL" -m "$T/a.dlt")" "$("$TOOL" -s -m "$T/a.dlt")"

# Ranges.
expect_eq "-b 0 -e 0 prints one message" 1 "$("$TOOL" -s -b 0 -e 0 "$T/a.dlt" | wc -l)"
expect_eq "-b 2 to the end" "2 3 4" "$("$TOOL" -s -b 2 "$T/a.dlt" | column_of 1)"
while read -r b e status message; do
  expect_status "range $b..$e" "$status" "$TOOL" -s ${b:+-b "$b"} ${e:+-e "$e"} "$T/a.dlt"
  expect_eq "range $b..$e message" "$message" "$(cat "$T/err")"
done <<'CASES'
3 2 255 ERROR: Selected end message 2 is out of range!
5 4 255 ERROR: Selected first message 5 is out of range!
-1 2 255 ERROR: Selected first message -1 is out of range!
0 5 255 ERROR: Selected end message 5 is out of range!
0 -2 255 ERROR: Selected end message -2 is out of range!
CASES
expect_status "empty file" 255 "$TOOL" -a "$T/empty.dlt"
expect_eq "empty file message" "ERROR: Selected first message 0 is out of range!" "$(cat "$T/err")"
expect_status "input that cannot be opened" 255 "$TOOL" -a "$T/missing.dlt"
expect_eq "missing input message" "ERROR: Selected first message 0 is out of range!" "$(cat "$T/err")"

# Counting and filters; without a print option the range is not looked at.
expect_status "-c" 0 "$TOOL" -c -b 99 "$T/a.dlt" "$T/b.dlt"
expect_eq "-c per file" "Total number of messages: 5
Total number of messages: 3" "$(cat "$T/out")"
printf 'APP2\n' >"$T/app2.flt"
expect_status "-c with filter" 0 "$TOOL" -c -f "$T/app2.flt" "$T/a.dlt"
expect_eq "-c with filter output" "Total number of messages: 5
Filtered number of messages: 2" "$(cat "$T/out")"
expect_eq "filter selects" "message 3
message 4" "$("$TOOL" -a -f "$T/app2.flt" "$T/a.dlt" | sed -e 's/^[^[]*\[//' -e 's/\]$//')"
printf 'NONE CTX1\n' >"$T/none.flt"
expect_status "filter passing nothing" 255 "$TOOL" -a -f "$T/none.flt" "$T/a.dlt"
expect_eq "filter passing nothing message" "ERROR: Selected first message 0 is out of range!" "$(cat "$T/err")"
expect_status "missing filter file" 255 "$TOOL" -a -f "$T/missing.flt" "$T/a.dlt"
expect_eq "missing filter: nothing printed" "" "$(cat "$T/out")"
printf 'TOOLONG\n' >"$T/bad.flt"
expect_status "bad filter file" 255 "$TOOL" -c -f "$T/bad.flt" "$T/a.dlt"

# Cut and join: the output holds the selected messages byte for byte.
expect_status "join" 0 "$TOOL" -o "$T/joined.dlt" "$T/a.dlt" "$T/b.dlt"
cmp -s "$T/joined.dlt" <(cat "$T/a.dlt" "$T/b.dlt") || fail "join is not both files one after the other"
$FIX write "$T/cut.want" APP1 CTX1 1 2
expect_status "cut" 0 "$TOOL" -b 1 -e 2 -o "$T/cut.dlt" "$T/a.dlt"
cmp -s "$T/cut.dlt" "$T/cut.want" || fail "cut -b 1 -e 2 is not messages 1 and 2"
head -c 100000 /dev/zero >"$T/old.dlt"
expect_status "cut into a longer existing file" 0 "$TOOL" -b 1 -e 2 -o "$T/old.dlt" "$T/a.dlt"
cmp -s "$T/old.dlt" "$T/cut.want" || fail "old contents left behind the new messages"
cp "$T/a.dlt" "$T/same.dlt"
expect_status "output that is also an input" 255 "$TOOL" -o "$T/same.dlt" "$T/b.dlt" "$T/same.dlt"
cmp -s "$T/same.dlt" "$T/a.dlt" || fail "input overwritten by -o"
expect_status "output cannot be opened" 255 "$TOOL" -o "$T/no/such/out.dlt" "$T/a.dlt"
expect_eq "output error" "ERROR: Output file $T/no/such/out.dlt cannot be opened!" "$(cat "$T/err")"
expect_status "joined file reads back" 0 "$TOOL" -c "$T/joined.dlt"
expect_eq "joined count" "Total number of messages: 8" "$(cat "$T/out")"
expect_status "filtered cut" 0 "$TOOL" -f "$T/app2.flt" -o "$T/app2.dlt" "$T/a.dlt"
expect_eq "filtered cut holds the passing messages" "message 3
message 4" "$(payloads "$T/app2.dlt")"

# Corrupt input: garbage is passed over. A message is as long as its header
# says: one cut short by its writer takes in the start of the next (3), and
# reading goes on at the next header after it.
$FIX write "$T/bad.dlt" APP1 CTX1 0 1
$FIX garbage "$T/bad.dlt" 57
$FIX write "$T/bad.dlt" APP1 CTX1 1 1
$FIX write "$T/part.dlt" APP1 CTX1 2 1
head -c 25 "$T/part.dlt" >>"$T/bad.dlt"
$FIX write "$T/bad.dlt" APP1 CTX1 3 2
payloads "$T/bad.dlt" >"$T/bad.txt"
expect_eq "corrupt file: messages" 4 "$(wc -l <"$T/bad.txt")"
expect_eq "corrupt file" "message 0
message 1
message 4" "$(sed -n '1p;2p;4p' "$T/bad.txt")"
# A file that ends inside a message: the message is left out and reported.
$FIX write "$T/cut.dlt.in" APP1 CTX1 0 1
head -c 30 "$T/part.dlt" >>"$T/cut.dlt.in"
expect_status "truncated file" 0 "$TOOL" -c "$T/cut.dlt.in"
expect_eq "truncated file: whole messages" "Total number of messages: 1" "$(cat "$T/out")"
expect_eq "truncated file: reported" \
  "WARNING: $T/cut.dlt.in ends in a truncated message at offset 58 (30 of 58 bytes)" "$(cat "$T/err")"

# 60000-byte payloads print cut to the tool's text buffer, whole in -o;
# each message still starts its own line.
DLT_SINK_FILE=$T/big.dlt "$BIN/log_user_load" -n 2 -r 1 -d 0 -s 60000 >/dev/null
expect_status "-x of a large payload" 0 "$TOOL" -x "$T/big.dlt"
expect_eq "-x of large payloads: one line each" "0 1" "$(column_of 1 <"$T/out")"
len=$(awk 'NR == 1 {print length($0)}' "$T/out")
[ "$len" -gt 9000 ] && [ "$len" -lt 10200 ] || fail "-x line of $len characters"
expect_status "-m of a large payload" 0 "$TOOL" -m -o "$T/big.copy" "$T/big.dlt"
expect_eq "-m of large payloads: each message on a new line" "0 1" \
  "$(grep -E '^[0-9]+ [0-9]{4}/' "$T/out" | column_of 1)"
cmp -s "$T/big.dlt" "$T/big.copy" || fail "large message not copied whole"

# Follow mode: new messages show up while the file grows; -e is ignored.
cp "$T/a.dlt" "$T/grow.dlt"
"$TOOL" -s -w -e 0 -o "$T/follow.dlt" "$T/grow.dlt" >"$T/follow.out" 2>&1 &
pid=$!
wait_lines() {
  for _ in $(seq 100); do
    [ "$(wc -l <"$T/follow.out")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_lines 5 || fail "follow: first messages not printed"
$FIX write "$T/more.dlt" APP9 CTX9 5 1
head -c 20 "$T/more.dlt" >>"$T/grow.dlt"
sleep 1.5
tail -c +21 "$T/more.dlt" >>"$T/grow.dlt"
$FIX write "$T/grow.dlt" APP9 CTX9 6 1
wait_lines 7 || fail "follow: appended messages not printed"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
expect_eq "follow output" "0 1 2 3 4 5 6" "$(column_of 1 <"$T/follow.out")"
expect_eq "follow: appended ids" "APP9 APP9" "$(tail -n +6 "$T/follow.out" | column_of 7)"
cmp -s "$T/follow.dlt" "$T/grow.dlt" || fail "follow: -o does not hold every message"
# Following a log that a DLT file is being sent into: the file-transfer
# packages hold whole storage records, and a package that is still arriving
# is waited for, never read from inside.
DLT_SINK_FILE=$T/ft.dlt "$BIN/log_file_sender" "$T/a.dlt" >/dev/null
"$TOOL" -b 0 -e 0 -o "$T/ft0.dlt" "$T/ft.dlt"
# FLDA: header (42), "FLDA" (11), serial and package number (8 each), raw
# argument head (6), then the file; cut it after its fourth record.
split=$(($(stat -c %s "$T/ft0.dlt") + 42 + 11 + 8 + 8 + 6 + 4 * 58))
head -c "$split" "$T/ft.dlt" >"$T/grow2.dlt"
"$TOOL" -s -w "$T/grow2.dlt" >"$T/follow.out" 2>&1 &
pid=$!
wait_lines 1 || fail "follow transfer: first message not printed"
sleep 0.5
tail -c +$((split + 1)) "$T/ft.dlt" >>"$T/grow2.dlt"
wait_lines 3 || fail "follow transfer: later messages not printed"
sleep 0.2
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
expect_eq "follow transfer: the transfer's messages only" "0 1 2" "$(column_of 1 <"$T/follow.out")"
expect_eq "follow transfer: ids" "FLTR FLTR FLTR" "$(column_of 7 <"$T/follow.out")"
expect_eq "follow transfer: same as reading afterwards" "$("$TOOL" -s "$T/ft.dlt")" "$(cat "$T/follow.out")"

expect_status "follow an empty file" 255 timeout 10 "$TOOL" -a -w "$T/empty.dlt"
expect_eq "follow an empty file message" "ERROR: Selected first message 0 is out of range!" "$(cat "$T/err")"

finish
