# Helpers of the print administration tests, on top of the print family's
# scheduler helpers (a private scheduler per case, its request log).
. "$(dirname "${BASH_SOURCE[0]}")/../print/lib.sh"

# Standard output of the last run_case.
expect_out() {
  expect "$1: standard output" "$2" "$(cat "$T/out")"
}

# The log lines of one kind (JOB, PRINTER, SETTING, ...).
log_lines() {
  grep "^$1 " "$T/log"
}
