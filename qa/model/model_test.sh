#!/bin/bash
# One case of the device model's tests: model_test.sh CASE DRM_MODEL PROBE
set -u
case_name=$1 model=$2 probe=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/model-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# expect_status WANT CMD...: runs CMD, output to $work/out.
expect_status() {
  local want=$1
  shift
  "$@" >"$work/out" 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    fail "$* exited $got, want $want"
    sed 's/^/  | /' "$work/out"
  fi
}

report_has() {
  grep -qx -- "$1" "$work/report" || { fail "report lacks '$1'"; sed 's/^/  | /' "$work/report"; }
}

# fenced CMD...: runs CMD where a write that got past the model cannot reach
# the host's power, procfs, sysrq, device, console or log files. As root
# (which may write them) CMD runs in a private mount namespace with empty
# tmpfs over /sys/power, /proc/sys, /sys/class, /sys/bus and /sys/devices
# and /dev/null over /proc/sysrq-trigger, /dev/kmsg and the consoles
# (/dev/tty0 ...: a console ioctl that got there fails); afterwards those
# tmpfs must still be empty. Returns 77 without running CMD if that
# namespace cannot be made, 99 if something was written into the tmpfs.
fenced() {
  if [ "$(id -u)" != 0 ]; then
    "$@"
    return
  fi
  command -v unshare >/dev/null || return 77
  unshare -m -- bash -c '
    trees="/sys/power /proc/sys /sys/class /sys/bus /sys/devices"
    mount --make-rprivate / || exit 77
    for t in $trees; do
      mount -t tmpfs -o mode=0755 drm-model-fence $t && [ "$(findmnt -n -o SOURCE $t)" = drm-model-fence ] || exit 77
    done
    for f in /proc/sysrq-trigger /dev/kmsg /dev/console /dev/tty[0-9]*; do
      [ ! -e "$f" ] || mount --bind /dev/null "$f" || exit 77
    done
    "$@"
    rc=$?
    leaked=$(find $trees -mindepth 1)
    if [ -n "$leaked" ]; then
      echo "FENCE FAILED, written past the model:" $leaked
      exit 99
    fi
    exit $rc' fenced "$@"
}

# host_power: the host files under /sys/power that are safe to read.
host_power() {
  local f
  for f in /sys/power/state /sys/power/pm_async /sys/power/pm_freeze_timeout /sys/power/mem_sleep; do
    [ -r "$f" ] && printf '%s: %s\n' "$f" "$(cat "$f" 2>&1)"
  done
}

probe() {
  expect_status 0 "$model" run --report "$work/report" -- "$probe" "$1"
  report_has "objects_alive=0"
}

case "$case_name" in
gem)
  probe gem
  # The unknown requests of the probe are counted (calls) and named.
  report_has "unknown_requests=3"
  report_has "unknown_request=0xc010649f"
  report_has "unknown_request=0xc01064ff"
  # Queries without an answer are named too.
  report_has "unknown_getparam=9999"
  report_has "unknown_cap=30583"
  ;;
share | threads | processes | signals | descriptors | snapshots | held | machine | prime | fences)
  probe "$case_name"
  ;;
fork-maps)
  probe fork-maps
  ;;
jumps)
  probe jumps
  # Five request channels at most were given up; the requests after the
  # jumps take the thread's channel, not one of their own each.
  channels=$(sed -n 's/^channels=//p' "$work/report")
  [ "${channels:-999}" -le 8 ] || fail "channels=$channels: requests after the jumps took a channel each"
  ;;
file-max)
  "$model" run --report "$work/report" -- "$probe" file-max >"$work/out" 2>&1
  got=$?
  [ "$got" = 77 ] && { cat "$work/out"; exit 77; }
  [ "$got" = 0 ] || { fail "file-max exited $got"; sed 's/^/  | /' "$work/out"; }
  report_has "objects_alive=0"
  ;;
many-files)
  # Opening DRM files until descriptors run out ends in EMFILE, never in a
  # hang: with the soft limit low, and with both limits low (then the
  # server runs out first).
  for limits in "-Sn 1024" "-n 1024"; do
    (ulimit $limits && exec timeout -k 5 60 "$model" run --report "$work/report" -- "$probe" many-files) \
      >"$work/out" 2>&1
    got=$?
    [ "$got" = 0 ] || { fail "ulimit $limits: many-files exited $got"; sed 's/^/  | /' "$work/out"; }
    report_has "objects_alive=0"
  done
  ;;
answers)
  # The kernel's answers on both machines (as an ordinary user: "unprivileged").
  for m in mirel-gen9 mirel-gen7; do
    expect_status 0 "$model" run --machine $m -- "$probe" answers
  done
  ;;
