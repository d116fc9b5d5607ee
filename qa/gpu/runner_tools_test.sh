#!/bin/bash
# gpu-suite's fault matrix (on a stand-in model that reads its table from a
# file), --shard slices and --compare of two reports, without the model.
#   runner_tools_test.sh GPU_SUITE FRAME_PROBE FRAME_SIMPLE_PROBE
set -u
suite=$1 probe=$2 simple=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gpu-suite-tools.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failed=0
check() { # description, command...
  local what=$1; shift
  if ! "$@"; then echo "CHECK FAILED: $what"; failed=1; fi
}

# --- The fault matrix ---------------------------------------------------
# The stand-in model: "faults --matrix" prints the table, "run --fault F --
# PROGRAM ARGS" runs PROGRAM with FAULT=F.
cat >"$tmp/model" <<'SCRIPT'
#!/bin/bash
if [ "$1" = faults ]; then cat "$(dirname "$0")/table"; exit 0; fi
shift
while [ "$1" != -- ]; do
  case "$1" in
    --fault) export FAULT="$FAULT$2 "; shift 2 ;;
    --machine) export MACHINE="$2"; shift 2 ;;
    *) shift 2 ;;
  esac
done
shift
exec "$@"
SCRIPT
chmod +x "$tmp/model"
# Programs with subtests a and b: "catcher" fails b under f1, "skipper"
# skips everything under a fault, "crasher" is killed under f2, "passer"
# passes whatever the fault.
program() { # name, what subtest b does under a fault
  cat >"$tmp/$1" <<SCRIPT
#!/bin/bash
if [ "\${1:-}" = --list-subtests ]; then echo a; echo b; exit 0; fi
echo "Starting subtest: \$2"
if [ -n "\${FAULT:-}" ]; then $2; fi
echo "Subtest \$2: SUCCESS (0.000s)"
SCRIPT
  chmod +x "$tmp/$1"
  printf '%s\t%s\n' "$1" "$tmp/$1" >>"$tmp/manifest"
}
program catcher '[ "$2" = b ] && [ "$FAULT" = "f1 " ] && { echo "Subtest b: FAIL (0.000s)"; exit 98; }'
program skipper 'echo "Subtest $2: SKIP (0.000s)"; exit 77'
program crasher 'kill -SEGV $$'
program passer ':'
printf '%s\n' 'f1 catcher' 'f1 skipper' 'f2 crasher' 'f2 passer' 'f2 not_built' f3 >"$tmp/table"

"$suite" --manifest "$tmp/manifest" --model "$tmp/model" --fault-matrix -j 3 >"$tmp/m1" 2>&1
status=$?
cat "$tmp/m1"
check "a missed pair fails the matrix (got $status)" test $status -eq 1
check "one line per pair, in table order" test "$(grep -E '^f[0-9] ' "$tmp/m1")" = "$(printf '%s\n' \
  'f1 catcher caught' 'f1 skipper missed' 'f2 crasher caught' 'f2 passer missed' 'f2 not_built missed')"
check "summary" grep -qx 'Summary: 5 pairs, 2 caught, 3 missed' "$tmp/m1"
check "a skip is no catch" grep -qx '  missed: f1 skipper: no subtest failed (0 pass, 2 skip)' "$tmp/m1"
check "passing program missed" grep -qx '  missed: f2 passer: no subtest failed (2 pass, 0 skip)' "$tmp/m1"
check "program outside the manifest missed" grep -qx '  missed: f2 not_built: not in the manifest' "$tmp/m1"
check "fault without a program named" grep -qx '  no program is named to fail under f3' "$tmp/m1"

"$suite" --manifest "$tmp/manifest" --model "$tmp/model" --fault-matrix 'c*' >"$tmp/m2" 2>&1
check "selected programs all caught: status 0 (got $?)" test $? -eq 0
check "only the selected programs' pairs" test "$(grep -E '^f[0-9] ' "$tmp/m2")" = "$(printf '%s\n' \
  'f1 catcher caught' 'f2 crasher caught')"
