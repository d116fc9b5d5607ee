#!/bin/bash
# telemetry_ledger against fixture journals at /var/log/telemetry (a bind
# mount inside a private mount namespace).
. "$(dirname "$0")/lib.sh"
enter_namespace "$@"
make_workdir

LEDGER=${TM_LEDGER:?}
RS=$'\x1e'
BOOT=$(head -c 36 /proc/sys/kernel/random/boot_id)
export TZ=UTC0

mkdir -p "$WORK/log/telemetry/records"
mount --bind "$WORK/log" /var/log || { echo "SKIP: cannot bind over /var/log"; exit 77; }
J=/var/log/telemetry/journal
R=/var/log/telemetry/records

# line ID TIME CLASS EVENT BOOT: one well-formed journal line
line() { printf '%s\x1e%s\x1e%s\x1e%s\x1e%s\n' "$@"; }

# --- how lines are split into entries ------------------------------------
# Each case: name | journal text (printf format) | the entry it must give as
# "classification;time;record id;event id;boot id", or nothing.
E1=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1
EPOCH="Thu 1970-01-01 00:00:00 UTC"
cases=(
	"five fields|r1${RS}0${RS}a/b/c${RS}$E1${RS}b1\\n|a/b/c;$EPOCH;r1;$E1;b1"
	"four fields and LF: empty boot id|r2${RS}60${RS}a/b/c${RS}e2\\n|a/b/c;Thu 1970-01-01 00:01:00 UTC;r2;e2;"
	"three fields: no entry|r3${RS}0${RS}a/b/c\\n|"
	"empty line: no entry|\\n|"
	"fields past the fifth are ignored|r4${RS}86400${RS}x/y/z${RS}e4${RS}b4${RS}extra${RS}more\\n|x/y/z;Fri 1970-01-02 00:00:00 UTC;r4;e4;b4"
	"time stamp that is not a number reads as 0|r5${RS}soon${RS}a/b/c${RS}e5${RS}b5\\n|a/b/c;$EPOCH;r5;e5;b5"
	"negative time stamp|r5${RS}-86400${RS}a/b/c${RS}e5${RS}b5\\n|a/b/c;Wed 1969-12-31 00:00:00 UTC;r5;e5;b5"
	"empty fields stay empty|${RS}${RS}${RS}${RS}\\n|;$EPOCH;;;"
	"absurd time stamp is skipped|r6${RS}100000000000000000${RS}a/b/c${RS}e6${RS}b6\\n|"
	"long classification is not cut|r7${RS}0${RS}org.kaldorlinux/a-very-long-classification/x${RS}e7${RS}b7\\n|org.kaldorlinux/a-very-long-classification/x;$EPOCH;r7;e7;b7"
)
for c in "${cases[@]}"; do
	IFS='|' read -r name text want <<<"$c"
	expected=
	if [ -n "$want" ]; then
		IFS=';' read -r cl tm id ev bt <<<"$want"
		expected=$(printf '%-30s %s %s %s %s' "$cl" "$tm" "$id" "$ev" "$bt")
	fi
	printf "$text" >"$J"
	run_prog "$WORK/p" "$LEDGER"
	expect_eq "split: $name (status)" 0 "$rc"
	expect_eq "split: $name" "$expected" "$(cat "$WORK/p.out")"
done

# A line without entry does not disturb the next one; the last line without
# its line feed and only four fields gives nothing.
{
	printf 'r1\x1e0\x1ea/b/c\n'
	printf '\n'
	line r2 0 a/b/c e2 b2
	printf 'r3\x1e0\x1ea/b/c\x1ee3'
} >"$J"
run_prog "$WORK/p" "$LEDGER" -V
expect_eq "mixed lines: listed ids" "r2" "$(sed -n 2p "$WORK/p.out" | awk '{print $6}')"
expect_eq "mixed lines: total" "Total records: 1" "$(tail -n 1 "$WORK/p.out")"

# Control characters in fields are shown escaped: journal contents cannot
# drive the terminal.
printf 'r\x1b]0;x\x07\x1e0\x1ea\x1b[31m/b/c\x1ee\tv\x7f\x1eb\r1\n' >"$J"
run_prog "$WORK/p" "$LEDGER"
expect_eq "control characters escaped" \
	"$(printf '%-30s %s %s %s %s' 'a\x1b[31m/b/c' "$EPOCH" 'r\x1b]0;x\x07' 'e\tv\x7f' 'b\r1')" \
	"$(cat "$WORK/p.out")"

