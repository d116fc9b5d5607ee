#!/bin/bash
# Times image_compare against ImageMagick's compare on one pair of large
# images (default 4000x4000, a colour ramp or pseudo-random noise, with a
# few hundred changed pixels).  Run by hand, never from ctest:
#
#   qa/misc/bench/image_compare_bench.sh BUILD_DIR [SIZE] [RUNS] [gradient|noise]
#
# ImageMagick is needed only here: apt-get install --no-install-recommends imagemagick
set -eu
build=$(realpath "$1") size=${2:-4000} runs=${3:-3} pattern=${4:-gradient}
bin=$build/misc/image_compare
fixture=$build/qa/misc/misc_image_fixture
[ -x "$fixture" ] || fixture=$(find "$build" -name misc_image_fixture -type f | head -1)
command -v compare >/dev/null || { echo "ImageMagick's compare is not installed"; exit 1; }
t=$(mktemp -d "${TMPDIR:-/tmp}/image_compare_bench.XXXXXX")
trap 'rm -rf "$t"' EXIT

pixels=()
for i in $(seq 0 299); do pixels+=("$((i * 13 % size)),$((i * 29 % size)),ff00ff"); done
"$fixture" make "$t/a.png" "$size" "$size" "$pattern"
"$fixture" make "$t/b.png" "$size" "$size" "$pattern" "${pixels[@]}"
echo "images: ${size}x${size} $pattern, $(du -h "$t/a.png" | cut -f1) each, $(nproc) cores"

# best_of CMD...: best wall time of $runs runs, in seconds
best_of() {
	local best=
	for _ in $(seq "$runs"); do
		local s e
		s=$(date +%s.%N)
		"$@" >/dev/null 2>&1 || true
		e=$(date +%s.%N)
		best=$(echo "$s $e ${best:-1e9}" | awk '{d = $2 - $1; print (d < $3) ? d : $3}')
	done
	echo "$best"
}

ours=$(best_of "$bin" "$t/a.png" "$t/b.png" "$t/ours.png")
theirs=$(best_of compare -metric AE "$t/a.png" "$t/b.png" "$t/theirs.png")
theirs1=$(MAGICK_THREAD_LIMIT=1 best_of compare -metric AE "$t/a.png" "$t/b.png" "$t/theirs.png")
set +e
"$bin" "$t/a.png" "$t/b.png" "$t/ours.png"; status=$?
set -e
printf 'image_compare:                     %.3f s (status %d)\n' "$ours" "$status"
printf 'ImageMagick compare:               %.3f s\n' "$theirs"
printf 'ImageMagick compare, one thread:   %.3f s\n' "$theirs1"
awk -v a="$ours" -v b="$theirs" -v c="$theirs1" \
	'BEGIN { printf "ratio compare/image_compare:       %.2f (one thread: %.2f)\n", b / a, c / a }'
