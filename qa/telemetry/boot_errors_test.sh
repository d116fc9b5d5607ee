#!/bin/bash
# telemetry_boot_errors: Base64 encoding of fixture BERT regions placed at
# /sys/firmware/acpi/tables/data/BERT by a tmpfs inside a private mount
# namespace, size limits and library failures.
. "$(dirname "$0")/lib.sh"
enter_namespace "$@"
make_workdir

BOOT_ERRORS=${TM_BOOT_ERRORS:?}
CFG=$WORK/telemetry.conf
JD=$WORK/journal
write_config "$CFG" "$JD"
DATA=/sys/firmware/acpi/tables/data
BERT=$DATA/BERT

# Mount a tmpfs on the deepest part of the table path that exists, then make
# the rest: sysfs itself is never written.
base=$DATA
while [ ! -d "$base" ]; do
	base=$(dirname "$base")
done
case "$base" in
/sys/firmware*) ;;
*) echo "SKIP: no /sys/firmware to mount over"; exit 77 ;;
esac
mount -t tmpfs none "$base" || { echo "SKIP: cannot mount a tmpfs on $base"; exit 77; }
mkdir -p "$DATA"

# The expected text: RFC 4648 Base64 with a line feed after every 76
# characters, and none after a last, shorter line.
expected_text() {
	local size
	size=$(stat -c %s "$1")
	if [ "$size" -eq 0 ]; then
		return
	fi
	if [ $((size % 57)) -eq 0 ]; then
		base64 -w 76 "$1"
	else
		base64 -w 76 "$1" | head -c -1
	fi
}

# --- sizes that fit ------------------------------------------------------
for size in 0 1 2 3 4 5 56 57 58 113 114 115 171 1000 6062 6063; do
	head -c "$size" /dev/urandom >"$BERT"
	before=$(journal_lines "$JD/journal")
	run_prog "$WORK/p" "$BOOT_ERRORS" -f "$CFG"
	expect_eq "$size bytes: status" 0 "$rc"
	expect_eq "$size bytes: quiet" "" "$(cat "$WORK/p.out" "$WORK/p.err")"
	expect_eq "$size bytes: one record" $((before + 1)) "$(journal_lines "$JD/journal")"
	id=$(last_record_id "$JD/journal")
	record_payload "$JD/records/$id" >"$WORK/payload"
	expected_text "$BERT" >"$WORK/want"
	expect_file_eq "$size bytes: payload" "$WORK/want" "$WORK/payload"
done

# The boundary cases spelt out.
printf 'abc' >"$BERT"
"$BOOT_ERRORS" -f "$CFG" >/dev/null
expect_eq "3 bytes: four characters, no line feed" "YWJj" "$(record_payload "$JD/records/$(last_record_id "$JD/journal")")"
expect_eq "3 bytes: exactly four bytes" 4 "$(record_payload "$JD/records/$(last_record_id "$JD/journal")" | wc -c)"
printf 'abcd' >"$BERT"
"$BOOT_ERRORS" -f "$CFG" >/dev/null
expect_eq "4 bytes: six characters and ==" "YWJjZA==" "$(record_payload "$JD/records/$(last_record_id "$JD/journal")")"
head -c 57 /dev/zero >"$BERT"
"$BOOT_ERRORS" -f "$CFG" >/dev/null
record_payload "$JD/records/$(last_record_id "$JD/journal")" >"$WORK/payload"
expect_eq "57 bytes: 77 bytes of text" 77 "$(wc -c <"$WORK/payload")"
expect_eq "57 bytes: ends with the line feed" "$(printf 'A\n' | od -An -c)" "$(tail -c 2 "$WORK/payload" | od -An -c)"
head -c 6063 /dev/zero >"$BERT"
"$BOOT_ERRORS" -f "$CFG" >/dev/null
expect_eq "6063 bytes: 8190 bytes of text" 8190 "$(record_payload "$JD/records/$(last_record_id "$JD/journal")" | wc -c)"

expect_eq "classification" "org.kaldorlinux/bert/debug" "$(tail -n 1 "$JD/journal" | cut -d $'\x1e' -f 3)"
expect_eq "severity" "severity: 2" "$(grep '^severity:' "$JD/records/$(last_record_id "$JD/journal")")"

# --- regions that do not fit, and no region ------------------------------
for size in 6064 6065 6066 8192 65536; do
	head -c "$size" /dev/urandom >"$BERT"
	before=$(journal_lines "$JD/journal")
	run_prog "$WORK/p" "$BOOT_ERRORS" -f "$CFG"
	expect_eq "$size bytes: status" 1 "$rc"
	expect_eq "$size bytes: message on stdout" "Failed to read payload from: $BERT" "$(cat "$WORK/p.out")"
	expect_eq "$size bytes: nothing sent" "$before" "$(journal_lines "$JD/journal")"
done

rm -f "$BERT"
before=$(journal_lines "$JD/journal")
run_prog "$WORK/p" "$BOOT_ERRORS" -f "$CFG"
expect_eq "missing table: status" 1 "$rc"
expect_eq "missing table: message" "Failed to read payload from: $BERT" "$(cat "$WORK/p.out")"
expect_eq "missing table: nothing sent" "$before" "$(journal_lines "$JD/journal")"

mkdir "$BERT"
run_prog "$WORK/p" "$BOOT_ERRORS" -f "$CFG"
expect_eq "unreadable table: status" 1 "$rc"
expect_eq "unreadable table: message" "Failed to read payload from: $BERT" "$(cat "$WORK/p.out")"
rmdir "$BERT"

# --- library failures: message on stdout, status = result modulo 256 ------
printf 'abc' >"$BERT"
# Each case: setting | message | status
lib_failures=(
	"inject_create_error=5|Failed to create record: Input/output error|251"
	"inject_payload_error=22|Failed to set record payload: Invalid argument|234"
	"inject_send_error=111|Failed to send record to daemon: Connection refused|145"
	"inject_send_error=256|Failed to send record to daemon: Unknown error 256|1"
)
for f in "${lib_failures[@]}"; do
	IFS='|' read -r setting want status <<<"$f"
	write_config "$WORK/failing.conf" "$JD" "$setting"
	run_prog "$WORK/p" "$BOOT_ERRORS" -f "$WORK/failing.conf"
	expect_eq "$setting: status" "$status" "$rc"
	expect_eq "$setting: message" "$want" "$(cat "$WORK/p.out")"
done

# --- options -------------------------------------------------------------
run_prog "$WORK/p" "$BOOT_ERRORS" -f "$WORK/none.conf"
expect_eq "invalid config: status" 1 "$rc"
expect_eq "invalid config: message on stderr" "Configuration file path not valid" "$(cat "$WORK/p.err")"
run_prog "$WORK/p" "$BOOT_ERRORS" -V
expect_eq "-V" "2.2.0" "$(cat "$WORK/p.out")"
run_prog "$WORK/p" "$BOOT_ERRORS" -h
expect_eq "-h" "$(printf '%s: Usage\n  -f,  --config_file    Specify a configuration file other than default\n  -h,  --help           Display this help message\n  -V,  --version        Print the program version' "$BOOT_ERRORS")" "$(cat "$WORK/p.out")"
run_prog "$WORK/p" "$BOOT_ERRORS" -z
expect_eq "unknown option" 1 "$rc"
run_prog "$WORK/p" "$BOOT_ERRORS" --config_file="$CFG"
expect_eq "--config_file" 0 "$rc"

finish