# Local time follows TZ.
line r1 0 a/b/c e1 b1 >"$J"
TZ=EST5 run_prog "$WORK/p" "$LEDGER"
expect_eq "time stamp in local time" "$(printf '%-30s %s r1 e1 b1' a/b/c "Wed 1969-12-31 19:00:00 EST")" "$(cat "$WORK/p.out")"

# --- the last 100 lines --------------------------------------------------
for n in 150 100 3; do
	: >"$J"
	for ((i = 1; i <= n; i++)); do
		line "r$i" "$i" a/b/c e b >>"$J"
	done
	run_prog "$WORK/p" "$LEDGER" -V
	want_first=$((n > 100 ? n - 99 : 1))
	want_total=$((n > 100 ? 100 : n))
	expect_eq "$n lines: total" "Total records: $want_total" "$(tail -n 1 "$WORK/p.out")"
	expect_eq "$n lines: first listed" "r$want_first" "$(sed -n 2p "$WORK/p.out" | awk '{print $6}')"
	expect_eq "$n lines: last listed" "r$n" "$(tail -n 2 "$WORK/p.out" | head -n 1 | awk '{print $6}')"
done

# --- filters -------------------------------------------------------------
{
	line id1 0 org.kaldorlinux/hello/world ev1 boot1
	line id2 0 org.kaldorlinux/heartbeat/ping ev2 boot1
	line id3 0 org.kaldorlinux/heartbeat/ping ev1 boot2
	line id4 0 org.kaldorlinuxx/other/thing ev1 boot1
	line id5 0 "*" ev3 boot3
	line id6 0 org.kaldorlinux/heartbeat/pingpong ev2 boot1
} >"$J"
# Each case: options|listed record ids (in journal order)
filters=(
	"-c org.kaldorlinux/*|id1 id2 id3 id6"
	"-c org.kaldorlinux/heartbeat/ping|id2 id3"
	"-c org.kaldorlinux/heartbeat/*|id2 id3 id6"
	"-c org.kaldorlinux*|"
	"-c *|id5"
	"-e ev1|id1 id3 id4"
	"-b boot1|id1 id2 id4 id6"
	"-r id3|id3"
	"-c org.kaldorlinux/* -e ev1|id1 id3"
	"-c org.kaldorlinux/heartbeat/ping -b boot1 -e ev2|id2"
	"--classification=org.kaldorlinux/heartbeat/ping --boot_id boot2|id3"
	"--record_id id9|"
)
for f in "${filters[@]}"; do
	IFS='|' read -r opts want <<<"$f"
	# shellcheck disable=SC2086
	(set -f; run_prog "$WORK/p" "$LEDGER" $opts; exit $rc)
	got=$(awk '{print $6}' "$WORK/p.out" | xargs)
	expect_eq "filter $opts" "$want" "$got"
done

run_prog "$WORK/p" "$LEDGER" -V -r nothing
expect_eq "verbose without match" \
	"$(printf '%-30s %-27s %-32s %-32s %-36s\nTotal records: 0' Classification 'Time stamp' 'Record ID' 'Event ID' 'Boot ID')" \
	"$(cat "$WORK/p.out")"

# --- record content ------------------------------------------------------
printf 'stored content\nline two\n' >"$R/id1"
head -c 3000 /dev/urandom >"$R/id2"
echo "secret outside the records directory" >/var/log/telemetry/secret
{
	line id1 0 a/b/c e b
	line id2 0 a/b/c e b
	line nofile 0 a/b/c e b
	line ../secret 0 a/b/c e b
	line .. 0 a/b/c e b
} >"$J"
run_prog "$WORK/p" "$LEDGER" -i -r id1
expect_eq "-i copies the record file" \
	"$(printf '%-30s %s id1 e b\nstored content\nline two' a/b/c "$EPOCH")" \
	"$(cat "$WORK/p.out")"
