# The indexing benchmark on a small file: it runs and indexes every message.
. "$(dirname "$0")/lib.sh"
"$BENCH/dlt_index_bench" -s 8 -r 1 "$T/bench.dlt" >"$T/out" 2>&1
expect_eq "benchmark status" 0 "$?"
grep -q '^index all: .* ratio to cat' "$T/out" || fail "no ratio line: $(cat "$T/out")"
grep -q '^index filtered: .* pass)' "$T/out" || fail "no filter line: $(cat "$T/out")"
[ -e "$T/bench.dlt" ] && fail "benchmark left its file behind"
finish
