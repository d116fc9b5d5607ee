#!/bin/bash
# gpu-suite on probe programs, without the model: per-subtest runs, the
# summary, the JUnit report, the exit status and the per-run time limit.
#   runner_test.sh GPU_SUITE FRAME_PROBE FRAME_SIMPLE_PROBE
set -u
suite=$1 probe=$2 simple=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gpu-suite-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
failed=0
check() { # description, command...
  local what=$1; shift
  if ! "$@"; then echo "CHECK FAILED: $what"; failed=1; fi
}

# A program whose subtests pass, skip, fail and hang, and a single test.
printf 'frame_probe\t%s\nframe_simple_probe\t%s\n' "$probe" "$simple" >"$tmp/manifest"
"$suite" --manifest "$tmp/manifest" --real-machine --timeout 2 --junit "$tmp/report.xml" >"$tmp/out" 2>&1
status=$?
cat "$tmp/out"
check "exit status 1 when a subtest fails (got $status)" test "$status" -eq 1
check "passing subtest shown" grep -Eq '^  pass: pass ' "$tmp/out"
check "skipping subtest shown" grep -Eq '^  require-unmet: skip ' "$tmp/out"
check "failing subtest shown with its status" grep -Eq '^  assert-plain: FAIL .* - exit status 98$' "$tmp/out"
check "failure output shown" grep -Fq '| qa/gpu/frame_probe:' "$tmp/out"
check "hanging subtest stopped by the time limit" grep -Eq '^  sleep: FAIL .* - timed out after 2 s$' "$tmp/out"
check "single test is one result" grep -Eq '^  frame_simple_probe: pass ' "$tmp/out"
check "per-program summary" grep -Eq '^  frame_probe +[0-9]+ pass +[0-9]+ skip +[0-9]+ fail' "$tmp/out"
n_probe=$("$probe" --list-subtests | wc -l)
check "every subtest run once ($n_probe)" test "$(grep -Ec '^  [a-z0-9_-]+: (pass|skip|FAIL) ' "$tmp/out")" -eq $((n_probe + 1))
check "totals" grep -Eq "^Total: 2 programs, $((n_probe + 1)) subtests: " "$tmp/out"

xml="$tmp/report.xml"
check "JUnit report written" test -s "$xml"
check "JUnit root with totals" grep -Eq "^<testsuites name=\"gpu-suite\" tests=\"$((n_probe + 1))\" failures=\"[1-9][0-9]*\" skipped=\"[1-9][0-9]*\"" "$xml"
check "JUnit testcase per subtest" test "$(grep -c '<testcase ' "$xml")" -eq $((n_probe + 1))
check "JUnit failure" grep -Fq '<testcase classname="frame_probe" name="assert-plain"' "$xml"
check "JUnit failure message" grep -Fq '<failure message="exit status 98"/>' "$xml"
check "JUnit skip" grep -Fq '<skipped message="skipped"/>' "$xml"
check "JUnit output escaped" grep -Fq "&apos;measured&apos; != &apos;expected&apos;" "$xml"
# Well-formed, and what a CI reader counts agrees with the elements.
well_formed() {
  python3 - "$1" <<'PY'
import sys, xml.dom.minidom
root = xml.dom.minidom.parse(sys.argv[1]).documentElement
assert root.tagName == "testsuites", root.tagName
def counts(cases):
    return (len(cases), sum(1 for c in cases if c.getElementsByTagName("failure")),
            sum(1 for c in cases if c.getElementsByTagName("skipped")))
def attrs(e):
    return tuple(int(e.getAttribute(a)) for a in ("tests", "failures", "skipped"))
for s in root.getElementsByTagName("testsuite"):
    cases = s.getElementsByTagName("testcase")
    assert s.getAttribute("name") and attrs(s) == counts(cases), s.getAttribute("name")
    for c in cases:
        assert c.getAttribute("name") and c.getAttribute("classname")
        float(c.getAttribute("time"))
assert attrs(root) == counts(root.getElementsByTagName("testcase"))
PY
}
if command -v python3 >/dev/null; then
  check "JUnit report is well-formed XML with consistent counts" well_formed "$xml"
fi

