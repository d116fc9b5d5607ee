#!/bin/bash
# Stand-in for the SAMBA export helper: records its arguments, the password
# line on its standard input, its environment's password variables, the PPD
# it was given and its parent's command line. Exits with the status in
# $FAKE_DIR/rc.<printer> (default 0).
printer= ppd=
args=("$@")
while [ $# -gt 1 ]; do
  case $1 in
    --printer) printer=$2 ;;
    --ppd) ppd=$2 ;;
  esac
  shift 2
done
IFS= read -r pw
{
  printf 'ARGS'; printf ' [%s]' "${args[@]}"; echo
  echo "STDIN [$pw]"
  if [ -f "$ppd" ]; then
    echo "PPD mode=$(stat -c %a "$ppd") owner=$(stat -c %u "$ppd") crlf=$(grep -c $'\r$' "$ppd") lines=$(wc -l < "$ppd")"
  else
    echo "PPD missing"
  fi
  # Variables that hold the test's own directory are left out: its random
  # name may happen to contain a short password.
  echo "ENV $(env | grep -v -F -e "$FAKE_DIR" | grep -c -F -e "$pw" -e PASSWD)"
  echo "PARENT $(tr '\0' ' ' < /proc/$PPID/cmdline)"
} >> "$FAKE_DIR/tool.log"
echo "exporting $printer"
rc=0
[ -f "$FAKE_DIR/rc.$printer" ] && rc=$(cat "$FAKE_DIR/rc.$printer")
[ "$rc" != 0 ] && echo "export of $printer failed ($rc)"
exit "$rc"
