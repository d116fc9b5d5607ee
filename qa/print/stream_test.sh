#!/bin/bash
# print_submit streams a large standard input to the scheduler in constant
# memory, and every byte arrives.
. "$(dirname "$0")/lib.sh"

SIZE=$((300 * 1024 * 1024))
start_sched 'printer inkjet'
yes 0123456789abcdef | head -c "$SIZE" |
  /usr/bin/time -f %M -o "$T/rss" "$SUBMIT" -P inkjet 2> "$T/err"
expect "status" 0 "${PIPESTATUS[2]}"
expect "standard error" "" "$(cat "$T/err")"
WANT_CRC=$(python3 - "$SIZE" <<'PY'
import sys, zlib
size = int(sys.argv[1]); block = b"0123456789abcdef\n" * 65536; crc = 0
while size > 0:
    chunk = block[:size]; crc = zlib.crc32(chunk, crc); size -= len(chunk)
print("%08x" % crc)
PY
)
expect "document" "DOC job=1 n=1 bytes=$SIZE crc32=$WANT_CRC format=application/octet-stream" "$(grep '^DOC' "$T/log")"
RSS_KB=$(tail -1 "$T/rss")
echo "print_submit peak memory for $((SIZE >> 20)) MiB: $RSS_KB KiB"
if ldd "$SUBMIT" | grep -q libasan; then
  echo "built with AddressSanitizer: its quarantine keeps freed memory, peak not judged"
else
  [ "$RSS_KB" -lt 40000 ] || fail "peak memory $RSS_KB KiB is not constant"
fi
finish