files)
  probe files
  ;;
host-paths)
  # The probe and a shell walking the paths see only the model.
  probe host-paths
  "$model" run -- sh -c 'ls /sys/bus/pci/devices; cat /sys/bus/pci/devices/*/device; ls /proc/acpi/button/lid' \
    >"$work/out" 2>&1
  printf '0000:00:00.0\n0000:00:02.0\n0x191f\n0x1912\nLID0\n' | cmp -s - "$work/out" ||
    fail "shell walk of the host paths: $(cat "$work/out")"
  ;;
walks)
  probe walks
  # find | xargs cat over debugfs, as a shell script does: every file, the
  # model's only.
  "$model" run -- sh -c 'find /sys/kernel/debug -type f | xargs cat; find /sys/kernel/debug' >"$work/out" 2>&1
  grep -qx "0 objects, 0 bytes" "$work/out" && grep -q "^i915 dev=0000:00:02.0" "$work/out" &&
    grep -qx "/sys/kernel/debug/dri/0/i915_gem_objects" "$work/out" ||
    fail "find | xargs cat over debugfs: $(cat "$work/out")"
  ! grep "^/sys/kernel/debug/" "$work/out" | grep -qv "^/sys/kernel/debug/dri" ||
    fail "find saw the host's debugfs: $(grep -v '^/sys/kernel/debug/dri' "$work/out")"
  ;;
host-writes)
  # Console mode switches, the kernel log and uevents: as root only (the
  # consoles are root's), where nothing that got past the model can reach
  # the host's.
  [ "$(id -u)" = 0 ] || { echo "SKIP: the consoles are root's"; exit 77; }
  fenced "$model" run --report "$work/report" -- "$probe" host-writes >"$work/out" 2>&1
  got=$?
  if [ "$got" = 77 ]; then
    echo "SKIP: no private mount namespace with the host's devices fenced"
    exit 77
  fi
  [ "$got" = 0 ] || { fail "host-writes exited $got"; sed 's/^/  | /' "$work/out"; }
  ;;
writes)
  host_power >"$work/power-before"
  fenced "$model" run --log "$work/log" --report "$work/report" -- "$probe" files-write >"$work/out" 2>&1
  got=$?
  if [ "$got" = 77 ]; then
    echo "SKIP: no private mount namespace with /sys/power and /proc/sys fenced; write cases not run"
    exit 77
  fi
  [ "$got" = 0 ] || { fail "files-write exited $got"; sed 's/^/  | /' "$work/out"; }
  host_power >"$work/power-after"
  cmp -s "$work/power-before" "$work/power-after" || fail "host /sys/power changed: $(diff "$work/power-before" "$work/power-after")"
  report_has "objects_alive=0"
  # The writes reached the model (the host would have refused or suspended).
  grep -q '/sys/power/state written: "mem" -> ok' "$work/log" || fail "power write not in the model's log"
  grep -q '/sys/power/state written: "bogus" -> Invalid argument' "$work/log" || fail "bad power write not logged"
  grep -q 'enable_hangcheck written: "0" -> ok' "$work/log" || fail "parameter write not logged"
  # Shells write with redirections, from any working directory.
  for sh in sh bash; do
    command -v $sh >/dev/null || continue
    fenced "$model" run --log "$work/log-$sh" -- $sh -c 'cd / && echo mem >sys/power/state &&
      echo 3 >//proc/sys/vm/drop_caches && cd /proc && echo 1 >self/root/proc/sys/vm/drop_caches' \
      >"$work/out" 2>&1 || { fail "$sh redirections exited $?"; sed 's/^/  | /' "$work/out"; }
    [ "$(grep -c ' written: ".*" -> ok' "$work/log-$sh")" = 3 ] || fail "$sh writes: $(cat "$work/log-$sh")"
  done
  host_power >"$work/power-after"
  cmp -s "$work/power-before" "$work/power-after" || fail "host /sys/power changed: $(diff "$work/power-before" "$work/power-after")"
  ;;
