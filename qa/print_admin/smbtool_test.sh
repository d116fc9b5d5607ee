#!/bin/bash
# lumo-smb-export (the helper behind lumoAdminExportSamba) with stand-in
# smbclient and rpcclient: the commands they get, the password on a pipe
# only, refused names, failures; and the whole chain from print_smb_export.
. "$(dirname "$0")/admin_lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
export FAKE_DIR=$T
mkdir -p "$T/bin" "$T/drivers" "$T/tmp"
ln -s "$HERE/fake_smb_client.sh" "$T/bin/smbclient"
ln -s "$HERE/fake_smb_client.sh" "$T/bin/rpcclient"
for f in pscript5.dll ps5ui.dll pscript.hlp pscript.ntf; do echo "$f" > "$T/drivers/$f"; done
printf '*PPD-Adobe: "4.3"\r\n' > "$T/x.ppd"
export LUMO_SMB_DRIVERS=$T/drivers LUMO_SMBCLIENT=$T/bin/smbclient LUMO_RPCCLIENT=$T/bin/rpcclient
unset PASSWD PASSWD_FILE PASSWD_FD
export PASSWD=leaked-from-caller   # never handed on

D=$T/drivers
# One recorded tool run: NAME PASSWORD ARG...
run() {
  local name=$1 pw=$2
  shift 2
  echo "RUN $name"
  printf 'ARG [%s]\n' "$@"
  echo "PASSWORD [$pw]"
  echo "ENV PASSWD=unset PASSWD_FILE=unset"
}
runs() { # SERVER USER PRINTER PASSWORD PPD: the three tool runs of a success
  local copy="mkdir W32X86; put \"$5\" \"W32X86/$3.ppd\""
  for f in pscript5.dll ps5ui.dll pscript.hlp pscript.ntf; do copy+="; put \"$D/$f\" \"W32X86/$f\""; done
  run smbclient "$4" "//$1/print\$" -U "$2" -c "$copy"
  run rpcclient "$4" "$1" -U "$2" -c \
    "adddriver \"Windows NT x86\" \"$3:pscript5.dll:$3.ppd:ps5ui.dll:pscript.hlp:NULL:RAW:pscript5.dll,$3.ppd,ps5ui.dll,pscript.hlp,pscript.ntf\""
  run rpcclient "$4" "$1" -U "$2" -c "setdriver $3 $3"
}

# c NAME RC STDERR LOG PASSWORD args...
c() {
  rm -f "$T/smb.log" "$T"/rc.*
  for f in $RC_FILES; do echo "${f#*=}" > "$T/rc.${f%%=*}"; done
  CASES=$((CASES + 1))
  printf '%s\n' "$5" | "$SMBTOOL" "${@:6}" > "$T/out" 2> "$T/err"
  expect "$1: exit status" "$2" $?
  expect "$1: messages" "$3" "$(cat "$T/out" "$T/err")"
  expect "$1: tool runs" "$4" "$(cat "$T/smb.log" 2>/dev/null)"
}
A() { echo --server "$1" --user "$2" --printer "$3" --ppd "$T/x.ppd"; }

RC_FILES=
c "export" 0 "" "$(runs smb1 bob laser 's3cret pw' "$T/x.ppd")" 's3cret pw' $(A smb1 bob laser)
c "DOMAIN\\user" 0 "" "$(runs smb1 'OFFICE\bob' laser pw "$T/x.ppd")" pw --server smb1 --user 'OFFICE\bob' --printer laser --ppd "$T/x.ppd"
c "empty password still goes on the pipe" 0 "" "$(runs smb1 bob laser '' "$T/x.ppd")" '' $(A smb1 bob laser)
# Names that the tools' command languages would read as more than a name.
for p in 'a;b' 'a"b' "a'b" 'a b' 'a:b' 'a,b' '-x' 'a\b' $'a\nb' 'a$(id)'; do
  c "printer name $(printf %q "$p") refused" 1 "The printer name \"$p\" cannot be exported to SAMBA." "" pw \
    --server smb1 --user bob --printer "$p" --ppd "$T/x.ppd"