# A pair may name the machine its program must fail on: "swapper" fails
# only on machine m2, and the same fault without the machine misses it.
program swapper '[ "${MACHINE:-}" = m2 ] && { echo "Subtest $2: FAIL (0.000s)"; exit 98; }'
cp "$tmp/table" "$tmp/table.saved"
printf '%s\n' 'f4 swapper@m2' 'f4 swapper' >"$tmp/table"
"$suite" --manifest "$tmp/manifest" --model "$tmp/model" --fault-matrix swapper >"$tmp/m4" 2>&1
check "a machine's pair caught, the default machine's missed" test "$(grep -E '^f[0-9] ' "$tmp/m4")" = \
  "$(printf '%s\n' 'f4 swapper@m2 caught' 'f4 swapper missed')"
mv "$tmp/table.saved" "$tmp/table"
# A pair may name the machine its program needs: "f4 onlygen7@m7" runs the
# program there (it fails b only on m7), "f4 onlygen7" on the default.
program onlygen7 '[ "$2" = b ] && [ "${MACHINE:-}" = m7 ] && { echo "Subtest b: FAIL (0.000s)"; exit 98; }'
printf '%s\n' 'f4 onlygen7@m7' 'f4 onlygen7' >"$tmp/table"
"$suite" --manifest "$tmp/manifest" --model "$tmp/model" --fault-matrix 'o*' >"$tmp/m4" 2>&1
check "a pair runs on the machine it names (got $?)" test "$(grep -E '^f4 ' "$tmp/m4")" = "$(printf '%s\n' \
  'f4 onlygen7@m7 caught' 'f4 onlygen7 missed')"
printf '%s\n' 'f1 catcher' 'f1 skipper' 'f2 crasher' 'f2 passer' 'f2 not_built' f3 >"$tmp/table"
for bad in "--fault f1" "--real-machine" "--shard 1/2"; do
  # shellcheck disable=SC2086
  "$suite" --manifest "$tmp/manifest" --model "$tmp/model" --fault-matrix $bad >"$tmp/m3" 2>&1
  check "--fault-matrix with $bad is a usage error (got $?)" test $? -eq 2
done

# --- Shards ---------------------------------------------------------------
printf 'frame_probe\t%s\nframe_simple_probe\t%s\n' "$probe" "$simple" >"$tmp/probes"
total=$(($("$probe" --list-subtests | wc -l) + 1))
for n in 1 3 7; do
  : >"$tmp/units"
  sizes=()
  for k in $(seq 1 $n); do
    "$suite" --manifest "$tmp/probes" --real-machine --list --shard "$k/$n" >"$tmp/s" 2>&1
    check "shard $k/$n lists (got $?)" test $? -eq 0
    # Units: the subtests listed, and the single test when its program is in.
    awk '/^  /{print $1} /^frame_simple_probe$/{print "frame_simple_probe"}' "$tmp/s" >>"$tmp/units"
    line=$(grep -E "^Shard $k/$n: [0-9]+ of $total subtests$" "$tmp/s")
    check "shard $k/$n header" test -n "$line"
    sizes+=("$(echo "$line" | awk '{print $3}')")
  done
  check "the $n shards together hold each subtest once" test "$(sort "$tmp/units" | uniq | wc -l)" -eq $total
  check "no subtest in two of $n shards" test "$(wc -l <"$tmp/units")" -eq $total
  min=$(printf '%s\n' "${sizes[@]}" | sort -n | head -1) max=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -1)
  check "the $n shards differ by one subtest at most (${sizes[*]})" test $((max - min)) -le 1
