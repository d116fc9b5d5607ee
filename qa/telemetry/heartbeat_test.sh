#!/bin/bash
# telemetry_heartbeat: payload parts, bundle list from /usr/share/kaldor/bundles
# (a tmpfs over /usr/share inside a private mount namespace) and library
# failures.
. "$(dirname "$0")/lib.sh"
enter_namespace "$@"
make_workdir

HEARTBEAT=${TM_HEARTBEAT:?}
CFG=$WORK/telemetry.conf
JD=$WORK/journal
write_config "$CFG" "$JD"
export LC_ALL=C

mount -t tmpfs none /usr/share || { echo "SKIP: cannot mount over /usr/share"; exit 77; }
BUNDLES=/usr/share/kaldor/bundles

last_payload() { record_payload "$JD/records/$(last_record_id "$JD/journal")"; }
last_class() { tail -n 1 "$JD/journal" | cut -d $'\x1e' -f 3; }

# --- without a bundle directory ------------------------------------------
run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG"
expect_eq "default: status" 0 "$rc"
expect_eq "default: message" "Successfully sent record to daemon." "$(cat "$WORK/p.out")"
expect_eq "default: classification" "org.kaldorlinux/hello/world" "$(last_class)"
last_payload >"$WORK/payload"
printf 'hello\n' >"$WORK/want"
expect_file_eq "default: payload is exactly hello" "$WORK/want" "$WORK/payload"

run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -H
expect_eq "-H classification" "org.kaldorlinux/heartbeat/ping" "$(last_class)"
expect_eq "-H record severity" "severity: 1" "$(grep '^severity:' "$JD/records/$(last_record_id "$JD/journal")")"

before=$(journal_lines "$JD/journal")
run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -b
expect_eq "missing bundle dir: status" 1 "$rc"
expect_eq "missing bundle dir: message" "ERROR: scandir failed: No such file or directory" "$(cat "$WORK/p.err")"
expect_eq "missing bundle dir: nothing sent" "$before" "$(journal_lines "$JD/journal")"

# --- bundle lists --------------------------------------------------------
mkdir -p "$BUNDLES"
touch "$BUNDLES/.hidden" "$BUNDLES/..also"
run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -b
printf 'hello\n\nBundles (0):\n' >"$WORK/want"
last_payload >"$WORK/payload"
expect_file_eq "hidden entries only: count 0" "$WORK/want" "$WORK/payload"

touch "$BUNDLES/zeta" "$BUNDLES/alpha" "$BUNDLES/Mid"
mkdir "$BUNDLES/beta"
run_prog "$WORK/p" "$HEARTBEAT" -u -b -l -f "$CFG"
last_payload >"$WORK/payload"
expect_eq "parts in order whatever the options' order" \
	"$(printf 'hello\nLC_ALL: C\nuptime: N\n\nBundles (4):\nMid\nalpha\nbeta\nzeta')" \
	"$(sed 's/^uptime: [0-9][0-9]*$/uptime: N/' "$WORK/payload")"

LC_ALL=C.UTF-8 run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -l
expect_eq "locale from the environment" "$(printf 'hello\nLC_ALL: C.UTF-8')" "$(last_payload)"

# A list longer than the buffer: cut, ends in a line feed and three dots,
# the count line still gives every bundle.
rm -rf "$BUNDLES"/*
for ((i = 0; i < 400; i++)); do
	printf -v name 'bundle-with-a-fairly-long-name-%04d' "$i"
	: >"$BUNDLES/$name"
done
run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -b
expect_eq "long list: status" 0 "$rc"
last_payload >"$WORK/payload"
expect_eq "long list: payload fills the buffer" 8191 "$(wc -c <"$WORK/payload")"
expect_eq "long list: full count" "Bundles (400):" "$(sed -n 3p "$WORK/payload")"
expect_eq "long list: ends in LF and dots" "$(printf '\n...')" "$(tail -c 4 "$WORK/payload")"
expect_eq "long list: names in order up to the cut" "bundle-with-a-fairly-long-name-0000" "$(sed -n 4p "$WORK/payload")"
expect_eq "long list: no zero bytes inside" 0 "$(tr -cd '\0' <"$WORK/payload" | wc -c)"

# A list that fits exactly has no marker.
rm -rf "$BUNDLES"/*
: >"$BUNDLES/only"
run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -b
expect_eq "short list: no marker" "$(printf 'hello\n\nBundles (1):\nonly')" "$(last_payload)"

# --- library failures ----------------------------------------------------
# Each case: setting | message on standard error
failures_table=(
	"inject_create_error=13|Failed to create record: Permission denied"
	"inject_payload_error=90|Failed to set record payload: Message too long"
	"inject_send_error=111|Failed to send record to daemon: Connection refused"
)
for f in "${failures_table[@]}"; do
	IFS='|' read -r setting want <<<"$f"
	write_config "$WORK/failing.conf" "$JD" "$setting"
	before=$(journal_lines "$JD/journal")
	run_prog "$WORK/p" "$HEARTBEAT" -f "$WORK/failing.conf"
	expect_eq "$setting: status" 1 "$rc"
	expect_eq "$setting: message" "$want" "$(cat "$WORK/p.err")"
	expect_eq "$setting: no success line" "" "$(cat "$WORK/p.out")"
	expect_eq "$setting: nothing delivered" "$before" "$(journal_lines "$JD/journal")"
done

# --- options -------------------------------------------------------------
run_prog "$WORK/p" "$HEARTBEAT" -f "$WORK/none.conf"
expect_eq "invalid config: status" 1 "$rc"
expect_eq "invalid config: message" "Configuration file path not valid" "$(cat "$WORK/p.err")"
printf 'journal_dir=relative/path\n' >"$WORK/bad.conf"
run_prog "$WORK/p" "$HEARTBEAT" -f "$WORK/bad.conf"
expect_eq "config with a bad setting" 1 "$rc"
run_prog "$WORK/p" "$HEARTBEAT" -V
expect_eq "-V" "2.2.0" "$(cat "$WORK/p.out")"
run_prog "$WORK/p" "$HEARTBEAT" -h
expect_eq "-h status" 0 "$rc"
expect_eq "-h first line" "$HEARTBEAT: Usage" "$(head -n 1 "$WORK/p.out")"
expect_eq "-h heartbeat line" '  -H,  --heartbeat      Create a "heartbeat" record instead' "$(sed -n 3p "$WORK/p.out")"
expect_eq "-h lines" 8 "$(wc -l <"$WORK/p.out")"
run_prog "$WORK/p" "$HEARTBEAT" -f "$CFG" -q
expect_eq "unknown option" 1 "$rc"
run_prog "$WORK/p" "$HEARTBEAT" --config_file "$CFG" --heartbeat --uptime
expect_eq "long options" 0 "$rc"
expect_eq "long options: classification" "org.kaldorlinux/heartbeat/ping" "$(last_class)"

finish
