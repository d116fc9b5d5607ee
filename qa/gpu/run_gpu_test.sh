#!/bin/bash
# Runs one GPU program on the device model (or without any device) and
# checks its exit status, its output and the model's report.
#
#   run_gpu_test.sh (--model DRM_MODEL | --no-model) [--machine M] [--fault F]...
#                   [--status N] [--expect REGEX]... [--reject REGEX]...
#                   [--stdout TEXT] [--report-key KEY=VALUE]... [--env NAME=VALUE]...
#                   [--root] -- PROGRAM [ARGS...]
#
# --expect/--reject match lines of standard output and error together
# (extended regular expressions); --stdout compares standard output exactly
# (\n stands for a line end). Exit status 0 when every check holds, 1 when
# one fails, 77 when the run cannot be arranged here (with --root: when not
# run as root, for programs that need root's rights).
set -u

model=
no_model=0
machine=
faults=()
want_status=0
expects=()
rejects=()
want_stdout=
have_stdout=0
report_keys=()

while [ $# -gt 0 ]; do
  case "$1" in
    --model) model=$2; shift 2 ;;
    --no-model) no_model=1; shift ;;
    --machine) machine=$2; shift 2 ;;
    --fault) faults+=("$2"); shift 2 ;;
    --status) want_status=$2; shift 2 ;;
    --expect) expects+=("$2"); shift 2 ;;
    --reject) rejects+=("$2"); shift 2 ;;
    --stdout) want_stdout=$2; have_stdout=1; shift 2 ;;
    --report-key) report_keys+=("$2"); shift 2 ;;
    --env) export "${2?}"; shift 2 ;;
    --root) [ "$(id -u)" = 0 ] || { echo "run_gpu_test: needs root"; exit 77; }; shift ;;
    --) shift; break ;;
    *) echo "run_gpu_test: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "run_gpu_test: no program given" >&2
  exit 2
fi
if [ "$no_model" -eq 0 ] && [ -z "$model" ]; then
  echo "run_gpu_test: --model or --no-model is required" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/gpu-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

if [ "$no_model" -eq 1 ]; then
  if [ -e /dev/dri ]; then
    # Hide the machine's devices: an empty /dev/dri in a private mount namespace.
    if ! unshare -m --propagation private true 2>/dev/null; then
      echo "run_gpu_test: this machine has /dev/dri and no private mount namespace to hide it" >&2
      exit 77
    fi
    unshare -m --propagation private bash -c 'mount -t tmpfs none /dev/dri && exec "$@"' run "$@" \
      >"$tmp/stdout" 2>"$tmp/stderr"
  else
    "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  fi
  status=$?
else
  args=(run)
  [ -n "$machine" ] && args+=(--machine "$machine")
  for f in "${faults[@]}"; do args+=(--fault "$f"); done
  args+=(--report "$tmp/report" --)
  "$model" "${args[@]}" "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  status=$?
fi
cat "$tmp/stdout" "$tmp/stderr" >"$tmp/output"

failed=0
complain() {
  echo "CHECK FAILED: $*"
  failed=1
}

[ "$status" -eq "$want_status" ] || complain "exit status $status, expected $want_status"
for re in "${expects[@]}"; do
  grep -Eq -- "$re" "$tmp/output" || complain "no output line matches: $re"
done
for re in "${rejects[@]}"; do
  if grep -Eq -- "$re" "$tmp/output"; then complain "an output line matches: $re"; fi
done
if [ "$have_stdout" -eq 1 ]; then
  printf '%b' "$want_stdout" >"$tmp/want_stdout"
  cmp -s "$tmp/want_stdout" "$tmp/stdout" || complain "standard output differs from: $want_stdout"
fi
for kv in "${report_keys[@]}"; do
  if [ ! -f "$tmp/report" ]; then
    complain "the model wrote no report"
    break
  fi
  grep -qxF -- "$kv" "$tmp/report" || complain "report lacks the line: $kv"
done

if [ "$failed" -ne 0 ]; then
  echo "---- command: $*"
  echo "---- standard output:"; cat "$tmp/stdout"
  echo "---- standard error:"; cat "$tmp/stderr"
  if [ -f "$tmp/report" ]; then echo "---- model report:"; cat "$tmp/report"; fi
  exit 1
fi
echo "ok: $* (exit status $status)"
exit 0
