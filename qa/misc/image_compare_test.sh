#!/bin/bash
# Tests of image_compare on fixtures made with libgd (image_fixture), and of
# its PostScript path through the sorn command.
#
#   image_compare_test.sh IMAGE_COMPARE IMAGE_FIXTURE SORN_DIR
set -u
bin=$(realpath "$1") fixture=$(realpath "$2") sorn_dir=$(realpath "$3")
t=$(mktemp -d "${TMPDIR:-/tmp}/image_compare.XXXXXX") || exit 1
trap 'rm -rf "$t"' EXIT
cd "$t" || exit 1
export PATH="$sorn_dir:$PATH"

failures=0 cases=0
check() { # NAME STATUS-OF-CONDITION DETAIL
	cases=$((cases + 1))
	if [ "$2" != 0 ]; then echo "FAIL: $1: $3"; failures=$((failures + 1)); fi
}
# compare NAME WANT-STATUS WANT-STDERR|- ARGS...
compare() {
	local name=$1 want=$2 want_err=$3
	shift 3
	"$bin" "$@" >"$t/stdout" 2>"$t/stderr"
	local rc=$?
	check "$name: status" $([ $rc = "$want" ]; echo $?) "status $rc, want $want; stderr: $(cat "$t/stderr")"
	if [ "$want_err" != - ]; then
		check "$name: message" $([ "$(cat "$t/stderr")" = "$want_err" ]; echo $?) "stderr '$(cat "$t/stderr")', want '$want_err'"
	fi
}
# expect_image NAME FILE EXPECTED-DUMP
expect_image() {
	local got
	got=$("$fixture" dump "$2" 2>&1)
	check "$1: difference image" $([ "$got" = "$3" ]; echo $?) "got:
$got
want:
$3"
}

mk() { "$fixture" make "$@" || { echo "fixture failed: $*"; exit 1; }; }

# ---- geometry and pixels ----
mk a.png 4 3 336699
mk b.png 4 3 336699
compare "identical images" 0 "" a.png b.png diff.png
expect_image "identical images" diff.png "$(printf '4 3 palette2\n####\n####\n####')"

mk wide.png 6 3 336699
compare "wider second image" 0 "" a.png wide.png diff.png
expect_image "wider second image" diff.png "$(printf '6 3 palette2\n####..\n####..\n####..')"

mk big.png 6 5 336699
compare "wider and higher" 0 "" a.png big.png diff.png
expect_image "wider and higher" diff.png "$(printf '6 5 palette2\n####..\n####..\n####..\n....##\n....##')"
compare "wider and higher, other order" 0 "" big.png a.png diff.png
expect_image "wider and higher, other order" diff.png "$(printf '6 5 palette2\n####..\n####..\n####..\n....##\n....##')"

mk tall.png 4 5 336699 1,4,ff0000
compare "higher only, difference outside the common area" 0 "" a.png tall.png diff.png
expect_image "higher only" diff.png "$(printf '4 5 palette2\n####\n####\n####\n....\n....')"

mk c.png 4 3 336699 2,1,336698
compare "one pixel differs" 1 "" a.png c.png diff.png
expect_image "one pixel differs" diff.png "$(printf '4 3 palette2\n####\n##.#\n####')"

mk alpha.png 4 3 336699 0,0,33669940
compare "alpha alone differs" 1 "" a.png alpha.png diff.png
expect_image "alpha alone differs" diff.png "$(printf '4 3 palette2\n.###\n####\n####')"

# 2 x 2 RGBA PNGs of colour 0a141e with 8-bit alpha 253, 254 and 255: libgd
# keeps 7 bits of alpha, so 254 and 255 are the same pixel, 253 is not.
base64 -d >a253.png <<<iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGPgEpH7C8IMMAYAJlAE5SFro58AAAAASUVORK5CYII=
base64 -d >a254.png <<<iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGPgEpH7B8IMMAYAJm4E6RwUx6AAAAAASUVORK5CYII=
base64 -d >a255.png <<<iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGPgEpH7D8IMMAYAJowE7aLIR4MAAAAASUVORK5CYII=
compare "8-bit alpha 254 and 255 compare equal" 0 "" a254.png a255.png diff.png
compare "8-bit alpha 253 and 255 differ" 1 "" a253.png a255.png diff.png