# Output that is not text (bytes that are not UTF-8, control characters,
# U+FFFE) and a long subtest name still give a well-formed report.
long_name=$(printf 'long%0600d' 0)
cat >"$tmp/noisy" <<SCRIPT
#!/bin/bash
if [ "\${1:-}" = --list-subtests ]; then echo $long_name; exit 0; fi
printf 'raw \\xff\\xfe \\xc3\\x28 \\xed\\xa0\\x80 \\xef\\xbf\\xbe \\x01\\x1b kept \\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x99\\x82 ]]> end\\n'
exit 1
SCRIPT
chmod +x "$tmp/noisy"
printf 'noisy\t%s\n' "$tmp/noisy" >"$tmp/noisy.manifest"
"$suite" --manifest "$tmp/noisy.manifest" --real-machine --junit "$tmp/noisy.xml" >"$tmp/out8" 2>&1
check "noisy program fails (got $?)" test $? -eq 1
check "long subtest name in the report" grep -Fq "<testcase classname=\"noisy\" name=\"$long_name\" time=" "$tmp/noisy.xml"
check "bad bytes replaced, text kept" grep -Fq "raw ?? ?( ??? ??? ?? kept $(printf '\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82') ]]&gt; end" "$tmp/noisy.xml"
if command -v python3 >/dev/null; then
  check "report of non-text output is well-formed XML" well_formed "$tmp/noisy.xml"
fi

# Several programs at a time: the same results, each program's lines together.
"$suite" --manifest "$tmp/manifest" --real-machine --timeout 2 --jobs 2 --junit "$tmp/report2.xml" >"$tmp/outj" 2>&1
check "exit status 1 with --jobs (got $?)" test $? -eq 1
summary() { sed -n '/^Summary$/,$p' "$1" | grep -E ' pass .* skip .* fail' | sed -E 's/\([0-9.]+s\)//'; }
check "same summary with --jobs" test "$(summary "$tmp/out")" = "$(summary "$tmp/outj")"
block_together() { grep -A1 -x 'frame_simple_probe' "$1" | grep -Eq '^  frame_simple_probe: pass '; }
check "a program's block stays together" block_together "$tmp/outj"

# Selection by name; all passing gives 0.
printf 'frame_simple_probe\t%s\n' "$simple" >"$tmp/passing"
"$suite" --manifest "$tmp/passing" --real-machine >"$tmp/out2" 2>&1
check "exit status 0 when nothing fails" test $? -eq 0
"$suite" --manifest "$tmp/manifest" --real-machine --list 'frame_s*' >"$tmp/out3" 2>&1
check "selection by wildcard" grep -q '^frame_simple_probe$' "$tmp/out3"
check "selection leaves the others out" test "$(grep -c '^frame_probe$' "$tmp/out3")" -eq 0

# Setup errors: unknown program, missing model, missing manifest.
"$suite" --manifest "$tmp/manifest" --real-machine no_such_program >"$tmp/out4" 2>&1
check "unknown program is a usage error" test $? -eq 2
"$suite" --manifest "$tmp/manifest" --model "$tmp/no-model" >"$tmp/out5" 2>&1
check "missing model is a setup error" test $? -eq 2
check "missing model named" grep -Fq "$tmp/no-model" "$tmp/out5"
"$suite" --manifest "$tmp/none" --real-machine >"$tmp/out6" 2>&1
check "missing manifest is a setup error" test $? -eq 2

# Listing: only standard output names subtests; a failed listing shows why.
cat >"$tmp/chatty" <<'SCRIPT'
#!/bin/bash
if [ "${1:-}" = --list-subtests ]; then
  echo "warning: something on standard error" >&2
  echo only
  [ -e "$(dirname "$0")/chatty.fail" ] && { echo "listing broke" >&2; exit 3; }
  exit 0
fi
[ "$2" = only ] || exit 1
echo "Subtest only: SUCCESS (0.000s)"
SCRIPT
chmod +x "$tmp/chatty"
printf 'chatty\t%s\n' "$tmp/chatty" >"$tmp/chatty.manifest"
"$suite" --manifest "$tmp/chatty.manifest" --real-machine >"$tmp/out9" 2>&1
check "standard error of the listing names no subtest (got $?)" test $? -eq 0
check "the one subtest ran" grep -Eq '^  only: pass ' "$tmp/out9"
touch "$tmp/chatty.fail"
"$suite" --manifest "$tmp/chatty.manifest" --real-machine >"$tmp/out10" 2>&1
check "failed listing is a failure (got $?)" test $? -eq 1
check "failed listing shows its standard error" grep -Fq '| listing broke' "$tmp/out10"

# The verdict of a subtest is its result line, checked against the exit
# status: "name:line printed:exit status:outcome shown".
verdicts='success:SUCCESS:0:pass
no-line:-:0:FAIL
fail-line:FAIL:0:FAIL
skip-line:SKIP:77:skip
skip-no-line:-:77:skip
success-then-failure:SUCCESS:98:FAIL
success-but-77:SUCCESS:77:FAIL'
{
  echo '#!/bin/bash'
  echo "if [ \"\${1:-}\" = --list-subtests ]; then"
  echo "$verdicts" | while IFS=: read -r name _ _ _; do echo "  echo $name"; done
  echo '  exit 0'
  echo 'fi'
  echo 'case "$2" in'
  echo "$verdicts" | while IFS=: read -r name word status _; do
    line="echo \"Starting subtest: $name\";"
    [ "$word" = - ] || line="$line echo \"Subtest $name: $word (0.000s)\";"
    echo "$name) $line exit $status ;;"
  done
  echo 'esac'
} >"$tmp/verdicts"
chmod +x "$tmp/verdicts"
printf 'verdicts\t%s\n' "$tmp/verdicts" >"$tmp/verdicts.manifest"
"$suite" --manifest "$tmp/verdicts.manifest" --real-machine >"$tmp/out11" 2>&1
check "a wrong verdict fails the run (got $?)" test $? -eq 1
while IFS=: read -r name word status outcome; do
  check "$name ($word, exit $status) shown as $outcome" grep -Eq "^  $name: $outcome " "$tmp/out11"
