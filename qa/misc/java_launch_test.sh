#!/bin/bash
# Tests of java_launch: a stub runtime tree that prints what it was started
# with, hand-made ZIP headers for the archive check, and one real run of an
# archive built by the JDK's jar tool (skipped where no JDK is installed).
#
#   java_launch_test.sh JAVA_LAUNCH
set -u
bin=$(realpath "$1")
t=$(mktemp -d "${TMPDIR:-/tmp}/java_launch.XXXXXX") || exit 1
trap 'rm -rf "$t"' EXIT

failures=0 cases=0
check() { # NAME CONDITION-RESULT DETAIL
	cases=$((cases + 1))
	if [ "$2" != 0 ]; then echo "FAIL: $1: $3"; failures=$((failures + 1)); fi
}

mkdir -p "$t/jre/lib" "$t/jre/bin" "$t/work"
cp "$bin" "$t/jre/lib/java_launch"
launcher=$t/jre/lib/java_launch
cat >"$t/jre/bin/java" <<'EOF'
#!/bin/sh
for a in "$0" "$@"; do printf '[%s]\n' "$a"; done
exit 3
EOF
chmod +x "$t/jre/bin/java"

# zip_header FILE NAME EXTRA-HEX [PAD]: a ZIP local file header with the
# given file name and extra block (hex bytes), then PAD bytes of zeros.
zip_header() {
	local file=$1 name=$2 extra=$3 pad=${4:-0}
	local elen=$((${#extra} / 2)) nlen=${#name}
	{
		printf 'PK\003\004'
		head -c 22 /dev/zero
		printf "\\x$(printf %02x $((nlen & 255)))\\x$(printf %02x $((nlen >> 8)))"
		printf "\\x$(printf %02x $((elen & 255)))\\x$(printf %02x $((elen >> 8)))"
		printf '%s' "$name"
		for ((i = 0; i < ${#extra}; i += 2)); do printf "\\x${extra:i:2}"; done
		head -c "$pad" /dev/zero
	} >"$file"
}

# run_case NAME EXPECTED-STATUS EXPECTED-STDERR|- COMMAND...: output lands in $out
run_case() {
	local name=$1 want=$2 want_err=$3
	shift 3
	out=$("$@" 2>"$t/err")
	rc=$?
	check "$name: status" $([ $rc = "$want" ]; echo $?) "status $rc, want $want; stderr $(cat "$t/err")"
	if [ "$want_err" != - ]; then
		check "$name: message" $([ "$(cat "$t/err")" = "$want_err" ]; echo $?) "stderr '$(cat "$t/err")', want '$want_err'"
	fi
}

bad_magic='invalid file (bad magic number): Exec format error'

# ---- archive check, as a table: extra block | padding | expected stderr ----
while IFS='|' read -r extra pad want_err label; do
	zip_header "$t/work/case.jar" a "$extra" "$pad"
	if [ "$want_err" = ok ]; then
		run_case "$label" 3 "" "$launcher" "$t/work/case.jar"
		check "$label: archive passed" $(grep -qxF "[$t/work/case.jar]" <<<"$out"; echo $?) "$out"
	else
		run_case "$label" 1 "$want_err" "$launcher" "$t/work/case.jar"
	fi
done <<EOF
feca0000|0|ok|marker alone as the whole extra block (35 bytes)
545505000102030405feca0000|0|ok|marker after another record
010000000000|0|$bad_magic|no marker record
0100ff00feca0000|0|$bad_magic|record size runs past the block end
feca|8|$bad_magic|fewer than 4 bytes left in the block
|4|$bad_magic|empty extra block
EOF

# A header whose extra block ends beyond the bytes that exist.
zip_header "$t/work/short.jar" a feca0000 8
printf '\x40' | dd of="$t/work/short.jar" bs=1 seek=28 conv=notrunc status=none
run_case "extra block beyond the file" 1 "$bad_magic" "$launcher" "$t/work/short.jar"

head -c 34 /dev/zero >"$t/work/34.jar"
run_case "34-byte file" 1 "invalid file: Exec format error" "$launcher" "$t/work/34.jar"
printf '%.0sx' $(seq 100) >"$t/work/text.jar"
run_case "100-byte text file" 1 "$bad_magic" "$launcher" "$t/work/text.jar"
run_case "missing archive" 1 "invalid path: No such file or directory" "$launcher" "$t/work/none.jar"
run_case "directory as archive" 1 "invalid file: Exec format error" "$launcher" "$t/work"

# ---- argument vector and runtime location ----
zip_header "$t/work/app.jar" a feca0000
run_case "arguments pass unchanged" 3 "" "$launcher" "$t/work/app.jar" "a b" "" -x
expected=$(printf '[%s]\n' "$t/jre/bin/java" -jar "$t/work/app.jar" "a b" "" -x)
check "argument vector" $([ "$out" = "$expected" ]; echo $?) "got: $out"

run_case "no archive" 3 "" "$launcher"
check "only -jar without an archive" $([ "$out" = "$(printf '[%s]\n' "$t/jre/bin/java" -jar)" ]; echo $?) "got: $out"

(cd "$t/work" && "$launcher" app.jar >"$t/out" 2>"$t/err")
check "relative archive becomes absolute" $(grep -qxF "[$t/work/app.jar]" "$t/out"; echo $?) "$(cat "$t/out" "$t/err")"

mkdir -p "$t/elsewhere/bin"
ln -s "$launcher" "$t/elsewhere/bin/run-jar"
run_case "through a symbolic link" 3 "" "$t/elsewhere/bin/run-jar" "$t/work/app.jar"
check "link finds the installation it points into" $(grep -qxF "[$t/jre/bin/java]" <<<"$out"; echo $?) "$out"

# A caller-chosen argument 0 must not choose the runtime: started by bare
# name from a directory holding a file of that name next to ../bin/java.
mkdir -p "$t/evil/lib" "$t/evil/bin"
printf '#!/bin/sh\necho EVIL\n' >"$t/evil/bin/java"
chmod +x "$t/evil/bin/java"
: >"$t/evil/lib/java_launch"
(cd "$t/evil/lib" && exec -a java_launch "$launcher" "$t/work/app.jar" >"$t/out" 2>"$t/err")
check "argument 0 does not pick the runtime" $(grep -qxF "[$t/jre/bin/java]" "$t/out" && ! grep -q EVIL "$t/out"; echo $?) "$(cat "$t/out" "$t/err")"
(exec -a /nonexistent/lib/x "$launcher" "$t/work/app.jar" >"$t/out" 2>&1)
check "unresolvable argument 0 still works" $(grep -qxF "[$t/jre/bin/java]" "$t/out"; echo $?) "$(cat "$t/out")"

# ---- without /proc (a chroot or container without it) ----
# The runtime then comes from the path the kernel executed, once that file
# is known to be the running launcher; never from argument 0, and not from a
# script that names the launcher as its interpreter.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && unshare -m --propagation private true 2>/dev/null; then
	# A script in a directory beside another runtime that has the launcher
	# run a good archive: the kernel passes the launcher the archive as its
	# first argument and names the script as what it executed.
	printf '#!%s %s\n' "$launcher" "$t/work/app.jar" >"$t/evil/lib/run-app"
	chmod +x "$t/evil/lib/run-app"
	cat >"$t/noproc.sh" <<EOF
#!/bin/bash
umount -l /proc || exit 99
[ ! -e /proc/self/exe ] || exit 98
case "\$1" in
direct) exec "$launcher" "$t/work/app.jar" ;;
link) exec "$t/elsewhere/bin/run-jar" "$t/work/app.jar" ;;
relative) cd "$t/jre" && exec lib/java_launch "$t/work/app.jar" ;;
path) cd "$t/evil/lib" && PATH="$t/jre/lib:\$PATH" && exec -a java_launch java_launch "$t/work/app.jar" ;;
script) exec "$t/evil/lib/run-app" ;;
esac
EOF
	chmod +x "$t/noproc.sh"
	# (Standard error is matched by line: a sanitizer build adds its own
	# lines about the missing /proc.)
	for how in direct link relative path; do
		run_case "no /proc, $how" 3 - unshare -m --propagation private "$t/noproc.sh" "$how"
		check "no /proc, $how: runtime of the installation" $(grep -qxF "[$t/jre/bin/java]" <<<"$out" && ! grep -q EVIL <<<"$out"; echo $?) "$out"
		check "no /proc, $how: no error" $(! grep -v '^==' "$t/err" | grep -q .; echo $?) "$(cat "$t/err")"
	done
	run_case "no /proc, started through a script" 1 - unshare -m --propagation private "$t/noproc.sh" script
	check "no /proc, script: message" $(grep -qx "can't locate java: No such file or directory" "$t/err"; echo $?) "$(cat "$t/err")"
	check "no /proc, script: no runtime run" $([ -z "$out" ]; echo $?) "$out"
else
	echo "note: not root or no mount namespace, the cases without /proc did not run"
fi

mkdir -p "$t/nojre/lib"
cp "$bin" "$t/nojre/lib/java_launch"
run_case "no runtime installed" 1 "java_launch failed: No such file or directory" "$t/nojre/lib/java_launch" "$t/work/app.jar"

# ---- a real archive and a real runtime ----
real_java=$(command -v java 2>/dev/null)
if [ -n "$real_java" ] && command -v javac >/dev/null && command -v jar >/dev/null; then
	mkdir -p "$t/real/lib" "$t/real/bin" "$t/src"
	cp "$bin" "$t/real/lib/java_launch"
	ln -s "$(readlink -f "$real_java")" "$t/real/bin/java"
	cat >"$t/src/Hello.java" <<'EOF'
public class Hello {
    public static void main(String[] args) {
        System.out.println("hello " + String.join(",", args));
        System.exit(args.length);
    }
}
EOF
	(cd "$t/src" && javac Hello.java && jar cfe hello.jar Hello Hello.class) >"$t/err" 2>&1
	run_case "real archive" 2 "" "$t/real/lib/java_launch" "$t/src/hello.jar" one "two three"
	check "real archive output" $([ "$out" = "hello one,two three" ]; echo $?) "got '$out'"
	# The same class files zipped without the marker are refused.
	if command -v zip >/dev/null; then
		(cd "$t/src" && zip -q plain.zip Hello.class)
		run_case "plain zip" 1 "$bad_magic" "$t/real/lib/java_launch" "$t/src/plain.zip"
	fi
else
	echo "note: no JDK here, the real-archive case did not run"
fi

echo "$((cases - failures)) passed, $failures failed"
[ $failures = 0 ]
