#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package and the image are the same bytes whenever they are built from
# the same commit, with nothing exported: twice from the build directory
# given, and from two `git archive` exports of HEAD in two other directories,
# each built afresh. When the checkout has no uncommitted change, the exports'
# must also equal the checkout's. An image build refuses a lock whose
# checksum the fetched file does not have.
# Usage: tests/reproducible/run.sh path/to/build/release path/to/calc_VERSION_ARCH.deb
# Skips the image where it cannot be built (scripts/image.sh needs root).
set -euo pipefail
build=$(realpath "$1")
deb=$(realpath "$2")
repo=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/lib/results.sh
. "$repo/tests/lib/results.sh"

digest() { sha256sum "$1" | cut -c1-64; }
clean=true
git -C "$repo" diff-index --quiet HEAD -- 2>/dev/null || clean=false
$clean || echo "     uncommitted changes: the exports are compared with each other only"

# The package twice from the same build, then from two exports.
(cd "$build" && cpack -G DEB -B "$work/again" >/dev/null 2>&1)
deb_again=$(ls "$work"/again/calc_*.deb)
exports=()
for name in export-a elsewhere/export-b; do
  dir=$work/$name
  mkdir -p "$dir"
  git -C "$repo" archive --format=tar HEAD | tar -x -C "$dir"
  cmake -S "$dir" -B "$dir/build/release" -DCMAKE_BUILD_TYPE=Release -DCALC_TESTS=OFF \
    -DCALC_BENCH=OFF >/dev/null
  cmake --build "$dir/build/release" -j "$jobs" --target calc >/dev/null
  (cd "$dir/build/release" && cpack -G DEB >/dev/null 2>&1)
  exports+=("$dir")
done
deb_a=$(ls "${exports[0]}"/build/release/calc_*.deb)
deb_b=$(ls "${exports[1]}"/build/release/calc_*.deb)
status=0
for f in "$deb" "$deb_again" "$deb_a" "$deb_b"; do
  echo "     $(digest "$f")  $(stat -c %s "$f") bytes  ${f#"$work/"}"
done
[ "$(digest "$deb")" = "$(digest "$deb_again")" ] || { echo "  two packages of one build differ"; status=1; }
[ "$(digest "$deb_a")" = "$(digest "$deb_b")" ] || { echo "  the exports' packages differ"; status=1; }
if $clean && [ "$(digest "$deb")" != "$(digest "$deb_a")" ]; then
  echo "  the export's package is not the checkout's"
  status=1
fi
result "the package: the same bytes twice from a checkout and from two git archive exports" "$status"

if [ "$(id -u)" -ne 0 ]; then
  echo "image reproducibility skipped: scripts/image.sh needs root"
  summary reproducible
  exit
fi
image_digests() { # ARCHIVE: the archive's digest and the manifest's
  local manifest
  manifest=$(tar -xOf "$1" ./index.json | python3 -c 'import json,sys; print(json.load(sys.stdin)["manifests"][0]["digest"])')
  echo "$(digest "$1") $(stat -c %s "$1") bytes, manifest $manifest"
}
status=0
one=$("$repo/scripts/image.sh" "$deb" 2>/dev/null | tail -1)
cp "$one" "$work/image-1.tar"
two=$("$repo/scripts/image.sh" "$deb" 2>/dev/null | tail -1)
cp "$two" "$work/image-2.tar"
# The exports fetch the locked packages afresh.
a=$("${exports[0]}/scripts/image.sh" "$deb_a" 2>/dev/null | tail -1)
b=$("${exports[1]}/scripts/image.sh" "$deb_b" 2>/dev/null | tail -1)
for f in "$work/image-1.tar" "$work/image-2.tar" "$a" "$b"; do
  echo "     $(image_digests "$f")  ${f#"$work/"}"
done
cmp -s "$work/image-1.tar" "$work/image-2.tar" || { echo "  two images of one checkout differ"; status=1; }
cmp -s "$a" "$b" || { echo "  the exports' images differ"; status=1; }
if $clean && ! cmp -s "$work/image-1.tar" "$a"; then
  echo "  the export's image is not the checkout's"
  status=1
fi
result "the image: the same bytes twice from a checkout and from two git archive exports" "$status"

# A lock whose checksum the mirror's file does not have, and one that lacks
# a dependency: both refused, and no image written.
status=0
lock=${exports[0]}/deploy/image.lock
cp "$lock" "$work/lock"
rm -rf "${exports[0]}/build/image"
sed -i '/^libc6 / s/[0-9a-f]\{64\}$/0000000000000000000000000000000000000000000000000000000000000000/' "$lock"
if out=$("${exports[0]}/scripts/image.sh" "$deb_a" 2>&1); then
  echo "  a wrong checksum was taken"
  status=1
else
  grep -q 'refused' <<<"$out" || { echo "  $out" | tail -3; status=1; }
fi
grep -v '^libstdc++6 ' "$work/lock" >"$lock"
if out=$("${exports[0]}/scripts/image.sh" "$deb_a" 2>&1); then
  echo "  a lock without libstdc++6 was taken"
  status=1
else
  grep -q 'has no libstdc++6' <<<"$out" || { echo "  $out" | tail -3; status=1; }
fi
ls "${exports[0]}"/build/image/*.oci.tar >/dev/null 2>&1 && { echo "  an image was written"; status=1; }
result "the image build refuses a lock with a wrong checksum or without a dependency" "$status"

summary reproducible
