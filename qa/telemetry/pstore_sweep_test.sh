#!/bin/bash
# telemetry_pstore_sweep against a fake pstore tree.
#
# The real pstore is kernel-wide and the sweep erases what it copies, so it
# is never mounted here: the test runs in a user and mount namespace, where
# the kernel refuses a pstore mount, and a preloaded shim turns the sweeper's
# pstore mount into a bind mount of the fake tree. /dev and /var/cache are
# tmpfs mounts inside the namespace.
. "$(dirname "$0")/lib.sh"
enter_namespace userns "$@"
make_workdir

SWEEP=${TM_SWEEP:?}
SHIM=${TM_PSTORE_SHIM:?}
CACHE=/var/cache/telemetry/pstore
FAKE=$WORK/fake
LOG=$WORK/shim.log

[ -f "$SHIM" ] || { echo "FAIL: no pstore shim at $SHIM"; exit 1; }
[ -x "$SWEEP" ] || { echo "FAIL: no sweeper at $SWEEP"; exit 1; }

# A /dev of our own that still has the devices the test uses.
mkdir -p "$WORK/dev"
trap 'umount -R /dev 2>/dev/null; umount -R "$WORK/dev" 2>/dev/null; rm -rf "$WORK"' EXIT
mount -t tmpfs none "$WORK/dev" || { echo "SKIP: cannot mount a tmpfs"; exit 77; }
for node in null urandom; do
	: >"$WORK/dev/$node"
	mount --bind "/dev/$node" "$WORK/dev/$node" || { echo "SKIP: cannot bind /dev/$node"; exit 77; }
done
mount --rbind "$WORK/dev" /dev || { echo "SKIP: cannot mount over /dev"; exit 77; }
mount -t tmpfs none /var/cache || { echo "SKIP: cannot mount over /var/cache"; exit 77; }

# A sanitizer build wants its runtime first in the preload list.
PRELOAD=$SHIM
asan_runtime=$(ldd "$SWEEP" 2>/dev/null | awk '/libasan/ {print $3}')
if [ -n "$asan_runtime" ]; then
	PRELOAD="$asan_runtime:$SHIM"
fi

sweep() {
	env LD_PRELOAD="$PRELOAD" TM_SHIM_LOG="$LOG" "$@" "$SWEEP" >"$WORK/p.out" 2>"$WORK/p.err" </dev/null
	rc=$?
}

fill_fake() {
	rm -rf "$FAKE"
	mkdir -p "$FAKE"
	head -c 10000 /dev/urandom >"$FAKE/dmesg-efi-175012345601001"
	printf 'console text\n' >"$FAKE/console-ramoops-0"
	: >"$FAKE/pmsg-ramoops-0"
	cp -a "$FAKE" "$WORK/orig"
}

# --- a full sweep --------------------------------------------------------
mkdir -p "$CACHE"
printf 'from the last run\n' >"$CACHE/dmesg-efi-1"
mkdir "$CACHE/empty-dir"
ln -s /etc/passwd "$CACHE/dangling-link"
fill_fake
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "sweep: status" 0 "$rc"
expect_eq "sweep: quiet" "" "$(cat "$WORK/p.err")"
expect_eq "sweep: mount went through the shim" "bind /dev/pstore" "$(cat "$LOG")"
expect_eq "sweep: cache holds the entries and nothing else" \
	"console-ramoops-0 dmesg-efi-175012345601001 pmsg-ramoops-0" "$(ls -A "$CACHE" | xargs)"
for name in dmesg-efi-175012345601001 console-ramoops-0 pmsg-ramoops-0; do
	expect_file_eq "sweep: $name copied" "$WORK/orig/$name" "$CACHE/$name"
	expect_eq "sweep: $name read-only" "444 regular" "$(stat -c '%a %F' "$CACHE/$name" | sed 's/ empty//; s/ file$//')"
done
expect_eq "sweep: pstore entries removed" "" "$(ls -A "$FAKE")"
expect_eq "sweep: mount point removed" "absent" "$([ -e /dev/pstore ] && echo present || echo absent)"

# --- a second run first removes what the first one copied ----------------
rm -rf "$WORK/orig"
mkdir -p "$FAKE"
printf 'new crash\n' >"$FAKE/dmesg-efi-2"
cp -a "$FAKE" "$WORK/orig"
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "second run: status" 0 "$rc"
expect_eq "second run: only the new entry" "dmesg-efi-2" "$(ls -A "$CACHE" | xargs)"

# --- an empty pstore ----------------------------------------------------
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "empty pstore: status" 0 "$rc"
expect_eq "empty pstore: empty cache" "" "$(ls -A "$CACHE")"

# --- an existing mount point is used and removed --------------------------
mkdir /dev/pstore
rm -rf "$WORK/orig"
fill_fake
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "existing mount point: status" 0 "$rc"
expect_eq "existing mount point: copied" 3 "$(ls -A "$CACHE" | wc -l)"
expect_eq "existing mount point: removed" "absent" "$([ -e /dev/pstore ] && echo present || echo absent)"