faults)
  "$model" run -- "$probe" bad-close >"$work/out" 2>&1
  grep -qx "bad-close: ret=-1 errno=22" "$work/out" || fail "bad close: $(cat "$work/out")"
  "$model" run --fault gem-close-accepts-unknown -- "$probe" bad-close >"$work/out" 2>&1
  grep -qx "bad-close: ret=0 errno=0" "$work/out" || fail "gem-close-accepts-unknown: $(cat "$work/out")"
  expect_status 0 "$model" run --report "$work/report" -- "$probe" leak
  report_has "objects_alive=0"
  report_has "objects_created=1"
  expect_status 0 "$model" run --fault file-release-keeps-objects --report "$work/report" -- "$probe" leak
  report_has "objects_alive=1"
  report_has "faults=file-release-keeps-objects"
  # Faults combine.
  expect_status 0 "$model" run --fault file-release-keeps-objects --fault gem-close-accepts-unknown \
    --report "$work/report" -- "$probe" leak
  report_has "faults=gem-close-accepts-unknown,file-release-keeps-objects"
  # --trace logs each request the server answers, with its result.
  expect_status 0 "$model" run --log "$work/log" --trace -- "$probe" bad-close
  grep -q 'request 0x40086409 -> Invalid argument' "$work/log" || fail "trace lacks the bad close: $(cat "$work/log")"
  expect_status 2 "$model" run --fault no-such-fault -- true
  grep -q "no-such-fault" "$work/out" || fail "unknown fault not named: $(cat "$work/out")"
  ;;
launcher)
  expect_status 0 "$model" machines
  grep -q "^mirel-gen9 (default)" "$work/out" || fail "machines: $(cat "$work/out")"
  expect_status 0 "$model" faults
  grep -q "^gem-close-accepts-unknown" "$work/out" || fail "faults: $(cat "$work/out")"
  grep -qx "    caught by: bo_smoke" "$work/out" || fail "faults without their programs: $(cat "$work/out")"
  expect_status 0 "$model" faults --matrix
  grep -qx "gem-close-accepts-unknown bo_smoke" "$work/out" || fail "faults --matrix: $(cat "$work/out")"
  expect_status 2 "$model" faults --bogus
  expect_status 2 "$model" run --machine no-such-machine -- true
  grep -q "no-such-machine" "$work/out" || fail "unknown machine not named"
  expect_status 2 "$model" run
  expect_status 3 "$model" run -- sh -c 'exit 3'
  expect_status 137 "$model" run -- sh -c 'kill -9 $$'
  expect_status 127 "$model" run -- "$work/no-such-program"
  # A signal sent to the launcher is passed on to the program.
  "$model" run -- sleep 30 &
  launcher=$!
  sleep 0.3
  kill -TERM "$launcher"
  wait "$launcher"
  got=$?
  [ "$got" = 143 ] || fail "SIGTERM to the launcher: status $got, want 143"
  # A launcher killed outright leaves neither the program nor its runtime
  # directory behind.
  mkdir "$work/killed"
  TMPDIR="$work/killed" "$model" run -- sh -c "echo \$\$ >'$work/killed.pid'; exec sleep 30" &
  launcher=$!
  for _ in $(seq 50); do [ -s "$work/killed.pid" ] && break; sleep 0.1; done
  kill -KILL "$launcher"
  wait "$launcher" 2>/dev/null
  for _ in $(seq 50); do [ -z "$(ls "$work/killed")" ] && ! kill -0 "$(cat "$work/killed.pid")" 2>/dev/null && break; sleep 0.1; done
  [ -z "$(ls "$work/killed")" ] || fail "runtime directory left by a killed launcher: $(ls "$work/killed")"
  ! kill -0 "$(cat "$work/killed.pid")" 2>/dev/null || fail "program outlived its killed launcher"
  # Another machine is another device.
  "$model" run --machine mirel-gen7 -- cat /sys/class/drm/card0/device/device >"$work/out" 2>&1
  grep -qx "0x0162" "$work/out" || fail "gen7 machine: $(cat "$work/out")"
  # Children and exec'd programs see the same device; the shell reads the
  # debugfs file while the probe's child holds objects.
  "$model" run -- sh -c 'cat /sys/kernel/debug/dri/0/i915_gem_objects; find -L /sys/class/drm/ -name dev | sort' \
    >"$work/out" 2>&1
  grep -qx "0 objects, 0 bytes" "$work/out" || fail "shell read of debugfs: $(cat "$work/out")"
  grep -qx "/sys/class/drm/card0/dev" "$work/out" || fail "find in /sys/class/drm: $(cat "$work/out")"
  # A child started with an empty environment stays on the model.
  "$model" run -- env -i /bin/sh -c 'cat /sys/class/drm/card0/device/device' >"$work/out" 2>&1
  grep -qx "0x1912" "$work/out" || fail "env -i child left the model: $(cat "$work/out")"
  # A descriptor the shell opened, inherited across exec.
  expect_status 0 "$model" run -- sh -c "exec 5<>/dev/dri/card0; exec '$probe' inherited 5"
  # Without the model the device is not there (this machine has none).
  if [ ! -e /dev/dri/card0 ]; then
    expect_status 1 "$probe" bad-close
  fi
  ;;
purge)
  probe purge
  ;;
views)
  probe views
  # With bit-6 swizzling (gen 7: 9^10 for X, 9 for Y).
  expect_status 0 "$model" run --machine mirel-gen7 -- "$probe" views
  ;;