done
"$suite" --manifest "$tmp/probes" --real-machine --list --shard 2/3 >"$tmp/s1" 2>&1
"$suite" --manifest "$tmp/probes" --real-machine --list --shard 2/3 -j 4 >"$tmp/s2" 2>&1
check "the same slice every time" cmp -s "$tmp/s1" "$tmp/s2"
"$suite" --manifest "$tmp/probes" --real-machine --shard "$total/$total" --junit "$tmp/one.xml" >"$tmp/s3" 2>&1
check "the last one-subtest shard runs the single test (got $?)" test $? -eq 0
check "it ran alone" test "$(grep -c '<testcase ' "$tmp/one.xml")" -eq 1
for bad in 0/2 3/2 1/0 x 1/2x 1; do
  "$suite" --manifest "$tmp/probes" --real-machine --list --shard "$bad" >"$tmp/s4" 2>&1
  check "--shard $bad is a usage error (got $?)" test $? -eq 2
done

# --- Comparing reports ------------------------------------------------------
# Cases "program subtest old new" (- = absent from that report).
cases='p pass-fail pass fail
p skip-fail skip fail
p new-fail - fail
p fail-pass fail pass
p fail-skip fail skip
p fail-fail fail fail
p pass-pass pass pass
q new-pass - pass
q gone pass -
r&amp;s a&lt;b pass fail'
report() { # column (3 old, 4 new)
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<testsuites name="gpu-suite">'
  echo "$cases" | while read -r prog name old new; do
    outcome=$([ "$1" = 3 ] && echo "$old" || echo "$new")
    case $outcome in
      -) ;;
      pass) echo "<testcase classname=\"$prog\" name=\"$name\" time=\"0.1\"><system-out>&lt;failure</system-out></testcase>" ;;
      skip) echo "<testcase classname=\"$prog\" name=\"$name\" time=\"0.1\">
      <skipped message=\"skipped\"/></testcase>" ;;
      fail) echo "<testcase classname=\"$prog\" name=\"$name\" time=\"0.1\"><failure message=\"exit status 98\"/></testcase>" ;;
    esac
  done
  echo '</testsuites>'
}
report 3 >"$tmp/old.xml"
report 4 >"$tmp/new.xml"
"$suite" --compare "$tmp/old.xml" "$tmp/new.xml" >"$tmp/c1" 2>&1
status=$?
cat "$tmp/c1"
check "a new failure gives status 1 (got $status)" test $status -eq 1
check "new failures first, then fixes, new and removed subtests" test "$(cat "$tmp/c1")" = "$(printf '%s\n' \
  'new failure: p pass-fail (was pass)' 'new failure: p skip-fail (was skip)' 'new failure: p new-fail (new subtest)' \
  'new failure: r&s a<b (was pass)' 'fixed: p fail-pass (now pass)' 'fixed: p fail-skip (now skip)' \
  'new subtest: q new-pass (pass)' 'removed subtest: q gone (was pass)' \
  'Compared 8 subtests with 9: 4 new failures, 2 fixed, 1 new, 1 removed, 1 still failing')"
"$suite" --compare "$tmp/new.xml" "$tmp/old.xml" >"$tmp/c2" 2>&1
check "the other way round (got $?)" grep -qx \
  'Compared 9 subtests with 8: 2 new failures, 3 fixed, 1 new, 2 removed, 1 still failing' "$tmp/c2"
"$suite" --manifest "$tmp/probes" --real-machine --junit "$tmp/run.xml" frame_simple_probe >/dev/null 2>&1
"$suite" --compare "$tmp/run.xml" "$tmp/run.xml" >"$tmp/c3" 2>&1
check "a report of ours against itself: no change, status 0 (got $?)" grep -qx \
  'Compared 1 subtest with 1: 0 new failures, 0 fixed, 0 new, 0 removed, 0 still failing' "$tmp/c3"
"$suite" --compare "$tmp/old.xml" "$tmp/missing.xml" >"$tmp/c4" 2>&1
check "unreadable report is a setup error (got $?)" test $? -eq 2
echo 'not a report' >"$tmp/junk.xml"
"$suite" --compare "$tmp/old.xml" "$tmp/junk.xml" >"$tmp/c5" 2>&1
check "a file that is no report is a setup error (got $?)" test $? -eq 2
"$suite" --compare "$tmp/old.xml" >"$tmp/c6" 2>&1
check "--compare needs two reports (got $?)" test $? -eq 2

exit $failed
