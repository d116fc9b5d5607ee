# log_udp_relay end to end, inside a private network namespace with only
# loopback: datagrams in, storage records in the sink.
if [ -z "${LOGTRACE_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot create a network namespace" >&2
    exit 77
  fi
  exec unshare -n env LOGTRACE_NETNS=1 bash "$0" "$@"
fi
. "$(dirname "$0")/lib.sh"
RELAY=$BIN/log_udp_relay
SEND=$HELP/logtrace_udp_send
ip link set lo up || { echo "SKIP: no loopback in the namespace" >&2; exit 77; }
export DLT_SINK_FILE=$T/sink.dlt

expect_status "-h" 0 "$RELAY" -p 5 -h
expect_eq "usage shows the port set so far" "-p           - Set receive port number for UDP messages (default: 5) " \
  "$(grep '^-p ' "$T/out")"
expect_status "unknown option" 3 "$RELAY" -x
grep -qx "Unknown option 'x'" "$T/err" || fail "unknown option text: $(cat "$T/err")"
expect_status "missing argument" 3 "$RELAY" -p
grep -qx "Unknown option 'p'" "$T/err" || fail "missing argument text: $(cat "$T/err")"
expect_status "port out of range" 3 "$RELAY" -p 70000
expect_status "port not a number" 3 "$RELAY" -p 12ab

relay_pid=
start_relay() {
  "$RELAY" "$@" >"$T/relay.out" 2>"$T/relay.err" &
  relay_pid=$!
  for _ in $(seq 100); do
    ss -Hluna 2>/dev/null | grep -q ":${PORT} " && return 0
    sleep 0.05
  done
  fail "relay did not bind port $PORT"
}
stop_relay() {
  kill "$relay_pid" 2>/dev/null
  wait "$relay_pid" 2>/dev/null
}
PORT=47111
start_relay
printf 'hello' >"$T/d1"
head -c 1024 /dev/zero | tr '\0' 'b' >"$T/d1024"
head -c 1500 /dev/zero | tr '\0' 'c' >"$T/d1500"
printf 'ab\0cd' >"$T/dzero"
: >"$T/dempty"
for d in d1 dempty d1024 d1500 dzero; do
  "$SEND" ::1 $PORT "$T/$d" || fail "send $d"
done
"$SEND" 127.0.0.1 $PORT "$T/d1" || fail "send over IPv4"
wait_messages 5 || fail "relay logged $(count "$DLT_SINK_FILE") messages, expected 5"
stop_relay
expect_eq "datagram texts" "hello 1024 1024 ab hello" \
  "$(payloads "$DLT_SINK_FILE" | awk '{ if (length($0) > 10) print length($0); else print $0 }' | paste -sd' ' -)"
expect_eq "1500-byte datagram cut to 1024" "$(head -c 1024 "$T/d1500")" "$(payloads "$DLT_SINK_FILE" | sed -n 3p)"
expect_eq "default ids" "UDPA UDPC info" "$(ids "$DLT_SINK_FILE" | sort -u)"

# Levels against the context's level; a port chosen with -p.
PORT=40000
while read -r setting level want; do
  rm -f "$DLT_SINK_FILE"
  DLT_LOG_LEVEL=$setting start_relay -p $PORT -v "$level" -a UAPP -c UCTX
  "$SEND" 127.0.0.1 $PORT "$T/d1"
  "$SEND" ::1 $PORT "$T/d1"
  [ "$want" = 0 ] && sleep 0.3 || wait_messages "$want"
  stop_relay
  expect_eq "context $setting, -v $level" "$want" "$(count "$DLT_SINK_FILE" 2>/dev/null || echo 0)"
done <<'CASES'
4 DEBUG 0
1 FATAL 2
0 FATAL 0
6 VERBOSE 2
3 bad 0
CASES
grep -qx "Wrong verbosity level, setting to INFO. Accepted values are: FATAL ERROR WARN INFO DEBUG VERBOSE" \
  "$T/relay.out" || fail "bad level warning"
rm -f "$DLT_SINK_FILE"
DLT_LOG_LEVEL=4 start_relay -p $PORT -v WARN -a UAPP -c UCTX
"$SEND" ::1 $PORT "$T/d1"
wait_messages 1 || fail "WARN message not logged"
expect_eq "ids from options, level from -v" "UAPP UCTX warn" "$(ids "$DLT_SINK_FILE")"

# A second relay on the same port cannot bind.
expect_status "port in use" 255 "$RELAY" -p $PORT
expect_eq "bind error" "Bind: Address already in use" "$(cat "$T/err")"
stop_relay

# -p 0: the system picks a port.
rm -f "$DLT_SINK_FILE"
"$RELAY" -p 0 >/dev/null 2>&1 &
relay_pid=$!
port=
for _ in $(seq 100); do
  port=$(ss -Hlunp 2>/dev/null | grep "pid=$relay_pid," | awk '{print $4}' | sed 's/.*://')
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] && [ "$port" != 0 ] || fail "-p 0 did not bind a port"
[ -n "$port" ] && "$SEND" ::1 "$port" "$T/d1"
wait_messages 1 || fail "-p 0: datagram not logged"
stop_relay

# IPv4 datagrams also arrive where IPv6 sockets are IPv6-only by default
# (the setting of this private network namespace only).
rm -f "$DLT_SINK_FILE"
if [ -n "${LOGTRACE_NETNS:-}" ] && echo 1 >/proc/sys/net/ipv6/bindv6only 2>/dev/null; then
  start_relay -p $PORT
  "$SEND" 127.0.0.1 $PORT "$T/d1"
  "$SEND" ::1 $PORT "$T/d1"
  wait_messages 2 || fail "bindv6only=1: $(count "$DLT_SINK_FILE" 2>/dev/null) messages, expected 2"
  stop_relay
  echo 0 >/proc/sys/net/ipv6/bindv6only
else
  echo "note: cannot set net.ipv6.bindv6only in the namespace; that case is not run" >&2
fi

finish