done
for s in '-oproxy' 'a b' 'a/b'; do
  c "server $(printf %q "$s") refused" 1 "Bad SAMBA server name \"$s\"." "" pw --server "$s" --user bob --printer laser --ppd "$T/x.ppd"
done
c "a % in the user refused" 1 'Bad SAMBA user name "bob%x".' "" pw $(A smb1 bob%x laser)
c "user starting with -" 1 'Bad SAMBA user name "-N".' "" pw $(A smb1 -N laser)
mv "$T/drivers/pscript.ntf" "$T/pscript.ntf"
c "missing driver file: not found" 2 "Unable to find Windows driver file \"$T/drivers/pscript.ntf\"." "" pw $(A smb1 bob laser)
mv "$T/pscript.ntf" "$T/drivers/pscript.ntf"
c "missing PPD: not found" 2 "Unable to find the PPD file \"$T/none.ppd\"." "" pw --server smb1 --user bob --printer laser --ppd "$T/none.ppd"
c "bad arguments" 1 'Usage: lumo-smb-export --server S --user U --printer P --ppd FILE (bad argument "--share")' "" pw --share x
c "missing arguments" 1 'Usage: lumo-smb-export --server S --user U --printer P --ppd FILE' "" pw --server smb1
RC_FILES="smbclient=1"
c "copy fails: nothing registered" 1 'smbclient: NT_STATUS_LOGON_FAILURE
Unable to copy the Windows driver files for "laser".' "$(runs smb1 bob laser pw "$T/x.ppd" | sed -n 1,8p)" pw $(A smb1 bob laser)
RC_FILES="rpcclient=1"
c "driver registration fails" 1 'rpcclient: NT_STATUS_LOGON_FAILURE
Unable to install the Windows driver for "laser".' "$(runs smb1 bob laser pw "$T/x.ppd" | sed -n 1,16p)" pw $(A smb1 bob laser)
RC_FILES=
# The tools by their plain names, from PATH.
PATH=$T/bin:$PATH LUMO_SMBCLIENT= LUMO_RPCCLIENT= c "tools from PATH" 0 "" \
  "$(runs smb1 bob laser pw "$T/x.ppd")" pw $(A smb1 bob laser)

# The whole chain: print_smb_export -> liblumo -> lumo-smb-export -> tools.
printf '*PPD-Adobe: "4.3"\n*ModelName: "Acme"\n' > "$T/acme.ppd"
export LUMO_SMB_TOOL=$SMBTOOL TMPDIR=$T/tmp
start_sched "printer laser ppd=$T/acme.ppd
printer inkjet ppd=$T/acme.ppd"
rm -f "$T/smb.log"
CASES=$((CASES + 1))
setsid -w "$SMBEXPORT" -H smb1 -U 'bob%s3cret' laser inkjet < /dev/null > "$T/out" 2> "$T/err"
expect "chain: exit status" 0 $?
expect "chain: messages" "" "$(cat "$T/out" "$T/err")"
expect "chain: tool runs" "$(runs smb1 bob laser s3cret PPD)
$(runs smb1 bob inkjet s3cret PPD)" "$(sed -e "s|$TMPDIR/lumo-ppd-[A-Za-z0-9]*|PPD|" "$T/smb.log")"
expect "chain: temporary PPDs removed" "" "$(ls -A "$TMPDIR")"
# Missing driver files are "not found": one attempt, and -v shows why.
mv "$T/drivers/ps5ui.dll" "$T/ps5ui.dll"
rm -f "$T/smb.log"
CASES=$((CASES + 1))
setsid -w "$SMBEXPORT" -v -H smb1 -U 'bob%s3cret' laser < /dev/null > "$T/out" 2> "$T/err"
expect "chain, no driver: exit status" 1 $?
expect "chain, no driver: messages" "Unable to find Windows driver file \"$T/drivers/ps5ui.dll\"." "$(cat "$T/out" "$T/err")"
expect "chain, no driver: nothing run" "" "$(cat "$T/smb.log" 2>/dev/null)"
expect "chain, no driver: temporary PPD removed" "" "$(ls -A "$TMPDIR")"

finish
