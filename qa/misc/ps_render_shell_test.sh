#!/bin/bash
# Tests of ps_render_shell and of the sorn interpreter stand-in behind it
# (libsorn through the shell, the sorn command's page device).
#
#   ps_render_shell_test.sh PS_RENDER_SHELL SORN IMAGE_FIXTURE
set -u
shell=$(realpath "$1") sorn=$(realpath "$2") fixture=$(realpath "$3")
t=$(mktemp -d "${TMPDIR:-/tmp}/ps_render_shell.XXXXXX") || exit 1
trap 'rm -rf "$t"' EXIT
unset SORN_STANDIN_INIT_CODE SORN_STANDIN_EXIT_CODE SORN_STANDIN_NEW_CODE SORN_STANDIN_TRACE

failures=0 cases=0
check() { # NAME STATUS-OF-CONDITION DETAIL
	cases=$((cases + 1))
	if [ "$2" != 0 ]; then echo "FAIL: $1: $3"; failures=$((failures + 1)); fi
}
# session NAME INPUT WANT-STATUS WANT-STDOUT WANT-STDERR [ARGS...]
session() {
	local name=$1 input=$2 want=$3 want_out=$4 want_err=$5
	shift 5
	printf '%b' "$input" | "$shell" "$@" >"$t/out" 2>"$t/err"
	local rc=$?
	check "$name: status" $([ $rc = "$want" ]; echo $?) "status $rc, want $want; stderr: $(cat "$t/err")"
	check "$name: output" $([ "$(cat "$t/out")" = "$(printf '%b' "$want_out")" ]; echo $?) "stdout '$(cat "$t/out")'"
	check "$name: errors" $([ "$(cat "$t/err")" = "$(printf '%b' "$want_err")" ]; echo $?) "stderr '$(cat "$t/err")'"
}

# ---- the interpreter subset, as a table: input | stdout | stderr ----
while IFS='|' read -r input want_out want_err; do
	session "interactive '$input'" "$input" 0 "$want_out" "$want_err" -q