done <<<"$verdicts"
check "a missing result line is named" grep -Eq '^  no-line: FAIL .* - no result line for the subtest, exit status 0$' "$tmp/out11"

# On the model, the subtests are listed on the model too.
cat >"$tmp/fake-model" <<'SCRIPT'
#!/bin/bash
echo "$*" >>"$(dirname "$0")/fake-model.log"
while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
shift
exec "$@"
SCRIPT
chmod +x "$tmp/fake-model"
rm -f "$tmp/chatty.fail"
"$suite" --manifest "$tmp/chatty.manifest" --model "$tmp/fake-model" --machine m1 >"$tmp/out12" 2>&1
check "listing through the model" grep -Fxq "run --machine m1 -- $tmp/chatty --list-subtests" "$tmp/fake-model.log"
check "the subtest through the model" grep -Fxq "run --machine m1 -- $tmp/chatty --run-subtest only" "$tmp/fake-model.log"

# A program listed with arguments (a benchmark's short form) is one run
# with them, never listed; its status is its verdict.
cat >"$tmp/bench" <<'SCRIPT'
#!/bin/bash
echo "$*" >>"$(dirname "$0")/bench.log"
[ "$*" = "-r 1 -s 4096" ] && exit 0
exit "${BENCH_STATUS:-1}"
SCRIPT
chmod +x "$tmp/bench"
printf 'bench\t%s\t-r 1 -s 4096\nbench_skip\t%s\t-x\n' "$tmp/bench" "$tmp/bench" >"$tmp/bench.manifest"
BENCH_STATUS=77 "$suite" --manifest "$tmp/bench.manifest" --real-machine --junit "$tmp/bench.xml" >"$tmp/out13" 2>&1
status=$?
cat "$tmp/out13"
check "benchmark status 0 with a skip (got $status)" test "$status" -eq 0
check "benchmark run once with its arguments" test "$(grep -c -- '-r 1 -s 4096' "$tmp/bench.log")" -eq 1
check "benchmark never listed" test "$(grep -c -- '--list-subtests' "$tmp/bench.log")" -eq 0
check "benchmark passes" grep -Eq '^  bench: pass ' "$tmp/out13"
check "benchmark skip" grep -Eq '^  bench_skip: skip ' "$tmp/out13"
rm -f "$tmp/bench.log"
"$suite" --manifest "$tmp/bench.manifest" --real-machine bench_skip >"$tmp/out14" 2>&1
check "a benchmark's failure fails the run" test $? -eq 1
check "benchmark failure shown" grep -Eq '^  bench_skip: FAIL .* - exit status 1$' "$tmp/out14"
printf 'bench\t%s\t\n' "$tmp/bench" >"$tmp/bench0.manifest"
rm -f "$tmp/bench.log"
"$suite" --manifest "$tmp/bench0.manifest" --real-machine --list >"$tmp/out15" 2>&1
check "an empty argument field lists nothing and runs nothing" test ! -e "$tmp/bench.log"

# Stopping the runner stops the run in progress.
cat >"$tmp/hang" <<'SCRIPT'
#!/bin/bash
if [ "${1:-}" = --list-subtests ]; then echo one; exit 0; fi
echo $$ >"$(dirname "$0")/hang.pid"
exec sleep 300
SCRIPT
chmod +x "$tmp/hang"
printf 'hang\t%s\n' "$tmp/hang" >"$tmp/hang.manifest"
"$suite" --manifest "$tmp/hang.manifest" --real-machine >"$tmp/out7" 2>&1 &
runner=$!
for _ in $(seq 50); do [ -s "$tmp/hang.pid" ] && break; sleep 0.1; done
kill "$runner"
wait "$runner"
check "the program started" test -s "$tmp/hang.pid"
for _ in $(seq 50); do
  hang_state=$(awk '{print $3}' "/proc/$(cat "$tmp/hang.pid" 2>/dev/null || echo 0)/stat" 2>/dev/null)
  [ -z "$hang_state" ] || [ "$hang_state" = Z ] && break
  sleep 0.1
done
check "stopping the runner stops the program (state ${hang_state:-gone})" test -z "$hang_state" -o "$hang_state" = Z

exit $failed
