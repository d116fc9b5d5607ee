#!/usr/bin/env python3
"""An IPP/2.0 scheduler of the print tests' own, written apart from liblumo.

It answers as real printers and schedulers may, where the stand-in scheduler
lumo-schedd answers only what its configuration lists: its printer "laser"
reports typed defaults (a collection, out-of-band values, defaults that are
not job options), and faults make it close connections at awkward moments,
stall, or answer out of protocol. Its own decoder writes every request it
receives to the log, with each value's tag, collections member by member:

    CONN <n>
    REQ <operation> <resource> <major>.<minor> @<group> <name>:<tag>=<v>,<v> ... -> <outcome>
    DOC bytes=<count> complete|cut

Usage: ipp_peer.py --port-file FILE --log FILE [--fault KIND[:OPERATION]]... [--life SECONDS]

Faults (each fires once, on the first request of OPERATION, unless told):
    close-after:OP     read the whole request, then close without answering
    reset-next         on the first connection, answer the first request, then
                       close with the next request unread (the client sees a reset)
    stall:OP           read the IPP message, then read nothing more and never answer
    silent             accept connections, never read or answer (every connection)
    request-id:OP      answer with the request-id plus one
    version:OP         answer with IPP version 9.9
    continue:OP        answer with "100 Continue" without end

It listens on 127.0.0.1 only and ends by itself after --life seconds.
"""
import argparse
import socket
import struct
import sys
import threading
import time

OPS = {
    0x0002: "Print-Job", 0x0004: "Validate-Job", 0x0005: "Create-Job", 0x0006: "Send-Document",
    0x0008: "Cancel-Job", 0x0009: "Get-Job-Attributes", 0x000A: "Get-Jobs",
    0x000B: "Get-Printer-Attributes", 0x0012: "Purge-Jobs", 0x0038: "Cancel-Jobs",
    0x0039: "Cancel-My-Jobs", 0x4001: "LUMO-Get-Default", 0x4002: "LUMO-Get-Printers",
}
GROUPS = {1: "operation", 2: "job", 4: "printer", 5: "unsupported", 6: "subscription",
          7: "event", 9: "document"}
TAGS = {
    0x10: "unsupported-value", 0x11: "default", 0x12: "unknown", 0x13: "no-value",
    0x15: "not-settable", 0x16: "delete-attribute", 0x17: "admin-define",
    0x21: "integer", 0x22: "boolean", 0x23: "enum", 0x30: "octetString", 0x31: "dateTime",
    0x32: "resolution", 0x33: "rangeOfInteger", 0x34: "collection", 0x35: "textWithLanguage",
    0x36: "nameWithLanguage", 0x37: "endCollection", 0x41: "text", 0x42: "name", 0x44: "keyword",
    0x45: "uri", 0x46: "uriScheme", 0x47: "charset", 0x48: "naturalLanguage",
    0x49: "mimeMediaType", 0x4A: "memberAttrName",
}
BEG, END_COL, MEMBER = 0x34, 0x37, 0x4A


class Short(Exception):
    """More bytes are needed."""


class Bad(Exception):
    """The bytes are not an IPP message."""


# ---------------------------------------------------------------------------
# Decoding (RFC 8010 section 3)

def _take(buf, pos, n):
    if pos + n > len(buf):
        raise Short()
    return buf[pos:pos + n], pos + n


def _field(buf, pos):
    tag = buf[pos] if pos < len(buf) else None
    if tag is None:
        raise Short()
    pos += 1
    if tag <= 0x0F:
        return tag, None, None, pos
    raw, pos = _take(buf, pos, 2)
    name, pos = _take(buf, pos, struct.unpack(">H", raw)[0])
    raw, pos = _take(buf, pos, 2)
    value, pos = _take(buf, pos, struct.unpack(">H", raw)[0])
    return tag, name.decode("utf-8", "backslashreplace"), value, pos


def _value(tag, raw):
    if tag in (0x21, 0x23):
        if len(raw) != 4:
            raise Bad("integer length")
        return str(struct.unpack(">i", raw)[0])
    if tag == 0x22:
        return "true" if raw == b"\x01" else "false" if raw == b"\x00" else "bad-boolean"
    if tag == 0x33:
        lo, hi = struct.unpack(">ii", raw)
        return "%d-%d" % (lo, hi)
    if tag == 0x32:
        x, y, u = struct.unpack(">iib", raw)
        return "%dx%d%s" % (x, y, "dpcm" if u == 4 else "dpi")
    if 0x10 <= tag <= 0x1F:
        return TAGS.get(tag, "0x%02x" % tag)
    if tag in (0x30, 0x31):
        return raw.hex()
    return raw.decode("utf-8", "backslashreplace")


def _collection(buf, pos, depth=0):
    """Members up to the end of the collection: [(name, tag, [values])]."""
    if depth > 10:
        raise Bad("collections nested too deep")
    members = []
    while True:
        tag, name, raw, pos = _field(buf, pos)
        if tag <= 0x0F or name:
            raise Bad("bad collection member")
        if tag == END_COL:
            return members, pos
        if tag == MEMBER:
            members.append([raw.decode("utf-8", "backslashreplace"), None, []])
            continue
        if not members:
            raise Bad("value before member name")
        if tag == BEG:
            value, pos = _collection(buf, pos, depth + 1)
        else:
            value = _value(tag, raw)
        if members[-1][1] is None:
            members[-1][1] = tag
        members[-1][2].append(value)


