#!/bin/bash
# Encryption required: TLS to the scheduler with its certificate checked
# against the trusted CAs (LUMO_CA_FILE).
. "$(dirname "$0")/lib.sh"

cd "$T"
EC='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $EC -keyout ca.key -out ca.pem -days 2 -subj /CN=lumo-test-ca 2>/dev/null
cert() {  # cert NAME SAN
  openssl req $EC -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile <(printf 'subjectAltName=%s\n' "$2") 2>/dev/null
}
cert good 'DNS:localhost,IP:127.0.0.1'
cert wrong 'DNS:other.example'
cd - > /dev/null

CONF='printer inkjet
job inkjet id=42'
J='REQ Cancel-Job /jobs/ 2.0 @operation job-uri:uri=ipp://localhost/jobs/42 requesting-user-name:name=tester -> successful-ok'

start_sched "$CONF" --tls-cert "$T/good.pem" --tls-key "$T/good.key"
LUMO_CA_FILE=$T/ca.pem run_case "trusted certificate" "$CANCEL" 0 "" "$J" -E 42
start_sched "$CONF" --tls-cert "$T/good.pem" --tls-key "$T/good.key"
LUMO_CA_FILE=$T/ca.pem LUMO_SERVER=localhost:$PORT run_case "host name in the certificate" "$CANCEL" 0 "" "$J" -E 42
: > "$T/log"
LUMO_ENCRYPTION=required run_case "untrusted certificate" "$CANCEL" 1 "cancel: Unable to connect to server." "" 42
start_sched "$CONF" --tls-cert "$T/wrong.pem" --tls-key "$T/wrong.key"
LUMO_CA_FILE=$T/ca.pem run_case "certificate for another host" "$CANCEL" 1 "cancel: Unable to connect to server." "" -E 42
grep -q 'TLS handshake failed' "$T/log" || fail "the scheduler saw no failed handshake"

# A streamed document over TLS.
start_sched "$CONF" --tls-cert "$T/good.pem" --tls-key "$T/good.key"
head -c 1000000 /dev/urandom > "$T/stdin"
LUMO_CA_FILE=$T/ca.pem "$SUBMIT" -E -P inkjet < "$T/stdin"
expect "document over TLS: status" 0 $?
expect "document over TLS" "DOC job=43 n=1 bytes=1000000 crc32=$(python3 -c 'import sys,zlib;print("%08x"%zlib.crc32(open(sys.argv[1],"rb").read()))' "$T/stdin") format=application/octet-stream" \
  "$(grep '^DOC' "$T/log")"
finish
