#!/bin/bash
# The GPU suite installed and run from the install tree: installs the GPU
# folders of a build into a staging directory (DESTDIR), lays it over the
# install prefix in a private mount namespace (read-only, the host's files
# stay as they are) and runs the installed gpu-suite there, on the quick
# programs (the long store loops and the tiled-object programs, which
# scale with the machine's RAM and fences, add time, not install coverage).
#   install_test.sh BUILD_DIR PREFIX
# Exit status 0 when it works, 1 when not, 77 when the namespace or the
# overlay cannot be made here.
set -u
build=$1 prefix=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gpu-install-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

# The folders whose install rules make up the GPU suite; "." is the top
# level, which installs the suite manifest.
for dir in . platform/varo platform/drm_mirel platform/drm_model platform/runner tests; do
  if ! DESTDIR="$tmp/root" cmake -DCMAKE_INSTALL_LOCAL_ONLY=ON -P "$build/$dir/cmake_install.cmake" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    echo "CHECK FAILED: install of $dir"
    exit 1
  fi
done

if [ ! -d "$prefix" ]; then
  echo "install_test: the prefix $prefix does not exist here; cannot lay the tree over it" >&2
  exit 77
fi
if ! unshare -m --propagation private mount -t overlay overlay \
      -o "lowerdir=$tmp/root$prefix:$prefix" "$prefix" 2>"$tmp/mount.err"; then
  cat "$tmp/mount.err" >&2
  echo "install_test: no private mount namespace with an overlay here" >&2
  exit 77
fi

# In the namespace only the installed tree is used: the manifest, programs,
# model and library come from the prefix, and the build tree is hidden.
build_abs=$(cd "$build" && pwd)
hide=$build_abs
case "$tmp/" in "$build_abs"/*) hide= ;; esac # the staging tree must stay visible
unshare -m --propagation private bash -c '
  mount -t overlay overlay -o "lowerdir=$1/root$2:$2" "$2" || exit 90
  [ -z "$3" ] || mount -t tmpfs none "$3" || exit 90
  cd /
  # (not bo_share_roundtrip, whose loops take minutes)
  "$2/bin/gpu-suite" --junit "$1/report.xml" "bo_[a-eg-r]*" "bo_s[!h]*" "bo_fd*" bo_tiling_vs_upload submit_smoke
 ' run "$tmp" "$prefix" "$hide" >"$tmp/out" 2>&1
status=$?
cat "$tmp/out"

failed=0
check() { # description, command...
  local what=$1; shift
  if ! "$@"; then echo "CHECK FAILED: $what"; failed=1; fi
}
check "installed gpu-suite exits 0 (got $status)" test "$status" -eq 0
check "installed bo_smoke passes" grep -Eq '^  bo_smoke +3 pass +0 skip +0 fail' "$tmp/out"
check "report written" test -s "$tmp/report.xml"
if command -v python3 >/dev/null; then
  check "report is well-formed XML" python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
    "$tmp/report.xml"
fi
exit $failed