def decode(buf):
    """(major, minor, op, request_id, [(group, name, tag, [values])], used)."""
    head, pos = _take(buf, 0, 8)
    major, minor, op, rid = struct.unpack(">BBHI", head)
    attrs, group = [], None
    while True:
        tag, name, raw, pos = _field(buf, pos)
        if tag == 0x03:
            return major, minor, op, rid, attrs, pos
        if tag <= 0x0F:
            group = tag
            continue
        if group is None:
            raise Bad("value before group")
        value = _collection(buf, pos) if tag == BEG else (_value(tag, raw), pos)
        value, pos = value
        if name:
            attrs.append((group, name, tag, [value]))
        elif attrs:
            attrs[-1][3].append(value)
        else:
            raise Bad("additional value first")


def show_value(tag, value):
    if tag != BEG:
        return value
    return "{" + " ".join("%s:%s=%s" % (n, TAGS.get(t, "0x%02x" % (t or 0)),
                                         ",".join(show_value(t, v) for v in vals))
                          for n, t, vals in value) + "}"


def describe(major, minor, op, attrs, resource):
    out = ["REQ", OPS.get(op, "0x%04x" % op), resource, "%d.%d" % (major, minor)]
    group = None
    for g, name, tag, values in attrs:
        if g != group:
            group = g
            out.append("@" + GROUPS.get(g, str(g)))
        if name in ("attributes-charset", "attributes-natural-language"):
            continue
        out.append("%s:%s=%s" % (name, TAGS.get(tag, "0x%02x" % tag),
                                 ",".join(show_value(tag, v) for v in values)))
    return " ".join(out)


# ---------------------------------------------------------------------------
# Encoding

def _enc_value(tag, value):
    if tag in (0x21, 0x23):
        return struct.pack(">H", 4) + struct.pack(">i", value)
    if tag == 0x22:
        return struct.pack(">HB", 1, 1 if value else 0)
    if tag == 0x32:
        return struct.pack(">Hiib", 9, value[0], value[1], value[2])
    if 0x10 <= tag <= 0x1F:
        return struct.pack(">H", 0)
    if tag == BEG:
        out = struct.pack(">H", 0)
        for name, mtag, mvalues in value:
            mname = name.encode()
            out += struct.pack(">BH", MEMBER, 0) + struct.pack(">H", len(mname)) + mname
            for v in mvalues:
                out += struct.pack(">BH", mtag, 0) + _enc_value(mtag, v)
        return out + struct.pack(">BHH", END_COL, 0, 0)
    data = value.encode() if isinstance(value, str) else value
    return struct.pack(">H", len(data)) + data


def encode(major, minor, status, rid, attrs):
    out = struct.pack(">BBHI", major, minor, status, rid)
    group = None
    for g, name, tag, values in attrs:
        if g != group:
            out += bytes([g])
            group = g
        for i, v in enumerate(values):
            n = name.encode() if i == 0 else b""
            out += bytes([tag]) + struct.pack(">H", len(n)) + n + _enc_value(tag, v)
    return out + b"\x03"


OP_ATTRS = [(1, "attributes-charset", 0x47, ["utf-8"]),
            (1, "attributes-natural-language", 0x48, ["en"])]

# What a real printer reports, defaults that are not job options included.
PRINTER = [
    (4, "printer-name", 0x42, ["laser"]),
    (4, "printer-uri-supported", 0x45, ["ipp://localhost/printers/laser"]),
    (4, "printer-state", 0x23, [3]),
    (4, "printer-is-accepting-jobs", 0x22, [True]),
    (4, "copies-default", 0x21, [1]),
    (4, "document-format-default", 0x49, ["application/pdf"]),
    (4, "sides-default", 0x44, ["two-sided-long-edge"]),
    (4, "media-col-default", BEG, [[
        ("media-size", BEG, [[("x-dimension", 0x21, [21000]), ("y-dimension", 0x21, [29700])]]),
        ("media-type", 0x44, ["stationery"]),
        ("media-source", 0x44, ["main"])]]),
    (4, "job-account-id-default", 0x13, [None]),
    (4, "orientation-requested-default", 0x12, [None]),
    (4, "job-accounting-user-id-default", 0x42, ["acct-7"]),
    (4, "notify-lease-duration-default", 0x21, [86400]),
    (4, "notify-events-default", 0x44, ["job-completed"]),
    (4, "print-quality-default", 0x23, [4]),
    (4, "printer-resolution-default", 0x32, [(600, 600, 3)]),
]


# ---------------------------------------------------------------------------
# Serving