run_prog "$WORK/p" "$LEDGER" -i -r id2
tail -c 3000 "$WORK/p.out" >"$WORK/id2.copy"
expect_file_eq "-i copies binary content of several blocks" "$R/id2" "$WORK/id2.copy"
run_prog "$WORK/p" "$LEDGER" -i -V -r nofile
expect_eq "-i without a record file: line only" 3 "$(wc -l <"$WORK/p.out")"
expect_eq "-i without a record file: counted" "Total records: 1" "$(tail -n 1 "$WORK/p.out")"
run_prog "$WORK/p" "$LEDGER" -i -V -c a/b/c
expect_eq "record id with a path never leaves the records directory" "" "$(grep -a "secret outside" "$WORK/p.out")"
expect_eq "such entries are still listed" "Total records: 5" "$(tail -n 1 "$WORK/p.out")"
# Links in the records directory are not followed, and nothing but a
# regular file is read (a FIFO would block the viewer).
ln -s /var/log/telemetry/secret "$R/linked"
mkfifo "$R/piped"
for id in linked piped; do
	line "$id" 0 a/b/c e b >"$J"
	run_prog "$WORK/p" timeout 20 "$LEDGER" -i -V
	expect_eq "$id record: status" 0 "$rc"
	expect_eq "$id record: entry line only" \
		"$(printf '%-30s %s %s e b' a/b/c "$EPOCH" "$id")" "$(sed -n 2p "$WORK/p.out")"
	expect_eq "$id record: counted" "Total records: 1" "$(sed -n '3,$p' "$WORK/p.out")"
done
rm -f "$R/linked" "$R/piped"

# --- options and failures ------------------------------------------------
run_prog "$WORK/p" "$LEDGER" -h
expect_eq "-h status" 0 "$rc"
expect_eq "-h usage" "Usage:" "$(head -n 1 "$WORK/p.out")"
expect_eq "usage retention line" '                          with "record_retention_enabled=true"' "$(sed -n 11p "$WORK/p.out")"
expect_eq "usage length" 13 "$(wc -l <"$WORK/p.out")"
run_prog "$WORK/p" "$LEDGER" -x
expect_eq "unknown option status" 1 "$rc"
expect_eq "unknown option prints usage" "Usage:" "$(head -n 1 "$WORK/p.out")"

# A reader without write permission on the journal can list it; the
# viewer leaves the journal as it is.
line id1 0 a/b/c e b >"$J"
chmod 0644 "$J"
cp "$J" "$WORK/journal.before"
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
	run_prog "$WORK/p" setpriv --reuid=65534 --regid=65534 --clear-groups "$LEDGER" -V
	expect_eq "read-only reader: status" 0 "$rc"
	expect_eq "read-only reader: quiet" "" "$(cat "$WORK/p.err")"
	expect_eq "read-only reader: listed" "Total records: 1" "$(tail -n 1 "$WORK/p.out")"
	expect_file_eq "read-only reader: journal unchanged" "$WORK/journal.before" "$J"
else
	echo "note: cannot run as another user; the read-only reader case is not run"
fi

rm -f "$J"
run_prog "$WORK/p" "$LEDGER" -V
expect_eq "missing journal: status" 0 "$rc"
expect_eq "missing journal: created empty" "0" "$(stat -c %s "$J" 2>&1)"
expect_eq "missing journal: total" "Total records: 0" "$(tail -n 1 "$WORK/p.out")"

mv /var/log/telemetry /var/log/telemetry.away
run_prog "$WORK/p" "$LEDGER"
expect_eq "no journal directory: status" 1 "$rc"
expect_eq "no journal directory: messages" \
	"$(printf 'ERROR: Error while opening journal file: No such file or directory\nUnable to open journal')" \
	"$(cat "$WORK/p.err")"
mv /var/log/telemetry.away /var/log/telemetry

: >"$WORK/empty"
if mount --bind "$WORK/empty" /proc/sys/kernel/random/boot_id 2>/dev/null; then
	run_prog "$WORK/p" "$LEDGER"
	expect_eq "unreadable boot id: status" 1 "$rc"
	expect_contains "unreadable boot id: message" "ERROR: Error while reading boot_id:" "$(cat "$WORK/p.err")"
	expect_eq "unreadable boot id: last line" "Unable to open journal" "$(tail -n 1 "$WORK/p.err")"
	umount /proc/sys/kernel/random/boot_id
else
	echo "note: cannot bind over the boot id file; that case is not run"
fi
expect_eq "boot id still readable" "$BOOT" "$(head -c 36 /proc/sys/kernel/random/boot_id)"

finish
