#!/bin/bash
# telemetry_emit: option checks, payload sources, echo and delivery into a
# journal directory chosen by the configuration file (no fixed paths).
. "$(dirname "$0")/lib.sh"
make_workdir

EMIT=${TM_EMIT:?}
CFG=$WORK/telemetry.conf
JD=$WORK/journal
write_config "$CFG" "$JD"
HEX32=0123456789abcdef0123456789abcdef
P40=$(printf 'p%.0s' {1..40})
P41=$(printf 'q%.0s' {1..41})
C122=$(printf 'a%.0s' {1..40})/$(printf 'b%.0s' {1..40})/$(printf 'c%.0s' {1..40})
C123=${C122}x

# --- checks before any record is made ------------------------------------
# Each case: arguments (split on blanks) | expected standard error
rejects=(
	"-p x|Error: Classification required. See --help."
	"-c $C123 -p x|Error: Valid size for classification is 1-122 chars"
	"-c a/b/caf$'\xc3\xa9' -p x|Error: Non-ascii characters detected in classification - aborting"
	"-c $P41/b/c -p x|Error: Classification strings between slashes should have at most 40 chars"
	"-c a/$P41/c -p x|Error: Classification strings between slashes should have at most 40 chars"
	"-c a/b/$P41 -p x|Error: Classification strings between slashes should have at most 40 chars"
	"-c $P41 -p x|Error: Classification strings between slashes should have at most 40 chars"
	"-c a/b -p x|Error: Classification needs to be in most/to/least specific format, 2 '/' required."
	"-c a/b/c/d -p x|Error: Classification needs to be in most/to/least specific format, 2 '/' required."
	"-c abc -p x|Error: Classification needs to be in most/to/least specific format, 2 '/' required."
	"-c a/b/c -s 5 -p x|Error: Valid range for severity is 1-4"
	"-c a/b/c -s 0 -p x|Error: Valid range for severity is 1-4"
	"-c a/b/c -s 4294967297 -p x|Error: Valid range for severity is 1-4"
	"-c a/b/c -s -4294967295 -p x|Error: Valid range for severity is 1-4"
	"-c a/b/c -s -1 -p x|Error: Valid range for severity is 1-4"
	"-c a/b/c -s 2x -p x|Invalid severity number. Must be an integer"
	"-c a/b/c -s 99999999999999999999999 -p x|ERROR: Failed to convert severity number: Numerical result out of range"
	"-c a/b/c -R 1.5 -p x|Invalid record-version number. Must be an integer"
	"-c a/b/c -e ${HEX32}0 -p x|Error: event_id length 33 it should have 32 characters"
	"-c a/b/c -e abc -p x|Error: event_id length 3 it should have 32 characters"
	"-c a/b/c -e 0123456789ABCDEF0123456789abcdef -p x|Error: event_id contains invalid character 'A' at position 10, valid characters are 0123456789abcdef"
	"-c a/b/c -e 0123456789abcdef0123456789abcdeg -p x|Error: event_id contains invalid character 'g' at position 31, valid characters are 0123456789abcdef"
	"-c a/b/c -f $WORK/missing.conf -p x|Configuration file path not valid"
	"-c a/b/c -P $WORK/missing.txt|Error: file $WORK/missing.txt could not be opened for reading"
)
for r in "${rejects[@]}"; do
	IFS='|' read -r args want <<<"$r"
	eval "set -- $args"
	run_prog "$WORK/p" "$EMIT" -f "$CFG" "$@"
	expect_eq "reject [$args] status" 1 "$rc"
	expect_eq "reject [$args] message" "$want" "$(cat "$WORK/p.err")"
done
expect_eq "rejected runs made no record" 0 "$(journal_lines "$JD/journal")"

# A classification argument is checked even when given twice: the last wins.
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -c bad -p x
expect_eq "last -c wins" "Error: Classification needs to be in most/to/least specific format, 2 '/' required." "$(cat "$WORK/p.err")"

# --- accepted records, delivered -----------------------------------------
# Each case: arguments | classification and event id in the journal
accepts=(
	"-c a/b/c -p x|a/b/c"
	"-c $P40/$P40/$P40 -p x|$P40/$P40/$P40"
	"-c $C122 -p x|$C122"
	"-c //x -p x|//x"
	"-c a/b/c -s 4 -R 7 -e $HEX32 -p x|a/b/c $HEX32"
	"--class=org.kaldorlinux/hello/world --severity 3 --event-id=$HEX32 --payload=x|org.kaldorlinux/hello/world $HEX32"
)
for a in "${accepts[@]}"; do
	IFS='|' read -r args want <<<"$a"
	eval "set -- $args"
	before=$(journal_lines "$JD/journal")
	run_prog "$WORK/p" "$EMIT" -f "$CFG" "$@"
	expect_eq "accept [$args] status" 0 "$rc"
	expect_eq "accept [$args] one journal line" $((before + 1)) "$(journal_lines "$JD/journal")"
	got=$(tail -n 1 "$JD/journal" | cut -d $'\x1e' -f 3)
	case "$want" in *" "*) got="$got $(tail -n 1 "$JD/journal" | cut -d $'\x1e' -f 4)" ;; esac
	expect_eq "accept [$args] journal fields" "$want" "$got"
done
id=$(last_record_id "$JD/journal")
expect_eq "record file holds the payload" "x" "$(record_payload "$JD/records/$id")"
expect_contains "record file: severity header" "severity: 3" "$(cat "$JD/records/$id")"

