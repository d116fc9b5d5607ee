#!/bin/bash
# Stand-in for smbclient and rpcclient: records its name, its arguments one
# per line, the password it reads from the descriptor PASSWD_FD names, and
# whether PASSWD or PASSWD_FILE were set. Exits with the status in
# $FAKE_DIR/rc.<name> (default 0).
name=$(basename "$0")
pw='(none)'
if [ -n "${PASSWD_FD:-}" ]; then
  IFS= read -r pw <&"$PASSWD_FD" || pw="(unreadable)"
fi
{
  echo "RUN $name"
  printf 'ARG [%s]\n' "$@"
  echo "PASSWORD [$pw]"
  echo "ENV PASSWD=${PASSWD-unset} PASSWD_FILE=${PASSWD_FILE-unset}"
} >> "$FAKE_DIR/smb.log"
rc=0
[ -f "$FAKE_DIR/rc.$name" ] && rc=$(cat "$FAKE_DIR/rc.$name")
[ "$rc" != 0 ] && echo "$name: NT_STATUS_LOGON_FAILURE"
exit "$rc"
