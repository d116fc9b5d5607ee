#!/bin/bash
# End-to-end tests of vm_tap_attach with a real bridge and TAP device.
#
#   vm_tap_attach_test.sh acl|setuid VM_TAP_ATTACH TAP_RECEIVE
#
# Everything runs inside a private network and mount namespace: the bridges
# exist only there, and /etc is an overlay whose upper layer is a tmpfs, so
# the access file /etc/taver/bridge.conf never reaches the real /etc.
# Exits 77 (skip) when the namespaces cannot be made.
set -u
mode=$1 bin=$(realpath "$2") recv=$(realpath "$3")

if [ -z "${MISC_TAP_IN_NS:-}" ]; then
	if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root to make namespaces"; exit 77; fi
	if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then echo "SKIP: unshare or ip missing"; exit 77; fi
	if [ ! -c /dev/net/tun ]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
	if ! unshare -n -m true 2>/dev/null; then echo "SKIP: cannot make network and mount namespaces"; exit 77; fi
	work=$(mktemp -d "${TMPDIR:-/tmp}/vm_tap_attach.XXXXXX") || exit 1
	MISC_TAP_IN_NS=1 MISC_TAP_HOST_NET=$(readlink /proc/self/ns/net) MISC_TAP_WORK=$work \
		unshare -n -m "$0" "$@"
	rc=$?
	rmdir "$work"
	exit $rc
fi

# ---- inside the namespaces ----
if [ "$(readlink /proc/self/ns/net)" = "$MISC_TAP_HOST_NET" ]; then
	echo "FATAL: still in the host's network namespace"; exit 1
fi
mount --make-rprivate / || exit 1
work=$MISC_TAP_WORK
mount -t tmpfs -o mode=0755 misc-tap "$work" || exit 1
mkdir "$work/upper" "$work/work" "$work/bin"
if ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/work" /etc; then
	echo "SKIP: cannot overlay /etc"; exit 77
fi
mkdir -p /etc/taver
conf=/etc/taver/bridge.conf

ip link set lo up
ip link add br0 type bridge || { echo "SKIP: cannot make a bridge"; exit 77; }
ip link add br1 type bridge
long15=brabcdefghijklm # 15 characters, the longest name the kernel takes
ip link add "$long15" type bridge
ip link add notbr0 type veth peer name notbr1
# An MTU set by hand stays when the bridge loses its last port.
for l in br0 br1 "$long15" notbr0; do ip link set "$l" mtu 1400 || exit 1; done

failures=0 cases=0 failed_case=-1
fail() {
	echo "FAIL: $case_name: $*"
	if [ "$failed_case" != "$cases" ]; then failures=$((failures + 1)) failed_case=$cases; fi
}

# attach EXPECTED-STATUS STDERR-TEXT ARGS...: runs vm_tap_attach through the
# receiver, checks status, message and, on success, the handed-over device.
# A success may print only the expected message, if one is given.
# With PEER_CLOSED set, the receiver's end is closed before the run.
attach() {
	local want=$1 text=$2
	shift 2
	cases=$((cases + 1))
	out=$("$recv" --then 'ip -d -o link show dev "$TAP"' ${PEER_CLOSED:+--peer-closed} -- "$@" 2>"$work/err")
	local got
	got=$(sed -n 's/^exit=//p' <<<"$out")
	[ "$got" = "$want" ] || fail "status $got, want $want; stderr: $(cat "$work/err")"
	if [ -n "$text" ] && ! grep -qF -- "$text" "$work/err"; then
		fail "stderr lacks '$text': $(cat "$work/err")"
	fi
	if [ "$want" = 0 ]; then
		[ -z "$text" ] && [ -s "$work/err" ] && fail "unexpected stderr: $(cat "$work/err")"
		grep -qx 'received=1' <<<"$out" || fail "no descriptor received"
		grep -qx 'bytes=1' <<<"$out" && grep -qx 'byte=0' <<<"$out" || fail "data byte not a single 0: $out"
		grep -qx 'controllen=20' <<<"$out" || fail "control length: $out"
		tap=$(sed -n 's/^tap=//p' <<<"$out")
		link=$(grep ' master ' <<<"$out")
		case "$link" in *"master ${BRIDGE:-br0} "*) ;; *) fail "not a port of ${BRIDGE:-br0}: $link" ;; esac
		case "$link" in *"mtu ${MTU:-1400} "*) ;; *) fail "mtu: $link" ;; esac
		case "$link" in *"link/ether fe:"*) ;; *) fail "MAC does not start with fe: $link" ;; esac
		case "$link" in *"<"*UP*">"*) ;; *) fail "not up: $link" ;; esac
		case "$link" in *"tun type tap"*) ;; *) fail "not a TAP device: $link" ;; esac
		if ip link show dev "$tap" >/dev/null 2>&1; then fail "$tap outlives the closed descriptor"; fi
	else
		grep -qx 'received=0' <<<"$out" || fail "descriptor handed over on failure"
	fi
	if ip -o link show type tun 2>/dev/null | grep -q .; then
		fail "TAP device left behind: $(ip -o link show type tun)"
		for t in $(ip -o link show type tun | awk -F': ' '{print $2}'); do ip link del "$t"; done
	fi
}