done <<'EOF'
1 2 add ==\nquit\n|3|
1 2 add ==\n|3|
(hi) = (a\\)b) ==\n|hi\n(a\\)b)|
/x 5 def x x mul ==\n|25|
7 2 idiv == 7 2 mod == 7 2 div == 3 neg ==\n|3\n1\n3.5\n-3|
9223372036854775807 1 add ==\n|9.22337e+18|
1.5 2 mul == 2 3 sub ==\n|3.0\n-1|
1 2 exch == ==\n|1\n2|
1 dup add == 5 6 pop == count ==\n|2\n5\n0|
{1 2 add} exec ==\n|3|
{1 2 (x) /y} ==\n|{1 2 (x) /y}|
{ 1\n  2 add } exec ==\n|3|
(two\nlines) =\n|two\nlines|
1 2 lt {(yes)} {(no)} ifelse = 2 1 lt {(bad) =} if\n|yes|
(a) (a) eq == /a (a) eq == 1 1.0 eq == 1 2 ne ==\n|true\ntrue\ntrue\ntrue|
systemdict /add get == 4 5 systemdict /add get exec ==\n|--add--\n9|
/sq {dup mul} def 7 sq ==\n|49|
(no newline) print\n|no newline|
1 2 3 stack\n|3\n2\n1|
% a comment 1 ==\n2 ==\n|2|
foo\n1 ==\n|1|Error: /undefined in foo
pop\n||Error: /stackunderflow in pop
(a) 1 add\n||Error: /typecheck in add
1 0 div\n||Error: /undefinedresult in div
}\n5 ==\n|5|Error: /syntaxerror in }
[1]\n||Error: /syntaxerror in [
quit\n2 ==\n||
(unterminated\n||Error: /syntaxerror in --string--
systemdict /start get exec\n||Error: /invalidaccess in start
EOF

session "prompt without -q" '1 ==\n' 0 'SORN> 1\nSORN> ' ''
session "program from standard input" '1 2 add ==\n' 0 '3' '' -q -
session "help" '' 0 "$("$shell" -h)" '' -h
check "help text" $("$shell" -h | grep -q '^Usage: sorn'; echo $?) "no usage line"
session "unknown switch" '' 1 '' 'Unrecognized switch: -Z' -q -Z
session "file operand" '' 1 '' 'Cannot run x.ps: this interpreter reads programs from standard input only' x.ps

# ---- final code to exit status, with the call trace ----
# trace_case NAME ENV-ASSIGNMENTS WANT-STATUS WANT-TRACE
trace_case() {
	local name=$1 envs=$2 want=$3 want_trace=$4
	rm -f "$t/trace"
	printf '1 ==\n' | env SORN_STANDIN_TRACE="$t/trace" $envs "$shell" -q >"$t/out" 2>"$t/err"
	local rc=$?
	check "$name: status" $([ $rc = "$want" ]; echo $?) "status $rc, want $want"
	check "$name: calls" $([ "$(tr '\n' ';' <"$t/trace")" = "$want_trace" ]; echo $?) "trace $(tr '\n' ';' <"$t/trace")"
}
full='new_instance 0;set_stdio;init_with_args 0;run_string 0;exit 0;delete_instance;'
trace_case "normal end" "" 0 "$full"
trace_case "init error -15" "SORN_STANDIN_INIT_CODE=-15" 255 'new_instance 0;set_stdio;init_with_args -15;exit 0;delete_instance;'
trace_case "init -15, exit code does not replace it" "SORN_STANDIN_INIT_CODE=-15 SORN_STANDIN_EXIT_CODE=-101" 255 'new_instance 0;set_stdio;init_with_args -15;exit -101;delete_instance;'
trace_case "init -101" "SORN_STANDIN_INIT_CODE=-101" 0 'new_instance 0;set_stdio;init_with_args -101;exit 0;delete_instance;'
trace_case "init -101, exit -100" "SORN_STANDIN_INIT_CODE=-101 SORN_STANDIN_EXIT_CODE=-100" 1 'new_instance 0;set_stdio;init_with_args -101;exit -100;delete_instance;'
trace_case "init -100" "SORN_STANDIN_INIT_CODE=-100" 1 'new_instance 0;set_stdio;init_with_args -100;exit 0;delete_instance;'
trace_case "init -110" "SORN_STANDIN_INIT_CODE=-110" 0 'new_instance 0;set_stdio;init_with_args -110;exit 0;delete_instance;'
trace_case "exit code after the loop" "SORN_STANDIN_EXIT_CODE=-7" 255 'new_instance 0;set_stdio;init_with_args 0;run_string 0;exit -7;delete_instance;'
trace_case "exit code -110 after the loop" "SORN_STANDIN_EXIT_CODE=-110" 0 'new_instance 0;set_stdio;init_with_args 0;run_string 0;exit -110;delete_instance;'
trace_case "instance cannot be made" "SORN_STANDIN_NEW_CODE=-3" 255 'new_instance -3;'
trace_case "instance cannot be made, fatal" "SORN_STANDIN_NEW_CODE=-100" 1 'new_instance -100;'

rm -f "$t/trace"
printf '1 ==\nquit\n' | SORN_STANDIN_TRACE="$t/trace" "$shell" -q >/dev/null
check "quit ends the loop with -101" $(grep -qx 'run_string -101' "$t/trace"; echo $?) "$(cat "$t/trace")"

"$shell" -q <&- >"$t/out" 2>"$t/err"
rc=$?
check "input error" $([ $rc = 255 ] && grep -qx 'Error: /ioerror in start' "$t/err"; echo $?) "status $rc: $(cat "$t/err")"

# Output reaches a pipe while the session still runs.
coproc SHELL_UNDER_TEST { "$shell" -q 2>&1; }
# bash unsets the coprocess's variables once it has reaped it: keep the pid.
shell_pid=$SHELL_UNDER_TEST_PID
echo '1 2 add ==' >&"${SHELL_UNDER_TEST[1]}"
line=
read -r -t 10 line <&"${SHELL_UNDER_TEST[0]}"
check "output flushed at once" $([ "$line" = 3 ]; echo $?) "read '$line'"
echo 'foo' >&"${SHELL_UNDER_TEST[1]}"
line=
read -r -t 10 line <&"${SHELL_UNDER_TEST[0]}"
check "errors flushed at once" $([ "$line" = 'Error: /undefined in foo' ]; echo $?) "read '$line'"
echo quit >&"${SHELL_UNDER_TEST[1]}"
wait "$shell_pid"
check "quit after a live session" $([ $? = 0 ]; echo $?) "status"

# ---- the sorn command's page device ----
# render NAME PROGRAM WANT-DUMP [SWITCHES...]
render() {
	local name=$1 program=$2 want=$3
	shift 3
	printf '%b' "$program" | "$sorn" -dNOPAUSE -sDEVICE=pngalpha -sOutputFile=- -q "$@" - >"$t/page.png" 2>"$t/err"
	local rc=$?
	check "$name: status" $([ $rc = 0 ]; echo $?) "status $rc: $(cat "$t/err")"
	local got
	got=$("$fixture" dump "$t/page.png" 2>&1 | tail -n +2)
	check "$name: page" $([ "$got" = "$(printf '%b' "$want")" ]; echo $?) "got
$got"
}
render "rectangle from the bottom left" '%%BoundingBox: 0 0 5 4\n0 setgray 1 1 2 2 rectfill showpage\n' \
	'.....\n.##..\n.##..\n.....'
render "clipped to the page" '%%BoundingBox: 0 0 3 2\n0 0 0 setrgbcolor -5 0 100 1 rectfill showpage\n' '...\n###'
render "negative width and height" '%%BoundingBox: 0 0 3 2\n0 setgray 3 2 -1 -1 rectfill showpage\n' '..#\n...'
render "page size from switches" '%%BoundingBox: 0 0 9 9\n0 setgray 0 0 1 1 rectfill showpage\n' '..\n#.' \
	-dDEVICEWIDTHPOINTS=2 -dDEVICEHEIGHTPOINTS=2
render "bounding box offset" '%%BoundingBox: 10 20 12 22\n0 setgray 10 20 1 1 rectfill showpage\n' '..\n#.'
check "page is RGBA" $(file "$t/page.png" | grep -q 'RGBA'; echo $?) "$(file "$t/page.png")"

printf '0 setgray 0 0 1 1 rectfill showpage\n' | "$sorn" -q - >"$t/out" 2>&1
check "default device discards pages" $([ $? = 0 ] && [ ! -s "$t/out" ]; echo $?) "$(head -c 100 "$t/out")"
printf '%%%%BoundingBox: 0 0 2 1\nshowpage\n' | "$sorn" -q -sDEVICE=pngalpha "-sOutputFile=$t/file.png" - 2>"$t/err"
check "output to a file" $([ $? = 0 ] && [ "$("$fixture" dump "$t/file.png")" = "$(printf '2 1 truecolour\n..')" ]; echo $?) "$(cat "$t/err")"
printf 'showpage\n' | "$sorn" -q -sDEVICE=bogus - >/dev/null 2>"$t/err"
check "unknown device" $([ $? = 1 ] && grep -qx 'Unknown device: bogus' "$t/err"; echo $?) "$(cat "$t/err")"
printf 'bogus showpage\n' | "$sorn" -q -sDEVICE=pngalpha -sOutputFile=- - >"$t/out" 2>"$t/err"
check "error in the program" $([ $? = 1 ] && grep -qx 'Error: /undefined in bogus' "$t/err" && [ ! -s "$t/out" ]; echo $?) "$(cat "$t/err")"

# ---- page size: one limit (sides up to 16384, at most 64 Mi pixels) ----
# page_size NAME PROGRAM-FIRST-LINE WANT-SIZE [SWITCHES...]
page_size() {
	local name=$1 first=$2 want=$3
	shift 3
	printf '%s\nshowpage\n' "$first" | "$sorn" -q -sDEVICE=pngalpha -sOutputFile=- "$@" - >"$t/page.png" 2>"$t/err"
	local rc=$? got
	got=$("$fixture" dump "$t/page.png" 2>/dev/null | head -n 1)
	check "$name" $([ $rc = 0 ] && [ "$got" = "$want truecolour" ]; echo $?) "status $rc, page '$got', want '$want': $(cat "$t/err")"
}
while IFS='|' read -r first want label; do
	page_size "bounding box $label" "$first" "$want"
done <<'EOF'
%%BoundingBox: 0 0 3 2|3 2|plain
%%BoundingBox: 0 0 nan 2|612 792|with nan ignored
%%BoundingBox: nan 0 3 2|612 792|with nan corner ignored
%%BoundingBox: 0 0 3 -nan|612 792|with -nan ignored
%%BoundingBox: -inf 0 3 2|612 792|with infinity ignored
%%BoundingBox: 0 0 1e300 1e300|612 792|huge ignored
%%BoundingBox: 0 0 16385 1|612 792|side over 16384 ignored
%%BoundingBox: 0 0 16384 4097|612 792|over 64 Mi pixels ignored
%%BoundingBox: 0 0 16384 1|16384 1|at the side limit
EOF
page_size "switches: width alone" "" "5 792" -dDEVICEWIDTHPOINTS=5
page_size "switches: fractions round up" "" "3 2" -dDEVICEWIDTHPOINTS=2.5 -dDEVICEHEIGHTPOINTS=1.1
# Sizes within the limit are taken without drawing a page.
for sw in "-dDEVICEWIDTHPOINTS=16384 -dDEVICEHEIGHTPOINTS=4096" "-dDEVICEHEIGHTPOINTS=8192 -dDEVICEWIDTHPOINTS=8192"; do
	printf 'quit\n' | "$sorn" -q $sw >/dev/null 2>"$t/err"
	check "switches within the limit: $sw" $([ $? = 0 ]; echo $?) "$(cat "$t/err")"
done
while IFS='|' read -r switches bad; do
	printf 'quit\n' | "$sorn" -q $switches >/dev/null 2>"$t/err"
	rc=$?
	check "switches over the limit: $switches" $([ $rc = 1 ] && [ "$(cat "$t/err")" = "Invalid value for $bad" ]; echo $?) "status $rc: $(cat "$t/err")"
done <<'EOF'
-dDEVICEWIDTHPOINTS=16384 -dDEVICEHEIGHTPOINTS=16384|-dDEVICEHEIGHTPOINTS=16384
-dDEVICEHEIGHTPOINTS=16384 -dDEVICEWIDTHPOINTS=4097|-dDEVICEWIDTHPOINTS=4097
-dDEVICEWIDTHPOINTS=16385|-dDEVICEWIDTHPOINTS=16385
-dDEVICEWIDTHPOINTS=0.5|-dDEVICEWIDTHPOINTS=0.5
-dDEVICEWIDTHPOINTS=nan|-dDEVICEWIDTHPOINTS=nan
-dDEVICEHEIGHTPOINTS=|-dDEVICEHEIGHTPOINTS=
EOF

# ---- long input ----
# A line longer than 1 MiB ends the session with the error; the rest of it
# (here the inside of a string) never runs.
{ printf '('; head -c 1200000 /dev/zero | tr '\0' ' '; printf '666 ==) pop\n1 ==\n'; } >"$t/long.ps"
"$shell" -q <"$t/long.ps" >"$t/out" 2>"$t/err"
rc=$?
check "over-long line ends the session" $([ $rc = 255 ] && [ ! -s "$t/out" ] && [ "$(cat "$t/err")" = 'Error: /limitcheck in --input--' ]; echo $?) "status $rc, stdout '$(head -c 80 "$t/out")', stderr '$(head -c 200 "$t/err")'"

# dup shares a string: 2,000 copies of a 1 MB string need no more memory.
# Limited address space shows it (not in a sanitizer build, which reserves
# far more).
if ! ldd "$shell" 2>/dev/null | grep -q libasan; then
	{ printf '('; head -c 1000000 /dev/zero | tr '\0' 'a'; printf ')'; for i in $(seq 2000); do printf ' dup'; done; printf '\ncount ==\n'; } >"$t/dups.ps"
	(ulimit -v 400000; exec "$shell" -q - <"$t/dups.ps" >"$t/out" 2>"$t/err")
	rc=$?
	check "2,000 dups of a 1 MB string" $([ $rc = 0 ] && [ "$(cat "$t/out")" = 2001 ]; echo $?) "status $rc: $(head -c 200 "$t/err")"
	printf '(%s) dup dup stack\n' "$(head -c 300000 /dev/zero | tr '\0' 'b')" >"$t/stack.ps"
	(ulimit -v 400000; exec "$shell" -q - <"$t/stack.ps" >"$t/out" 2>"$t/err")
	check "stack of shared strings" $([ $? = 0 ] && [ "$(wc -l <"$t/out")" = 3 ] && [ "$(wc -c <"$t/out")" = 900009 ]; echo $?) "$(head -c 200 "$t/err")"
fi

echo "$((cases - failures)) passed, $failures failed"
[ $failures = 0 ]
