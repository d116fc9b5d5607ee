#!/bin/bash
# The stand-in scheduler at the protocol level: raw IPP requests over one
# keep-alive connection, chunked bodies, bad messages; and the library over a
# Unix socket and with LUMO_DEST.
. "$(dirname "$0")/lib.sh"

start_sched 'printer laser
job laser id=5 user=alice' -s "$T/sock"

python3 - "$PORT" > "$T/out" <<'PY'
import socket, struct, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")

def attr(tag, name, value):
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value

CL = attr(0x47, b"attributes-charset", b"utf-8") + attr(0x48, b"attributes-natural-language", b"en")

def msg(op, body, ver=b"\x02\x00", rid=1):
    return ver + struct.pack(">HI", op, rid) + body + b"\x03"

def post(data, chunked=False, path="/"):
    head = "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n" % path
    if chunked:
        mid = len(data) // 2
        body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (data[:mid], data[mid:])) + b"0\r\n\r\n"
        s.sendall(head.encode() + b"Transfer-Encoding: chunked\r\n\r\n" + body)
    else:
        s.sendall(head.encode() + b"Content-Length: %d\r\n\r\n" % len(data) + data)
    status = f.readline().split()[1].decode()
    length = 0
    while True:
        line = f.readline().strip()
        if not line:
            break
        k, v = line.split(b":", 1)
        if k.lower() == b"content-length":
            length = int(v)
    body = f.read(length)
    if status != "200" or len(body) < 8:
        return "HTTP " + status
    ver, st, rid = struct.unpack(">HHI", body[:8])
    return "%04x id=%d" % (st, rid)

op = b"\x01" + CL
print("unknown operation", post(msg(0x7777, op, rid=11)))
print("version 3.0", post(msg(0x000B, op, ver=b"\x03\x00", rid=12)))
print("no charset first", post(msg(0x000A, b"\x01" + attr(0x48, b"attributes-natural-language", b"en"), rid=13)))
uri = attr(0x45, b"job-uri", b"ipp://elsewhere:99/jobs/5") + attr(0x42, b"requesting-user-name", b"bob")
print("chunked cancel, host ignored", post(msg(0x0008, op + uri, rid=14), chunked=True))
print("cancel again", post(msg(0x0008, op + uri, rid=15)))
print("unknown path", post(msg(0x000A, op), path="/nowhere"))
PY
expect "raw requests" "unknown operation 0501 id=11
version 3.0 0503 id=12
no charset first 0400 id=13
chunked cancel, host ignored 0000 id=14
cancel again 0404 id=15
unknown path HTTP 404" "$(cat "$T/out")"

python3 - "$PORT" > "$T/out" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST / HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: 5\r\n\r\n\x02\x00\x00\x08\x00")
print(s.recv(4096).split(b"\r\n")[0].decode())
PY
expect "truncated message" "HTTP/1.1 200 OK" "$(cat "$T/out")"
grep -q '^REQ malformed /' "$T/log" || fail "truncated message not logged as malformed"

# The commands over the Unix socket, and the default from LUMO_DEST.
start_sched 'printer laser
printer inkjet
job inkjet id=7' -s "$T/sock"
LUMO_SERVER=$T/sock run_case "cancel over a Unix socket" "$CANCEL" 0 "" \
  "REQ Cancel-Job /jobs/ 2.0 @operation job-uri:uri=ipp://localhost/jobs/7 requesting-user-name:name=tester -> successful-ok" 7
start_sched 'printer laser
printer inkjet
default laser
job inkjet id=7'
ALL_REQS=1 LUMO_DEST=inkjet run_case "LUMO_DEST names the default" "$REMOVE" 0 "" \
  "REQ Get-Printer-Attributes / 2.0 @operation printer-uri:uri=ipp://localhost/printers/inkjet requesting-user-name:name=tester -> successful-ok
REQ Cancel-Job /jobs/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/inkjet job-id:integer=0 requesting-user-name:name=tester -> successful-ok"
finish