ram)
  probe ram
  ;;
names)
  # Global names and caching modes on both kinds of machine.
  probe names
  expect_status 0 "$model" run --machine mirel-gen7 -- "$probe" names
  ;;
report)
  # The report is written once every process of the program has ended,
  # also a grandchild that outlives the program.
  expect_status 0 "$model" run --report "$work/report" -- sh -c "(sleep 1; '$probe' leak) & exit 0"
  report_has "objects_created=1"
  report_has "files_opened=1"
  report_has "unknown_requests=0"
  expect_status 2 "$model" run --report "$work/no/such/dir/report" -- true
  ;;
peers)
  # Who the server serves: a child that drops root is still of the run; a
  # process started outside the run, pointed at its socket, is refused
  # whatever its uid. Others may reach the socket and read the file tree,
  # nothing more.
  command -v setpriv >/dev/null || exit 77
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root to drop it"; exit 77; }
  chmod 755 "$work"
  mkdir -m 1777 "$work/tmp"
  setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$probe" || exit 77
  expect_status 0 env TMPDIR="$work/tmp" "$model" run -- "$probe" drop-root
  # The run waits (at most 10 s) while processes from here try its socket.
  TMPDIR="$work/tmp" "$model" run --report "$work/report" -- sh -c '
    echo "$DRM_MODEL_DIR $DRM_MODEL_INSTANCE $LD_PRELOAD" >"$0/info.tmp" && mv "$0/info.tmp" "$0/info"
    i=0; while [ ! -e "$0/go" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
    exec "$1" gem' "$work" "$probe" >"$work/run.out" 2>&1 &
  run=$!
  i=0; while [ ! -e "$work/info" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
  read -r dir instance preload <"$work/info" || fail "the run did not start"
  nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  for who in root nobody; do
    as=()
    [ $who = nobody ] && as=("${nobody[@]}")
    # As the launcher does for sanitized programs: the interposer comes
    # before the sanitizer's runtime in the preload list.
    expect_status 0 env LD_PRELOAD="$preload" DRM_MODEL_DIR="$dir" DRM_MODEL_INSTANCE="$instance" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "${as[@]}" "$probe" outsider
  done
  "${nobody[@]}" ls "$dir" >/dev/null 2>&1 && fail "another user lists the runtime directory"
  "${nobody[@]}" cat "$dir/root/sys/class/drm/version" >/dev/null 2>&1 ||
    fail "another user cannot read the file tree"
  writable=$(find "$dir" -perm /022 ! -type s ! -type l)
  [ -z "$writable" ] || fail "writable by others: $writable"
  touch "$work/go"
  wait $run || { fail "the run exited $?"; sed 's/^/  | /' "$work/run.out"; }
  refused=$(sed -n 's/^refused=//p' "$work/report")
  [ "${refused:-0}" -ge 2 ] || { fail "the outsiders were not refused"; sed 's/^/  | /' "$work/report"; }
  ;;
spins)
  # More busy threads than the CPUs a thread may use: its waits do not spin.
  [ "$(nproc)" -ge 2 ] || exit 77
  expect_status 0 env -u DRM_MODEL_NOSPIN "$model" run --report "$work/report" -- "$probe" busy-roundtrip
  skipped=$(sed -n 's/^spins_skipped=//p' "$work/report")
  [ "${skipped:-0}" -gt 0 ] || { fail "no spin skipped with busy CPUs"; sed 's/^/  | /' "$work/report"; }
  ;;
unprivileged)
  # An ordinary user runs the model too.
  command -v setpriv >/dev/null || exit 77
  [ "$(id -u)" = 0 ] || { probe gem; probe answers; exit $fails; }
  chmod 755 "$work"
  mkdir -m 1777 "$work/tmp"
  for p in "$model" "$probe"; do
    setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$p" || exit 77
  done
  expect_status 0 env TMPDIR="$work/tmp" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$model" run -- "$probe" gem
  expect_status 0 env TMPDIR="$work/tmp" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$model" run -- "$probe" files
  expect_status 0 env TMPDIR="$work/tmp" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$model" run -- "$probe" answers
  fenced env TMPDIR="$work/tmp" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$model" run -- "$probe" files-write >"$work/out" 2>&1
  got=$?
  if [ "$got" = 77 ]; then
    echo "SKIP: write cases as an ordinary user: no fenced mount namespace"
  elif [ "$got" != 0 ]; then
    fail "files-write as an ordinary user exited $got"
    sed 's/^/  | /' "$work/out"
  fi
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
[ "$fails" = 0 ] && echo "ok: $case_name"
exit $((fails > 0))