# --- an entry that cannot be copied stays in pstore ----------------------
rm -rf "$WORK/orig"
fill_fake
rm -f "$CACHE/console-ramoops-0"
mkdir "$CACHE/console-ramoops-0"
: >"$CACHE/console-ramoops-0/blocker"
mkdir "$FAKE/unreadable-0"
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "blocked entry: status" 0 "$rc"
expect_contains "unreadable entry: open failure" \
	"$(printf 'Failed to open file /dev/pstore/unreadable-0:Not a regular file\nFailed to copy unreadable-0 file in pstore')" \
	"$(cat "$WORK/p.err")"
expect_eq "unreadable entry: no cache file" "absent" "$([ -e "$CACHE/unreadable-0" ] && echo present || echo absent)"
expect_contains "blocked entry: removal failure" "Failed to remove file $CACHE/console-ramoops-0 : Directory not empty" "$(cat "$WORK/p.err")"
expect_contains "blocked entry: copy failure" "Failed to copy console-ramoops-0 file in pstore" "$(cat "$WORK/p.err")"
expect_eq "failed entries: kept in pstore" "console-ramoops-0 unreadable-0" "$(ls -A "$FAKE" | xargs)"
expect_file_eq "blocked entry: others copied" "$WORK/orig/dmesg-efi-175012345601001" "$CACHE/dmesg-efi-175012345601001"
expect_eq "blocked entry: no partial files left" "" "$(ls -A "$CACHE" | grep partial)"
rm -rf "$CACHE/console-ramoops-0" "$FAKE/unreadable-0"

# --- only regular files are copied: a link is not followed, a FIFO is not
# waited for; both are reported and stay, the sweep goes on -----------------
rm -rf "$WORK/orig"
fill_fake
printf 'private\n' >"$WORK/private"
chmod 0600 "$WORK/private"
ln -s "$WORK/private" "$FAKE/link-0"
mkfifo "$FAKE/fifo-0"
sweep timeout 20 env TM_FAKE_PSTORE="$FAKE"
expect_eq "link and FIFO: status" 0 "$rc"
expect_contains "link: open failure" \
	"$(printf 'Failed to open file /dev/pstore/link-0:Too many levels of symbolic links\nFailed to copy link-0 file in pstore')" \
	"$(cat "$WORK/p.err")"
expect_contains "FIFO: open failure" \
	"$(printf 'Failed to open file /dev/pstore/fifo-0:Not a regular file\nFailed to copy fifo-0 file in pstore')" \
	"$(cat "$WORK/p.err")"
expect_eq "link and FIFO: only the regular entries copied" \
	"console-ramoops-0 dmesg-efi-175012345601001 pmsg-ramoops-0" "$(ls -A "$CACHE" | xargs)"
expect_eq "link and FIFO: kept in pstore" "fifo-0 link-0" "$(ls -A "$FAKE" | xargs)"
expect_eq "link: target untouched" "600 private" "$(stat -c %a "$WORK/private") $(cat "$WORK/private")"
expect_eq "link and FIFO: mount point removed" "absent" "$([ -e /dev/pstore ] && echo present || echo absent)"
rm -f "$FAKE/link-0" "$FAKE/fifo-0"

# --- no cache directory: every copy fails, the sweep still ends with 0 -----
rm -rf "$WORK/orig" /var/cache/telemetry
fill_fake
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "no cache: status" 0 "$rc"
expect_contains "no cache: open message" "Failed to open directory $CACHE : No such file or directory" "$(cat "$WORK/p.err")"
for name in dmesg-efi-175012345601001 console-ramoops-0 pmsg-ramoops-0; do
	expect_contains "no cache: $name create failure" \
		"$(printf 'Failed to create file %s/%s:No such file or directory\nFailed to copy %s file in pstore' "$CACHE" "$name" "$name")" \
		"$(cat "$WORK/p.err")"
done
expect_eq "no cache: entries kept in pstore" 3 "$(ls -A "$FAKE" | wc -l)"
mkdir -p "$CACHE"

# --- mount failures ------------------------------------------------------
: >"$LOG"
sweep env TM_FAKE_PSTORE_FAIL=19
expect_eq "mount failure: status" 1 "$rc"
expect_eq "mount failure: message" "ERROR: Failed to mount pstore directory: No such device" "$(cat "$WORK/p.err")"
expect_eq "mount failure: mount point removed" "absent" "$([ -e /dev/pstore ] && echo present || echo absent)"
expect_eq "mount failure: entries untouched" 3 "$(ls -A "$FAKE" | wc -l)"

# Without the fake tree the shim refuses too: nothing reaches a real pstore.
sweep env -u TM_FAKE_PSTORE
expect_eq "refused mount: status" 1 "$rc"
expect_eq "refused mount: message" "ERROR: Failed to mount pstore directory: Operation not permitted" "$(cat "$WORK/p.err")"

# A mount point that cannot be made.
mount -o remount,bind,ro /dev || fail "cannot make /dev read-only"
: >"$LOG"
sweep env TM_FAKE_PSTORE="$FAKE"
expect_eq "no mount point: status" 1 "$rc"
expect_eq "no mount point: message" "ERROR: Error creating directory /dev/pstore: Read-only file system" "$(cat "$WORK/p.err")"
expect_eq "no mount point: no mount tried" "" "$(cat "$LOG")"

finish
