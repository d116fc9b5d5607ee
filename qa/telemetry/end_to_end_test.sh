#!/bin/bash
# Records made by the generator and the probes, delivered by the library into
# a journal directory that sits at /var/log/telemetry (a bind mount inside a
# private mount namespace), are listed by the journal viewer with their
# content.
. "$(dirname "$0")/lib.sh"
enter_namespace "$@"
make_workdir

EMIT=${TM_EMIT:?}
HEARTBEAT=${TM_HEARTBEAT:?}
BOOT_ERRORS=${TM_BOOT_ERRORS:?}
LEDGER=${TM_LEDGER:?}
export TZ=UTC0 LC_ALL=C

mkdir -p "$WORK/log/telemetry"
mount --bind "$WORK/log" /var/log || { echo "SKIP: cannot bind over /var/log"; exit 77; }
DATA=/sys/firmware/acpi/tables/data
have_bert=no
if [ -d "$DATA" ] && mount -t tmpfs none "$DATA"; then
	printf 'boot error region' >"$DATA/BERT"
	have_bert=yes
fi
CFG=$WORK/telemetry.conf
write_config "$CFG" /var/log/telemetry
EV=00112233445566778899aabbccddeeff
BOOT=$(head -c 36 /proc/sys/kernel/random/boot_id)

"$EMIT" -f "$CFG" -c org.kaldorlinux/hello/world -p "custom body" -e "$EV" -s 3 >/dev/null
expect_eq "emit delivered" 0 "$?"
"$HEARTBEAT" -f "$CFG" -H >/dev/null
expect_eq "heartbeat delivered" 0 "$?"
"$EMIT" -f "$CFG" -c other.vendor/x/y -p "not ours" >/dev/null
if [ "$have_bert" = yes ]; then
	"$BOOT_ERRORS" -f "$CFG" >/dev/null
	expect_eq "boot errors delivered" 0 "$?"
fi

run_prog "$WORK/p" "$LEDGER" -V -c 'org.kaldorlinux/*'
want_total=$([ "$have_bert" = yes ] && echo 3 || echo 2)
expect_eq "viewer lists the distribution's records" "Total records: $want_total" "$(tail -n 1 "$WORK/p.out")"
expect_eq "viewer: classifications in order" \
	"org.kaldorlinux/hello/world org.kaldorlinux/heartbeat/ping$([ "$have_bert" = yes ] && echo ' org.kaldorlinux/bert/debug')" \
	"$(sed '1d;$d' "$WORK/p.out" | awk '{print $1}' | xargs)"
expect_eq "viewer: every entry carries this boot" "$want_total" "$(grep -c " $BOOT\$" "$WORK/p.out")"

run_prog "$WORK/p" "$LEDGER" -i -e "$EV"
expect_eq "viewer: entry line of the custom record" 1 "$(grep -c "^org.kaldorlinux/hello/world .* $EV $BOOT\$" "$WORK/p.out")"
expect_eq "viewer: record content follows" "custom body" "$(tail -n 1 "$WORK/p.out")"
expect_contains "viewer: record headers follow" "severity: 3" "$(cat "$WORK/p.out")"

run_prog "$WORK/p" "$LEDGER" -i -c org.kaldorlinux/heartbeat/ping
expect_eq "viewer: heartbeat body" "hello" "$(tail -n 1 "$WORK/p.out")"

if [ "$have_bert" = yes ]; then
	run_prog "$WORK/p" "$LEDGER" -i -c org.kaldorlinux/bert/debug
	expect_eq "viewer: boot error body" "$(printf 'boot error region' | base64 -w 76)" "$(tail -n 1 "$WORK/p.out")"
else
	echo "note: no ACPI table directory to mount over; the boot error record is not part of this run"
fi

# Many writers at once: every line whole, every record listed.
for ((w = 0; w < 8; w++)); do
	(
		for ((i = 0; i < 10; i++)); do
			"$EMIT" -f "$CFG" -c org.kaldorlinux/load/test -p "writer $w record $i" >/dev/null
		done
	) &
done
wait
run_prog "$WORK/p" "$LEDGER" -V -c org.kaldorlinux/load/test
expect_eq "concurrent writers: all records listed" "Total records: 80" "$(tail -n 1 "$WORK/p.out")"
expect_eq "concurrent writers: every journal line has five fields" 0 \
	"$(awk -F $'\x1e' 'NF != 5' /var/log/telemetry/journal | wc -l)"

finish
