# Helpers of the telemetry test scripts (sourced).
#
# A script that needs the programs' fixed paths calls enter_namespace first:
# it re-runs the script inside a private mount namespace (with "userns", also
# inside a user namespace, where the kernel refuses to mount the real pstore)
# and reports a skip (77) when no namespace can be made. Inside, the script
# mounts tmpfs or bind mounts over the fixed paths; nothing reaches the host.

set -u

failures=0
checks=0

enter_namespace() {
	if [ -n "${TM_IN_NAMESPACE:-}" ]; then
		mount --make-rprivate / || { echo "SKIP: cannot make the mounts private"; exit 77; }
		return 0
	fi
	local flags=(-m)
	if [ "${1:-}" = userns ]; then
		flags=(-U -r -m)
	fi
	if ! unshare "${flags[@]}" true 2>/dev/null; then
		echo "SKIP: cannot create a private mount namespace (unshare ${flags[*]})"
		exit 77
	fi
	TM_IN_NAMESPACE=1 exec unshare "${flags[@]}" bash "$0" "$@"
}

# A private work directory, removed at exit.
make_workdir() {
	WORK=$(mktemp -d "${TMPDIR:-/tmp}/telemetry-test.XXXXXX")
	trap 'rm -rf "$WORK"' EXIT
}

pass() { checks=$((checks + 1)); }

fail() {
	checks=$((checks + 1))
	failures=$((failures + 1))
	echo "FAIL: $*"
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
	if [ "$2" == "$3" ]; then
		pass
	else
		fail "$1"
		echo "  expected: $(printf '%q' "$2")"
		echo "  actual:   $(printf '%q' "$3")"
	fi
}

# expect_file_eq NAME EXPECTED_FILE ACTUAL_FILE (byte for byte)
expect_file_eq() {
	if cmp -s "$2" "$3"; then
		pass
	else
		fail "$1: $3 differs from $2"
		cmp "$2" "$3" 2>&1 | head -3 | sed 's/^/  /'
	fi
}

# expect_contains NAME NEEDLE HAYSTACK
expect_contains() {
	case "$3" in
	*"$2"*) pass ;;
	*) fail "$1: $(printf '%q' "$2") not in $(printf '%q' "$3")" ;;
	esac
}

# run_prog OUT_PREFIX PROGRAM ARGS...: runs with stdin from nowhere, leaves
# stdout in $OUT_PREFIX.out, stderr in $OUT_PREFIX.err, status in $rc.
run_prog() {
	local prefix=$1
	shift
	"$@" >"$prefix.out" 2>"$prefix.err" </dev/null
	rc=$?
}

# write_config FILE JOURNAL_DIR [EXTRA LINES...]
write_config() {
	local file=$1 dir=$2
	shift 2
	{
		echo "# telemetry test configuration"
		echo "journal_dir=$dir"
		echo "record_retention_enabled=true"
		for line in "$@"; do
			echo "$line"
		done
	} >"$file"
}

# Number of lines of a journal, 0 when it does not exist.
journal_lines() {
	if [ -f "$1" ]; then
		wc -l <"$1" | tr -d ' '
	else
		echo 0
	fi
}

# The payload of a stored record: the record file less its 15 header lines.
record_payload() {
	tail -n +16 "$1"
}

# Record id of the last journal line.
last_record_id() {
	tail -n 1 "$1" | cut -d $'\x1e' -f 1
}

finish() {
	echo "$((checks - failures)) passed, $failures failed"
	[ "$failures" -eq 0 ]
	exit $?
}
