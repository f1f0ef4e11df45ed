#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the container image of calc from Debian packages alone: the root file
# system is the libraries the package depends on (libc6, libgcc-s1, libstdc++6)
# as Debian ships them, fetched with mmdebstrap, and the binary from the
# project's own package; umoci makes it an OCI image. No registry image, no
# shell, no package manager: the service needs none of them at run time.
#
# Usage: scripts/image.sh [path/to/calc_VERSION_ARCH.deb]
# Without a package, the one in build/release is built first (cpack). Writes an
# OCI image layout in a tar file, build/image/calc-VERSION.oci.tar, and prints
# its path on the last line. Needs root (mmdebstrap extracts as root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh image >&2

if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  # A build there keeps its settings; a new one needs no test libraries.
  [ -f build/release/CMakeCache.txt ] ||
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCALC_TESTS=OFF -DCALC_BENCH=OFF >&2
  cmake --build build/release -j "$(nproc)" --target calc >&2
  rm -f build/release/calc_*.deb
  (cd build/release && cpack -G DEB >/dev/null)
  deb=$(realpath build/release/calc_*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
# The package's dependencies, without versions; the first of alternatives.
packages=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | paste -sd,)

out=build/image
mkdir -p "$out"
work=$(mktemp -d "$out/staging.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The same sources and the same Debian packages give the same image.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

# The extract variant unpacks the packages and runs none of their scripts. The
# hook adds the binary and, for image scanners, a status file per package in
# /var/lib/dpkg/status.d (dpkg's own database stays empty: nothing is
# installed with dpkg).
hook='set -e
root=$1
dpkg-deb --fsys-tarfile "$CALC_DEB" | tar -x -C "$root" ./usr/bin/calc ./usr/share/doc/calc/copyright
mkdir -p "$root/var/lib/dpkg/status.d"
for deb in "$root"/var/cache/apt/archives/*.deb "$CALC_DEB"; do
  name=$(dpkg-deb -f "$deb" Package)
  { dpkg-deb -f "$deb" Package; echo "Status: install ok installed"
    dpkg-deb -f "$deb" | grep -v "^Package:"; } >"$root/var/lib/dpkg/status.d/$name"
done'
CALC_DEB=$deb mmdebstrap --quiet --variant=extract --architectures="$arch" \
  --include="$packages" --format=directory --extract-hook="$hook" bookworm "$work/rootfs" >&2

# What no process in the image uses: apt's and dpkg's files, the character set
# converters of iconv (8 MB; the service converts nothing), documentation but
# the copyright files, debugger scripts, and the device nodes and /etc files
# that every container runtime provides itself.
root=${work:?}/rootfs
rm -rf "$root"/etc/apt "$root"/etc/dpkg "$root"/var/cache "$root"/var/lib/apt "$root"/var/log \
  "$root"/var/lib/dpkg/{alternatives,info,triggers,updates,arch,status} \
  "$root"/usr/lib/*/gconv "$root"/usr/share/gcc "$root"/usr/share/gdb "$root"/usr/share/lintian \
  "$root"/etc/fstab "$root"/etc/hostname "$root"/etc/resolv.conf "${root:?}"/dev/*
find "$root"/usr/share/doc -type f ! -name copyright -delete
find "$root"/usr/share/doc -xtype l -delete
mkdir -p "$root"/proc "$root"/sys
chmod 1777 "$root"/tmp
if [ -e "$root/bin/sh" ] || [ -e "$root/usr/bin/sh" ]; then echo "the image has a shell" >&2; exit 1; fi

# One layer; the same bytes for the same files: names sorted, times clamped,
# owners by number.
tar_opts=(--sort=name --format=gnu --numeric-owner --owner=0 --group=0
          --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime)
tar "${tar_opts[@]}" -C "$root" -cf "$work/layer.tar" .

created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
# The reference podman and skopeo give the image they load: calc:VERSION.
image=$work/oci:calc:$version
umoci init --layout "$work/oci"
umoci new --image "$image"
umoci raw add-layer --image "$image" --history.created "$created" \
  --history.created_by "scripts/image.sh: Debian bookworm $packages and $(basename "$deb")" \
  "$work/layer.tar"
umoci config --image "$image" --created "$created" --history.created "$created" \
  --architecture "$arch" --os linux \
  --config.user 65532:65532 --config.exposedports 9001/tcp --config.entrypoint /usr/bin/calc \
  --config.workingdir / --config.stopsignal SIGTERM \
  --config.label org.opencontainers.image.title=calc \
  --config.label "org.opencontainers.image.version=$version"
umoci gc --layout "$work/oci"

archive=$out/calc-$version.oci.tar
tar "${tar_opts[@]}" -C "$work/oci" -cf "$archive.new" .
mv "$archive.new" "$archive"
realpath "$archive"