mk a.gif 4 3 336699
compare "palette GIF against true-colour PNG" 0 "" a.gif a.png diff.png
expect_image "palette GIF against true-colour PNG" diff.png "$(printf '4 3 palette2\n####\n####\n####')"

# ---- formats by extension ----
mk photo.jpg 5 5 808080 2,2,ff0000
cp photo.jpg PHOTO.JPG
compare "capital .JPG is JPEG" 0 "" PHOTO.JPG photo.jpg diff.png
cp photo.jpg photo.jpeg
compare ".jpeg is refused" 65 'Loading image from file  "photo.jpeg" failed!' photo.jpeg photo.jpg
mkdir dir.d && cp a.png dir.d/file
compare "dot only in the directory" 65 'Loading image from file  "dir.d/file" failed!' dir.d/file a.png
cp a.png noext
compare "no extension" 64 'Filename "noext" has no file extension.' a.png noext
echo "not an image" >broken.png
compare "undecodable PNG" 65 'Loading image from file  "broken.png" failed!' a.png broken.png
compare "missing file" 66 'Failed to stat "missing.png"' missing.png a.png
compare "first failure wins" 66 'Failed to stat "missing.png"' missing.png noext

# ---- size limit: read from the header, before anything is decoded ----
# The limit is 64 Mi pixels (8192 x 8192), for inputs and difference image.
limit_msg() { echo "$1 \"$2\" of $3 x $4 pixels is larger than 67108864 pixels"; }
be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
be16() { printf "\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
png_header() { # W H: signature and IHDR only, the rest of the file missing
	printf '\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR'; be32 "$1"; be32 "$2"; printf '\x08\x06\0\0\0\0\0\0\0'
}
gif_header() { # SCREEN-W SCREEN-H IMAGE-W IMAGE-H: colour table, an extension, then the image
	printf 'GIF89a'; le16 "$1"; le16 "$2"; printf '\x80\0\0\0\0\0\xff\xff\xff'
	printf '\x21\xf9\x04\0\0\0\0\0' ; printf '\x21\xfe\x03abc\0'
	printf '\x2c\0\0\0\0'; le16 "$3"; le16 "$4"; printf '\0\x02\x02\x44\x01\0;'
}
jpeg_header() { # W H: JFIF segment, stray bytes, fill bytes, then the frame
	printf '\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0'
	printf 'xx\xff\xff\xc0\0\x11\x08'; be16 "$2"; be16 "$1"; printf '\x03\x01\x22\0\x02\x11\x01\x03\x11\x01'
}
png_header 30000 30000 >huge.png
png_header 8193 8192 >over.png
png_header 4294967295 4294967295 >max.png
gif_header 30000 30000 1 1 >screen.gif
gif_header 10 10 30000 20000 >frame.gif
jpeg_header 30000 30000 >huge.jpg
while IFS='|' read -r file w h; do
	compare "over the limit: $file" 65 "$(limit_msg Image "$file" "$w" "$h")" a.png "$file"
done <<EOF
huge.png|30000|30000
over.png|8193|8192
max.png|4294967295|4294967295
screen.gif|30000|30000
frame.gif|30000|20000
huge.jpg|30000|30000
EOF
png_header 4 3 >short.png
compare "header within the limit, data missing" 65 - a.png short.png
check "data missing: message" $([ "$(tail -n 1 "$t/stderr")" = 'Loading image from file  "short.png" failed!' ]; echo $?) "$(cat "$t/stderr")"
printf '\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xd9' >noframe.jpg
compare "JPEG without a frame" 65 'Loading image from file  "noframe.jpg" failed!' a.png noframe.jpg
mk row.png 20000 1 ffffff
mk column.png 1 20000 ffffff
compare "difference image over the limit" 65 "$(limit_msg "Difference image" "" 20000 20000 | sed 's/ "" / /')" row.png column.png diff.png
mk long.png 20000 2 ffffff
compare "long thin images within the limit" 0 "" row.png long.png diff.png
mkfifo pipe.png
cat a.png >pipe.png &
compare "input from a named pipe" 0 "" pipe.png b.png diff.png
wait

# ---- command line and output ----
compare "no arguments" 64 "Usage: image_compare image1 image2 [outimage]"
compare "one argument" 64 "Usage: image_compare image1 image2 [outimage]" a.png
compare "extra arguments ignored" 0 "" a.png b.png diff.png ignored
compare "no output name: standard output" 0 "" a.png b.png
cp "$t/stdout" stdout.png
expect_image "standard output" stdout.png "$(printf '4 3 palette2\n####\n####\n####')"
compare "output directory missing: standard output" 1 "" a.png c.png "$t/nodir/diff.png"
cp "$t/stdout" stdout.png
expect_image "output directory missing" stdout.png "$(printf '4 3 palette2\n####\n##.#\n####')"
if [ -w /dev/full ]; then
	compare "output cannot be written" 74 - a.png b.png /dev/full
	check "write failure message" $(grep -q '^Failed to write the difference image to /dev/full' "$t/stderr"; echo $?) "$(cat "$t/stderr")"
fi

# ---- PostScript through sorn ----
cat >page.ps <<'EOF'
%!PS-Adobe-3.0
%%BoundingBox: 0 0 4 3
1 0 0 setrgbcolor
0 0 4 1 rectfill
showpage
EOF
# sorn's pngalpha page starts transparent white; the band is the bottom row.
mk band.png 4 3 ffffff7f 0,2,ff0000 1,2,ff0000 2,2,ff0000 3,2,ff0000
compare "PostScript page against PNG" 0 "" page.ps band.png diff.png
check "rendered PNG left beside the input" $([ -s page.ps.png ]; echo $?) "no page.ps.png"
mk red.png 4 3 ff0000
compare "PostScript page differs" 1 "" page.ps red.png diff.png
expect_image "PostScript page differs" diff.png "$(printf '4 3 palette2\n....\n....\n####')"
# with_path DIR COMPARE-ARGS...: runs compare with DIR in front of PATH ("-":
# a PATH of only a missing directory).
with_path() {
	local dir=$1 saved=$bin
	shift
	if [ "$dir" = - ]; then
		printf '#!/bin/sh\nexec env PATH=/nonexistent "%s" "$@"\n' "$bin" >"$t/with_path"
	else
		printf '#!/bin/sh\nexec env PATH="%s:$PATH" "%s" "$@"\n' "$dir" "$bin" >"$t/with_path"
	fi
	chmod +x "$t/with_path"
	bin=$t/with_path
	compare "$@"
	bin=$saved
}
cp page.ps.png rendered.png
with_path - "no sorn on PATH" 65 'PostScript interpreter "sorn" not found on PATH' page.ps band.png
check "no sorn: earlier rendering untouched" $(cmp -s page.ps.png rendered.png; echo $?) "$(ls -l page.ps.png)"
printf '1 0 0 setrgbcolor 0 0 4 1 rectfill\n' >nopage.ps
compare "PostScript without showpage" 65 'Loading image from file  "nopage.ps" failed!' nopage.ps band.png
printf 'bogus\n' >bad.ps
compare "PostScript error fails the rendering" 65 - bad.ps band.png
check "PostScript error: message" $([ "$(cat "$t/stderr")" = "$(printf 'Error: /undefined in bogus\nRendering "bad.ps" failed: sorn exited with status 1')" ]; echo $?) "$(cat "$t/stderr")"
check "PostScript error: nothing left" $([ ! -e bad.ps.png ] && [ -z "$(ls bad.ps.png.* 2>/dev/null)" ]; echo $?) "$(ls bad.ps.png*)"
mkdir dir.ps
compare "PostScript input sorn cannot read" 65 - dir.ps band.png
check "unreadable PostScript: message" $(grep -qx 'Rendering "dir.ps" failed: sorn exited with status 1' "$t/stderr"; echo $?) "$(cat "$t/stderr")"

# A link planted where the rendering goes is replaced, not followed.
cp page.ps linked.ps
echo "precious" >victim
ln -s victim linked.ps.png
compare "planted link at the rendered name" 0 "" linked.ps band.png diff.png
check "planted link: target untouched" $([ "$(cat victim)" = precious ]; echo $?) "victim now $(head -c 40 victim | od -c | head -2)"
check "planted link: rendering in its place" $([ -f linked.ps.png ] && [ ! -L linked.ps.png ] && cmp -s linked.ps.png rendered.png; echo $?) "$(ls -l linked.ps.png)"

# What sorn is started with: a recording stand-in first in PATH.
mkdir fakebin
cat >fakebin/sorn <<EOF
#!/bin/sh
printf '[%s]' "\$@" >"$t/sorn.args"
cat >"$t/sorn.stdin"
cat "$t/red.png"
EOF
chmod +x fakebin/sorn
with_path "$t/fakebin" "sorn's command line" 0 "" page.ps red.png diff.png
check "sorn arguments" $([ "$(cat sorn.args)" = "[-dNOPAUSE][-sDEVICE=pngalpha][-sOutputFile=-][-q][-]" ]; echo $?) "$(cat sorn.args)"
check "sorn reads the PostScript file" $(cmp -s sorn.stdin page.ps; echo $?) "stdin differs"

# A sorn that writes a whole page and then fails: the page is not compared,
# and the earlier rendering stays.
cp rendered.png page.ps.png
mkdir failbin
printf '#!/bin/sh\ncat "%s"\nexit 3\n' "$t/red.png" >failbin/sorn
chmod +x failbin/sorn
with_path "$t/failbin" "sorn fails after writing a page" 65 'Rendering "page.ps" failed: sorn exited with status 3' page.ps red.png
check "failed rendering: earlier rendering untouched" $(cmp -s page.ps.png rendered.png; echo $?) "page.ps.png replaced"
printf '#!/bin/sh\nkill -9 $$\n' >failbin/sorn
with_path "$t/failbin" "sorn killed" 65 'Rendering "page.ps" failed: sorn was killed by signal 9' page.ps red.png
check "failed renderings leave no temporary files" $([ -z "$(ls page.ps.png.* 2>/dev/null)" ]; echo $?) "$(ls page.ps.png.*)"

# ---- files the caller may not read ----
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
	chmod 0755 "$t"
	mk secret.png 4 3 336699
	chmod 0600 secret.png
	as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	"${as_nobody[@]}" "$bin" a.png secret.png "$t/out.png" >/dev/null 2>"$t/stderr"
	rc=$?
	check "unreadable input" $([ $rc = 66 ] && [ "$(cat "$t/stderr")" = 'Failed to open "secret.png"' ]; echo $?) "status $rc: $(cat "$t/stderr")"
	mkdir -m 0755 ro && cp page.ps ro/page.ps && chmod 0755 ro
	"${as_nobody[@]}" "$bin" ro/page.ps band.png >/dev/null 2>"$t/stderr"
	rc=$?
	check "rendered PNG cannot be made" $([ $rc = 66 ] && [ "$(cat "$t/stderr")" = 'Failed to open converted "ro/page.ps.png"' ]; echo $?) "status $rc: $(cat "$t/stderr")"
	# An earlier rendering beside a PostScript file the caller cannot read
	# is not compared.
	cp page.ps secret.ps && chmod 0600 secret.ps && cp band.png secret.ps.png && chmod 0666 secret.ps.png
	"${as_nobody[@]}" "$bin" secret.ps band.png >/dev/null 2>"$t/stderr"
	rc=$?
	check "unreadable PostScript input" $([ $rc = 66 ] && [ "$(cat "$t/stderr")" = 'Failed to open "secret.ps"' ]; echo $?) "status $rc: $(cat "$t/stderr")"
else
	echo "note: not root, the unreadable-file cases did not run"
fi

echo "$((cases - failures)) passed, $failures failed"
[ $failures = 0 ]