# The journal line: 32-hex record id, time stamp, class, event id, boot id.
line=$(tail -n 1 "$JD/journal")
IFS=$'\x1e' read -r f_id f_time f_class f_event f_boot <<<"$line"
expect_eq "journal record id form" 1 "$(grep -c '^[0-9a-f]\{32\}$' <<<"$f_id")"
now=$(date +%s)
expect_eq "journal time stamp is now" 1 "$(( f_time <= now && f_time > now - 600 ? 1 : 0 ))"
expect_eq "journal boot id" "$(head -c 36 /proc/sys/kernel/random/boot_id)" "$f_boot"
expect_eq "journal line has five fields" "org.kaldorlinux/hello/world $HEX32" "$f_class $f_event"

# --- payload sources -----------------------------------------------------
printf 'from the file\n' >"$WORK/body.txt"
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -p "from the argument" -P "$WORK/body.txt"
expect_eq "-P wins over -p" "from the file" "$(record_payload "$JD/records/$(last_record_id "$JD/journal")")"

: >"$WORK/empty.txt"
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -P "$WORK/empty.txt"
expect_eq "empty payload file: status" 0 "$rc"
expect_eq "empty payload file: empty payload" 0 "$(record_payload "$JD/records/$(last_record_id "$JD/journal")" | wc -c)"

run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -P "$WORK"
expect_eq "payload file that cannot be read: status" 1 "$rc"

head -c 10000 /dev/zero | tr '\0' 'x' >"$WORK/big.txt"
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -P "$WORK/big.txt"
expect_eq "payload file cut to 8191 bytes" 8191 "$(record_payload "$JD/records/$(last_record_id "$JD/journal")" | wc -c)"

long=$(head -c 9000 /dev/zero | tr '\0' 'y')
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -p "$long"
expect_eq "payload text cut to 8191 bytes" 8191 "$(record_payload "$JD/records/$(last_record_id "$JD/journal")" | wc -c)"

# Standard input: the first 8191 bytes become the payload and the rest of
# the input is read to its end (the shared file offset shows it).
head -c 20000 /dev/zero | tr '\0' 'z' >"$WORK/stdin.txt"
{
	"$EMIT" -f "$CFG" -c a/b/c >"$WORK/p.out" 2>"$WORK/p.err"
	echo "status $?" >"$WORK/status"
	cat >"$WORK/rest"
} <"$WORK/stdin.txt"
expect_eq "stdin: status" "status 0" "$(cat "$WORK/status")"
expect_eq "stdin: payload of 8191 bytes" 8191 "$(record_payload "$JD/records/$(last_record_id "$JD/journal")" | wc -c)"
expect_eq "stdin: rest consumed" 0 "$(wc -c <"$WORK/rest")"
printf 'short input' | "$EMIT" -f "$CFG" -c a/b/c >/dev/null 2>&1
expect_eq "stdin: short input" "short input" "$(record_payload "$JD/records/$(last_record_id "$JD/journal")")"

# --- echo and no-post ----------------------------------------------------
before=$(journal_lines "$JD/journal")
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -p "echoed body" -o -n -e "$HEX32" -s 2
expect_eq "-o -n status" 0 "$rc"
expect_eq "-o -n sends nothing" "$before" "$(journal_lines "$JD/journal")"
expect_eq "-o prints 15 header lines and the payload" 16 "$(wc -l <"$WORK/p.out")"
expect_eq "-o payload line" "echoed body" "$(tail -n 1 "$WORK/p.out")"
expect_contains "-o headers" "classification: a/b/c" "$(cat "$WORK/p.out")"
expect_contains "-o headers" "event_id: $HEX32" "$(cat "$WORK/p.out")"
expect_contains "-o headers" "severity: 2" "$(cat "$WORK/p.out")"

run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -p "both" -o
expect_eq "-o without -n also sends" $((before + 1)) "$(journal_lines "$JD/journal")"
expect_eq "-o without -n prints" "both" "$(tail -n 1 "$WORK/p.out")"

run_prog "$WORK/p" "$EMIT" -f "$CFG" -c a/b/c -p "x" -n
expect_eq "-n alone: status" 0 "$rc"
expect_eq "-n alone: no output" "" "$(cat "$WORK/p.out")"

# --- library failures and option handling --------------------------------
write_config "$WORK/failing.conf" "$JD" "inject_send_error=111"
run_prog "$WORK/p" "$EMIT" -f "$WORK/failing.conf" -c a/b/c -p x
expect_eq "failed send: status" 1 "$rc"
expect_eq "failed send: no message of its own" "" "$(cat "$WORK/p.err")"

# The library refuses control characters that would break the journal line.
run_prog "$WORK/p" "$EMIT" -f "$CFG" -c "a/b/c"$'\x1e'"x" -p x
expect_eq "classification with a record separator: status" 1 "$rc"
expect_eq "classification with a record separator: journal intact" 0 "$(grep -c $'c\x1ex' "$JD/journal")"

run_prog "$WORK/p" "$EMIT" -V -c a/b
expect_eq "-V" "2.2.0" "$(cat "$WORK/p.out")"
expect_eq "-V status" 0 "$rc"
run_prog "$WORK/p" "$EMIT" -h -s 9
expect_eq "-h status" 0 "$rc"
expect_eq "-h usage lines" 18 "$(wc -l <"$WORK/p.out")"
expect_eq "-h config line" "  -f, --config_file     Specify a configuration file other than default" "$(sed -n 17p "$WORK/p.out")"
run_prog "$WORK/p" "$EMIT" -f "$CFG" -x -c a/b/c -p x
expect_eq "unknown option is passed over" 0 "$rc"
expect_contains "unknown option complaint" "invalid option" "$(cat "$WORK/p.err")"
run_prog "$WORK/p" "$EMIT" --config-file "$CFG" -c a/b/c -p x
expect_eq "--config-file" 0 "$rc"

finish
