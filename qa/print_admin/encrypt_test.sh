#!/bin/bash
# -E on every administration command: the requests go over TLS to a
# scheduler whose certificate a test CA signed; against a plain scheduler
# nothing is sent in the clear.
. "$(dirname "$0")/admin_lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)

cd "$T"
EC='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $EC -keyout ca.key -out ca.pem -days 2 -subj /CN=lumo-admin-test-ca 2>/dev/null
openssl req $EC -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') 2>/dev/null
cd - > /dev/null
printf '*PPD-Adobe: "4.3"\n' > "$T/x.ppd"
mkdir -p "$T/tmp"
export FAKE_DIR=$T LUMO_SMB_TOOL=$HERE/fake_export_tool.sh TMPDIR=$T/tmp

CONF="printer laser ppd=$T/x.ppd
printer inkjet
job laser id=42 user=alice
driver ppd-name=a.ppd ppd-natural-language=en ppd-make-and-model=A
setting MaxJobs=5"
U='requesting-user-name:name=tester'
OK='-> successful-ok'

# e NAME PROGRAM TLS-RC TLS-REQUEST args...: over TLS, then against a plain
# scheduler (failure, only a connection in the log).
e() {
  local name=$1 prog=$2 rc=$3 want=$4
  shift 4
  start_sched "$CONF" --tls-cert "$T/srv.pem" --tls-key "$T/srv.key"
  LUMO_CA_FILE=$T/ca.pem run_case "$name over TLS" "$prog" "$rc" "" "$want" "$@"
  start_sched "$CONF"
  CASES=$((CASES + 1))
  setsid -w "$prog" "$@" < /dev/null > "$T/out" 2> "$T/err"
  expect "$name, plain scheduler: status" 1 $?
  expect "$name, plain scheduler: nothing in the clear" "" "$(reqs)"
  grep -q '^CONN' "$T/log" || fail "$name, plain scheduler: it did not connect"
}

e "print_devlist -E" "$DEVLIST" 0 "REQ LUMO-Get-PPDs / 2.0 @operation $OK" -E -m
e "print_move -E" "$MOVE" 0 \
  "REQ LUMO-Move-Job /jobs 2.0 @operation job-uri:uri=ipp://localhost/jobs/42 $U @job job-printer-uri:uri=ipp://localhost/printers/inkjet $OK" \
  -E 42 inkjet
e "queue_toggle -E" "$COMMANDS_BINDIR/reject" 0 \
  "REQ LUMO-Reject-Jobs /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/laser $U $OK" -E laser
e "server_settings -E" "$SETTINGS" 0 "REQ LUMO-Get-Server-Settings /admin/ 2.0 @operation $U $OK" -E
e "print_smb_export -E" "$SMBEXPORT" 0 \
  "REQ LUMO-Get-PPD / 2.0 @operation printer-uri:uri=ipp://localhost/printers/laser $U $OK" -E -U bob%pw laser
expect "print_smb_export -E: temporary PPDs removed" "" "$(ls -A "$TMPDIR")"

# print_control has no -E; the library's setting does it.
start_sched "$CONF" --tls-cert "$T/srv.pem" --tls-key "$T/srv.key"
export ALL_REQS=1
LUMO_CA_FILE=$T/ca.pem LUMO_ENCRYPTION=required run_case "print_control over TLS" "$CONTROL" 0 "" \
  "REQ LUMO-Get-Printers / 2.0 @operation requested-attributes:keyword=device-uri,printer-is-accepting-jobs,printer-name,printer-state,queued-job-count $OK" \
  status laser
expect_out "print_control over TLS" "laser:
	printer is on device '/dev/null' speed -1
	queuing is enabled
	printing is enabled
	1 entries
	daemon present"

finish