class Peer:
    def __init__(self, args):
        self.log_fp = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()
        self.faults = {}
        for f in args.fault:
            kind, _, op = f.partition(":")
            self.faults[kind] = op
        self.fired = set()
        self.next_job = 1
        self.conns = 0

    def log(self, line):
        with self.lock:
            self.log_fp.write(line + "\n")

    def fault(self, kind, op):
        """Whether fault KIND fires now for operation OP (once)."""
        with self.lock:
            if kind not in self.faults or kind in self.fired:
                return False
            want = self.faults[kind]
            if want and OPS.get(op) != want:
                return False
            self.fired.add(kind)
            return True

    def serve(self, sock):
        with self.lock:
            self.conns += 1
            n = self.conns
        self.log("CONN %d" % n)
        if "silent" in self.faults:
            time.sleep(3600)
            return
        conn = Conn(sock)
        served = 0
        try:
            while True:
                if served == 1 and n == 1 and self.fault("reset-next", None):
                    conn.wait_readable()
                    time.sleep(0.3)
                    self.log("UNREAD the next request, connection reset")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                    return
                if not self.one_request(conn):
                    return
                served += 1
        except (OSError, Bad, Short):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def one_request(self, conn):
        line = conn.line()
        while line == b"":
            line = conn.line()
        if line is None:
            return False
        parts = line.split()
        resource = parts[1].decode() if len(parts) > 1 else "/"
        headers = {}
        while True:
            h = conn.line()
            if h is None:
                return False
            if not h:
                break
            k, _, v = h.partition(b":")
            headers[k.strip().lower()] = v.strip()
        body = Body(conn, headers)
        data = b""
        while True:
            try:
                major, minor, op, rid, attrs, used = decode(data)
                break
            except Short:
                more = body.read(65536)
                if not more:
                    self.log("REQ truncated " + resource)
                    return False
                data += more
        rest = data[used:]
        text = describe(major, minor, op, attrs, resource)
        if self.fault("stall", op):
            self.log(text + " -> stalled")
            time.sleep(3600)
            return False
        total = len(rest) + body.drain()
        if op in (0x0002, 0x0006):
            self.log("DOC bytes=%d %s" % (total, "complete" if body.complete else "cut"))
        if not body.complete:
            self.log(text + " -> body cut")
            return False
        if self.fault("close-after", op):
            self.log(text + " -> closed without an answer")
            return False
        if self.fault("continue", op):
            self.log(text + " -> 100 Continue without end")
            end = time.time() + 60
            while time.time() < end:
                conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 64)
            return False
        status, out = self.answer(op, attrs)
        if self.fault("request-id", op):
            rid += 1
            text += " (request-id %d)" % rid
        if self.fault("version", op):
            major, minor = 9, 9
            text += " (version 9.9)"
        self.log(text + " -> 0x%04x" % status)
        payload = encode(major, minor, status, rid, out)
        conn.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(payload) + payload)
        return True

    def answer(self, op, attrs):
        if op in (0x000B, 0x4001, 0x4002):
            return 0, OP_ATTRS + PRINTER
        if op in (0x0002, 0x0005):
            with self.lock:
                job = self.next_job
                self.next_job += 1
            return 0, OP_ATTRS + [(2, "job-id", 0x21, [job]),
                                  (2, "job-uri", 0x45, ["ipp://localhost/jobs/%d" % job]),
                                  (2, "job-state", 0x23, [3])]
        return 0, list(OP_ATTRS)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        more = self.sock.recv(65536)
        if not more:
            return False
        self.buf += more
        return True

    def wait_readable(self):
        import select
        select.select([self.sock], [], [], 30)

    def line(self):
        while b"\n" not in self.buf:
            if len(self.buf) > 65536 or not self.fill():
                return None
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r")

    def read(self, n):
        if not self.buf and not self.fill():
            return b""
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


class Body:
    """The request body, de-chunked."""

    def __init__(self, conn, headers):
        self.conn = conn
        self.chunked = headers.get(b"transfer-encoding", b"").lower() == b"chunked"
        self.left = 0 if self.chunked else int(headers.get(b"content-length", b"0"))
        self.complete = not self.chunked and self.left == 0
        self.ended = self.complete

    def read(self, n):
        if self.ended:
            return b""
        if self.chunked and self.left == 0:
            size = self.conn.line()
            if size == b"":
                size = self.conn.line()
            if size is None:
                self.ended = True
                return b""
            self.left = int(size.split(b";")[0] or b"0", 16)
            if self.left == 0:
                while True:
                    t = self.conn.line()
                    if t is None:
                        self.ended = True
                        return b""
                    if not t:
                        break
                self.ended = self.complete = True
                return b""
        data = self.conn.read(min(n, self.left))
        if not data:
            self.ended = True
            return b""
        self.left -= len(data)
        if not self.chunked and self.left == 0:
            self.ended = self.complete = True
        return data

    def drain(self):
        total = 0
        while True:
            data = self.read(65536)
            if not data:
                return total
            total += len(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--life", type=float, default=120)
    args = ap.parse_args()
    peer = Peer(args)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % srv.getsockname()[1])
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    srv.settimeout(0.5)
    end = time.time() + args.life
    while time.time() < end:
        try:
            sock, _ = srv.accept()
        except socket.timeout:
            continue
        sock.settimeout(None)
        threading.Thread(target=peer.serve, args=(sock,), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
