#!/bin/bash
# Runs a decoder program over every saved input in a folder; fails when one
# of them kills the program (signal, sanitizer abort) instead of a clean exit.
# usage: run_regressions.sh FOLDER PROGRAM [ARG ...]   (the input path is appended)
set -u
dir=$1
shift
failed=0
count=0
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
for input in "$dir"/*; do
  [ -f "$input" ] || continue
  count=$((count + 1))
  "$@" "$input" >/dev/null 2>"$log"
  status=$?
  if [ "$status" -ge 128 ] || grep -q 'Sanitizer' "$log"; then
    echo "FAIL: $* $input: status $status" >&2
    cat "$log" >&2
    failed=1
  fi
done
echo "$count inputs"
[ "$count" -gt 0 ] || { echo "no inputs in $dir" >&2; exit 1; }
exit $failed