setconf() { printf '%b' "$1" >"$conf"; }

acl_cases() {
	local denied='access denied by acl file'
	local unparsed="failed to parse default acl file \`$conf'"
	local rule br want text tab=$'\t'
	# Rule sets as a table: file contents | bridge | status | message.
	while IFS='|' read -r rule br want text; do
		case_name="acl '$rule' --br=$br"
		setconf "$rule"
		BRIDGE=$br attach "$want" "$text" "$bin" "--br=$br" --fd=@FD@
	done <<EOF
allow br0\n|br0|0|
allow br0\n|br1|1|$denied
allow all\ndeny br0\n|br0|1|$denied
allow all\ndeny br0\n|br1|0|
deny br0\nallow all\n|br0|1|$denied
deny br0\nallow all\n|br1|0|
allow br0\ndeny all\nallow br1\n|br0|1|$denied
deny all\nallow br1\n|br1|1|$denied
|br0|1|$denied
# only a comment\n\n   \t\n|br0|1|$denied
allow\n|br0|1|Invalid config line:
allow\n|br0|1|$unparsed
Allow br0\n|br0|1|Unknown command \`Allow'
Allow br0\n|br0|1|$unparsed
allow    br0   \n|br0|0|
allow\tbr0\n|br0|0|
  \tallow br0\n|br0|0|
include /nonexistent/rules.conf\nallow br0\n|br0|0|skipped missing included acl file \`/nonexistent/rules.conf'
allow all\ninclude /nonexistent/deny.conf\n|br0|0|skipped missing included acl file
allow br0   # this bridge\n|br0|1|Invalid config line:
allow all\ndeny all   # no bridge at all\n|br0|1|$unparsed
allow all   # every bridge\n|br0|1|$unparsed
allow all\ndeny br0\tbr1\n|br0|1|Invalid config line:
allow all\ndeny \t\n|br0|1|Invalid config line:
allow \n|br0|1|Invalid config line:
allow brabcdefghijklmnop\n|$long15|0|
allow all\ndeny brabcdefghijklmnop\n|$long15|1|$denied
allow all\ndeny $long15\n|${long15}xyz|1|longer than 15 characters
allow all\ndeny br1\n|br1:x|1|not a valid interface name
allow all\ndeny br1\n|br1:|1|not a valid interface name
allow all\ndeny br1\n|br1/x|1|not a valid interface name
allow all\ndeny br1\n|br1 |1|not a valid interface name
allow all\ndeny br1\n| br1|1|not a valid interface name
allow all\ndeny br1\n|br1	x|1|not a valid interface name
allow all\n|.|1|not a valid interface name
allow all\n|..|1|not a valid interface name
allow all\n|nobridge|1|failed to get mtu of bridge \`nobridge': No such device
allow all\n|notbr0|1|to bridge \`notbr0':
EOF

	# The rules judge the interface the kernel finds under the given name.
	if ip link property add dev br1 altname privbr 2>/dev/null; then
		case_name="alternative name of a denied bridge"
		setconf 'allow all\ndeny br1\n'
		attach 1 "access denied by acl file" "$bin" --br=privbr --fd=@FD@
		case_name="alternative name of an allowed bridge"
		setconf 'allow br1\n'
		BRIDGE=br1 attach 0 "" "$bin" --br=privbr --fd=@FD@
		case_name="a rule naming the alternative name"
		setconf 'allow privbr\n'
		attach 1 "access denied by acl file" "$bin" --br=privbr --fd=@FD@
		ip link property del dev br1 altname privbr
	else
		echo "SKIP: alternative interface names: cannot add one here"
	fi

	# Where an included file's rules count, and include failures.
	case_name="include appends in place"
	printf 'allow br1\n' >/etc/taver/more.conf
	setconf 'include /etc/taver/more.conf\n'
	BRIDGE=br1 attach 0 "" "$bin" --br=br1 --fd=@FD@

	case_name="bad line inside an include fails the main file"
	printf 'bogus\ndeny br0\n' >/etc/taver/more.conf
	setconf 'allow all\ninclude /etc/taver/more.conf\n'
	attach 1 "$unparsed" "$bin" --br=br0 --fd=@FD@

	# An include that exists but cannot be opened or read is passed over with
	# its message: its rules do not count, the lines after it still do.
	case_name="include that cannot be opened is passed over"
	setconf 'allow br0\ninclude /etc/taver/bridge.conf/sub\nallow br1\n'
	BRIDGE=br1 attach 0 "failed to open included acl file \`/etc/taver/bridge.conf/sub': Not a directory" \
		"$bin" --br=br1 --fd=@FD@

	case_name="include of a directory is passed over"
	setconf 'allow all\ninclude /etc/taver\n'
	attach 0 "failed to read acl file \`/etc/taver': Is a directory" "$bin" --br=br0 --fd=@FD@

	case_name="relative include path"
	printf 'allow all\n' >"$work/bin/rel.conf"
	setconf 'include rel.conf\n'
	cd "$work/bin" || exit 1
	attach 1 "is not absolute" "$bin" --br=br0 --fd=@FD@
	cd / || exit 1

	case_name="self-include is bounded"
	printf 'include /etc/taver/loop.conf\n' >/etc/taver/loop.conf
	setconf 'allow all\ninclude /etc/taver/loop.conf\n'
	attach 1 "nested deeper than" "$bin" --br=br0 --fd=@FD@

	case_name="line of 4095 characters is read whole"
	{ printf '#%.0s' $(seq 4095); printf '\nallow br0\n'; } >"$conf"
	attach 0 "" "$bin" --br=br0 --fd=@FD@

	case_name="over-long line is refused, not split"
	{ printf '#'; printf 'x%.0s' $(seq 4200); printf ' allow all\nallow br1\n'; } >"$conf"
	attach 1 "longer than 4095" "$bin" --br=br0 --fd=@FD@

	case_name="NUL byte does not hide the rest of a long line"
	{ printf '#\0'; printf 'x%.0s' $(seq 4093); printf 'allow all\n'; } >"$conf"
	attach 1 "config line with a NUL byte" "$bin" --br=br0 --fd=@FD@

	case_name="NUL byte in a last line without a newline"
	printf 'allow all\n#\0x' >"$conf"
	attach 1 "config line with a NUL byte" "$bin" --br=br0 --fd=@FD@

	case_name="NUL byte in a last line with a newline"
	printf 'allow all\n#\0x\n' >"$conf"
	attach 1 "config line with a NUL byte" "$bin" --br=br0 --fd=@FD@

	case_name="missing main file"
	rm -f "$conf"
	attach 1 "$unparsed" "$bin" --br=br0 --fd=@FD@
}

arg_cases() {
	local usage='Usage: vm_tap_attach [--use-vnet] --br=bridge --fd=unixfd'
	setconf 'allow br0\n'
	case_name="no arguments"; attach 1 "$usage" "$bin"
	case_name="no --fd"; attach 1 "$usage" "$bin" --br=br0
	case_name="no --br"; attach 1 "$usage" "$bin" --fd=@FD@
	case_name="--fd=-1"; attach 1 "$usage" "$bin" --br=br0 --fd=-1
	case_name="unknown argument"; attach 1 "$usage" "$bin" --br=br0 --fd=@FD@ --bogus
	case_name="later --br wins"; attach 0 "" "$bin" --br=br1 --br=br0 --fd=@FD@
	case_name="later --fd wins"; attach 0 "" "$bin" --fd=-1 --br=br0 --fd=@FD@

	case_name="--use-vnet asks for the virtio header"
	out=$("$recv" -- "$bin" --use-vnet --br=br0 --fd=@FD@ 2>"$work/err")
	cases=$((cases + 1))
	flags=$(sed -n 's/^tunflags=//p' <<<"$out")
	[ -n "$flags" ] && (( (flags & 0x4000) != 0 )) || fail "vnet header flag missing: $out $(cat "$work/err")"
	out=$("$recv" -- "$bin" --br=br0 --fd=@FD@ 2>"$work/err")
	flags=$(sed -n 's/^tunflags=//p' <<<"$out")
	[ -n "$flags" ] && (( (flags & 0x4000) == 0 )) || fail "vnet header flag without --use-vnet: $out"

	case_name="descriptor that is not a socket"
	cases=$((cases + 1))
	"$bin" --br=br0 --fd=0 </dev/null 2>"$work/err"
	rc=$?
	[ $rc = 1 ] || fail "status $rc"
	grep -q "^failed to write fd to unix socket: Socket operation on non-socket$" "$work/err" || fail "stderr: $(cat "$work/err")"
	ip -o link show type tun | grep -q . && fail "TAP left behind after failed hand-over"

	case_name="emulator gone before the hand-over"
	PEER_CLOSED=1 attach 1 "failed to write fd to unix socket: Broken pipe" "$bin" --br=br0 --fd=@FD@
}

setuid_cases() {
	local suid=$work/suid
	mkdir -m 0755 "$suid"
	mount -t tmpfs -o mode=0755 misc-suid "$suid" || { echo "SKIP: cannot mount tmpfs"; exit 77; }
	case ",$(findmnt -no OPTIONS "$suid")," in *,nosuid,*) echo "SKIP: $suid is nosuid"; exit 77 ;; esac
	cp "$bin" "$suid/vm_tap_attach" && chown root:root "$suid/vm_tap_attach" && chmod 4755 "$suid/vm_tap_attach"
	cp "$bin" "$suid/plain_copy" && chmod 0755 "$suid/plain_copy"
	local as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	# Distributions ship the clone device as 0666 and the helper relies on
	# that; give this namespace such a node if the machine's is stricter.
	if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
		mknod -m 0666 "$suid/tun" c 10 200 && mount --bind "$suid/tun" /dev/net/tun ||
			{ echo "SKIP: cannot provide a 0666 /dev/net/tun"; exit 77; }
	fi

	case_name="set-user-ID start by an ordinary user keeps what it needs"
	setconf 'allow br0\n'
	attach 0 "" "${as_nobody[@]}" "$suid/vm_tap_attach" --br=br0 --fd=@FD@

	case_name="without set-user-ID an ordinary user cannot create the device"
	attach 1 "failed to create tun device: Operation not permitted" "${as_nobody[@]}" "$suid/plain_copy" --br=br0 --fd=@FD@

	case_name="access files are read with the caller's rights"
	printf 'allow br0\n' >/etc/taver/secret.conf
	chmod 0600 /etc/taver/secret.conf
	setconf 'include /etc/taver/secret.conf\n'
	attach 1 "failed to open included acl file \`/etc/taver/secret.conf': Permission denied" \
		"${as_nobody[@]}" "$suid/vm_tap_attach" --br=br0 --fd=@FD@
	case_name="the same files as root"
	attach 0 "" "$suid/vm_tap_attach" --br=br0 --fd=@FD@
	case_name="another user's unreadable include does not lock the caller out"
	setconf 'include /etc/taver/secret.conf\nallow br1\n'
	BRIDGE=br1 attach 0 "failed to open included acl file \`/etc/taver/secret.conf': Permission denied" \
		"${as_nobody[@]}" "$suid/vm_tap_attach" --br=br1 --fd=@FD@

	case_name="a colon does not get an ordinary user past a deny rule"
	setconf 'allow all\ndeny br1\n'
	attach 1 "not a valid interface name" "${as_nobody[@]}" "$suid/vm_tap_attach" --br=br1:x --fd=@FD@
	if ip link property add dev br1 altname privbr 2>/dev/null; then
		case_name="an alternative name does not get an ordinary user past a deny rule"
		attach 1 "access denied by acl file" "${as_nobody[@]}" "$suid/vm_tap_attach" --br=privbr --fd=@FD@
		ip link property del dev br1 altname privbr
	fi

	case_name="unreadable main file"
	chmod 0600 "$conf"
	attach 1 "failed to parse default acl file" "${as_nobody[@]}" "$suid/vm_tap_attach" --br=br0 --fd=@FD@
	umount /dev/net/tun 2>/dev/null
	umount "$suid"
}

case $mode in
acl) acl_cases; arg_cases ;;
setuid) setuid_cases ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
umount /etc
umount "$work"
echo "$((cases - failures)) passed, $failures failed"
[ $failures = 0 ]
