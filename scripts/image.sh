#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the container image of calc from Debian packages alone: the root file
# system is the libraries the package depends on as Debian bookworm ships them,
# at the versions and checksums of deploy/image.lock, /etc/os-release from
# base-files, and the binary from the project's own package; umoci makes it an
# OCI image. No registry image, no shell, no package manager: the service needs
# none of them at run time.
#
# Usage: scripts/image.sh [path/to/calc_VERSION_ARCH.deb]
#        scripts/image.sh --update-lock [path/to/calc_VERSION_ARCH.deb]
# Without a package, the one in build/release is built first (cpack). Writes an
# OCI image layout in a tar file, build/image/calc-VERSION.oci.tar, and beside
# it the image's bill of materials, calc-VERSION.spdx.json (SPDX 2.3, also in
# the image as /usr/share/doc/calc/calc.spdx.json); prints the archive's path
# on the last line. The same sources and lock give the same bytes, from a git
# checkout or a `git archive` export, with nothing exported.
#
# The build fetches exactly the locked files and refuses any whose checksum
# differs, or a lock that no longer covers the package's dependencies.
# --update-lock resolves the dependencies against the mirror as it is now and
# rewrites the lock (then commit it). The mirrors are this machine's apt
# sources for bookworm and bookworm-security; CALC_DEBIAN_MIRROR and
# CALC_DEBIAN_SECURITY_MIRROR name others, such as a snapshot of the archive
# from the lock's day, which still has a locked version the mirror dropped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh image >&2

update_lock=false
if [ "${1:-}" = --update-lock ]; then
  update_lock=true
  shift
fi
lock=deploy/image.lock
suite=bookworm
# The archive of a suite in this machine's apt sources, without the last slash.
source_of() { # SUITE
  apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 2>/dev/null |
    awk -v suite="$1" '$1 == suite {sub("/$", "", $2); print $2; exit}'
}
declare -A mirror_of=(
  [debian]=${CALC_DEBIAN_MIRROR:-$(source_of "$suite")}
  [debian-security]=${CALC_DEBIAN_SECURITY_MIRROR:-$(source_of "$suite-security")}
)
for archive in debian debian-security; do
  [ -n "${mirror_of[$archive]}" ] || {
    echo "no apt source for the $archive archive of $suite: set CALC_${archive^^}_MIRROR" | tr - _ >&2
    exit 1
  }
done
# Where the sources are published: the image's org.opencontainers.image.source.
source_url=https://calc.invalid/calc.git
licenses=Apache-2.0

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
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# The package's dependencies, the first of alternatives, as "name (constraint)".
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/^ *//; s/ *$//')

out=build/image
mkdir -p "$out"
work=$(realpath "$(mktemp -d "$out/staging.XXXXXX")")
trap 'rm -rf "$work"' EXIT
read -r epoch revision < <(scripts/source-date.sh)
export SOURCE_DATE_EPOCH=$epoch

if $update_lock; then
  # A private apt state: the suite, its updates and its security archive,
  # signed by Debian's archive keys; nothing installed.
  apt_dir=$work/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/none"
  : >"$apt_dir/status"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb [signed-by=$keyring] ${mirror_of[debian]} $suite main"
    echo "deb [signed-by=$keyring] ${mirror_of[debian]} $suite-updates main"
    echo "deb [signed-by=$keyring] ${mirror_of[debian-security]} $suite-security main"
  } >"$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
            -o "Dir::Cache=$apt_dir/cache" -o Dir::Etc::Preferences=/dev/null
            -o "Dir::Etc::PreferencesParts=$apt_dir/none" -o "APT::Architecture=$arch"
            -o "APT::Architectures=$arch" -o APT::Install-Recommends=false -o Debug::NoLocking=1
            -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" -qq update >&2
  names=$(sed 's/ *(.*//' <<<"$depends" | paste -sd' ')
  # The dependencies and theirs, as installing them on an empty system would
  # take them; and base-files alone, for /etc/os-release.
  # shellcheck disable=SC2086 # the names are words
  { apt-get "${apt_opts[@]}" -qq --print-uris install $names
    apt-get "${apt_opts[@]}" -qq --print-uris download base-files; } >"$work/uris"
  {
    echo "# SPDX-License-Identifier: Apache-2.0"
    echo "# The Debian packages of the container image (scripts/image.sh), one a line:"
    echo "# package version architecture archive path sha256. Refresh: scripts/image.sh --update-lock"
    while read -r url file _; do
      url=${url//\'/}
      IFS=_ read -r name ver _ <<<"${file%.deb}"
      ver=$(printf '%b' "${ver//%/\\x}")
      for archive in debian-security debian; do
        [[ $url == "${mirror_of[$archive]}/"* ]] && break
      done
      fields=$(apt-cache "${apt_opts[@]}" show "$name=$ver")
      path=$(sed -n 's/^Filename: //p' <<<"$fields" | head -1)
      checksum=$(sed -n 's/^SHA256: //p' <<<"$fields" | head -1)
      echo "$name $ver $arch $archive $path $checksum"
    done < <(grep "^'" "$work/uris" | sort -u) | sort
  } >"$lock.new"
  mv "$lock.new" "$lock"
  echo "$lock:" >&2
  grep -v '^#' "$lock" | cut -d' ' -f1,2 >&2
fi

# The lock must give every dependency at a version that satisfies it.
declare -A locked_version=()
while read -r name ver larch _; do
  [ "$larch" = "$arch" ] && locked_version[$name]=$ver
done < <(grep -v '^#' "$lock")
while read -r dependency; do
  name=${dependency%% *}
  have=${locked_version[$name]:-}
  [ -n "$have" ] || { echo "$lock has no $name for $arch: scripts/image.sh --update-lock" >&2; exit 1; }
  if [[ $dependency =~ \((.*)\ (.*)\) ]] &&
    ! dpkg --compare-versions "$have" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"; then
    echo "$lock has $name $have, the package needs $dependency: scripts/image.sh --update-lock" >&2
    exit 1
  fi
done <<<"$depends"

# The locked files, kept in build/image/debs by checksum; any file whose
# checksum is not the lock's is refused.
cache=$out/debs
mkdir -p "$cache" "$work/debs"
while read -r name ver larch archive path checksum; do
  [ "$larch" = "$arch" ] || continue
  file=$cache/$checksum.deb
  if ! echo "$checksum  $file" | sha256sum -c --status 2>/dev/null; then
    url=${mirror_of[$archive]}/$path
    curl -fsS --retry 3 -o "$file.part" "$url" ||
      { echo "cannot fetch $url (gone from the mirror? see the head of scripts/image.sh)" >&2; exit 1; }
    if ! echo "$checksum  $file.part" | sha256sum -c --status; then
      rm -f "$file.part"
      echo "$url does not have the checksum $lock gives ($checksum): refused" >&2
      exit 1
    fi
    mv "$file.part" "$file"
  fi
  [ "$(dpkg-deb -f "$file" Package)_$(dpkg-deb -f "$file" Version)" = "${name}_$ver" ] ||
    { echo "$url is not $name $ver" >&2; exit 1; }
  ln -s "$(realpath "$file")" "$work/debs/$name.deb"
done < <(grep -v '^#' "$lock")

# The packages unpacked into a /usr-merged root, as Debian 12 installs them;
# none of their scripts runs. Of base-files only what names the system.
root=$work/rootfs
mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root/etc" "$root/tmp" "$root/proc" "$root/sys" "$root/dev"
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
for package in "$work"/debs/*.deb; do
  [ "$(basename "$package")" = base-files.deb ] && continue
  dpkg-deb --fsys-tarfile "$package" | tar -x --keep-directory-symlink -C "$root"
done
dpkg-deb --fsys-tarfile "$deb" |
  tar -x --keep-directory-symlink -C "$root" ./usr/bin/calc ./usr/share/doc/calc/copyright
dpkg-deb --fsys-tarfile "$work/debs/base-files.deb" |
  tar -x --keep-directory-symlink -C "$root" ./etc/os-release ./usr/lib/os-release \
    ./etc/debian_version ./usr/share/doc/base-files/copyright

# Only the shared objects the binary loads, and what they load: the loader,
# libstdc++, libm, libgcc_s and libc (the service resolves no names and
# converts no characters, so nothing is loaded later).
declare -A keep=()
keep_path() { # PATH in the image; its links and what they name, the last in $resolved
  local path=$1
  while :; do
    keep[$path]=1
    [ -L "$root$path" ] || break
    local target
    target=$(readlink "$root$path")
    [[ $target == /* ]] || target=$(dirname "$path")/$target
    path=$(realpath -m -s "$target")
    path=${path/#\/lib\//\/usr\/lib\/}
    path=${path/#\/lib64\//\/usr\/lib64\/}
  done
  resolved=$path
}
queue=(/usr/bin/calc)
interpreter=$(readelf -lW "$root/usr/bin/calc" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
keep_path "/usr${interpreter#/usr}"
while ((${#queue[@]})); do
  object=${queue[0]}
  queue=("${queue[@]:1}")
  for soname in $(readelf -dW "$root$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=/usr/lib/$multiarch/$soname
    [ -e "$root$path" ] || { echo "$soname, which $object needs, is not in the image" >&2; exit 1; }
    [ -n "${keep[$path]:-}" ] && continue
    keep_path "$path"
    queue+=("$resolved")
  done
done
while IFS= read -r -d '' object; do
  [ -n "${keep[${object#"$root"}]:-}" ] || rm -f "$object"
done < <(find "$root/usr/lib" "$root/usr/lib64" \( -type f -o -type l \) -name '*.so*' -print0)

# What no process in the image uses: the character set converters of iconv,
# documentation but the copyright files, debugger and lintian files, the
# loader's configuration (there is no cache to build) and empty directories.
rm -rf "$root"/usr/lib/*/gconv "$root"/usr/share/gcc "$root"/usr/share/gdb "$root"/usr/share/lintian \
  "$root"/usr/lib/*/audit "$root"/usr/libexec "$root"/etc/ld.so.conf.d "${root:?}"/usr/share/locale
find "$root"/usr/share/doc -type f ! -name copyright -delete
find "$root"/usr/share/doc -xtype l -delete
find "$root/usr" -depth -type d -empty -delete
find "$root" -maxdepth 1 -xtype l -delete
chmod 1777 "$root/tmp"
if [ -e "$root/usr/bin/sh" ] || [ -e "$root/usr/bin/bash" ]; then
  echo "the image has a shell" >&2
  exit 1
fi

# For image scanners a status file per package in /var/lib/dpkg/status.d
# (dpkg's own database stays empty: nothing is installed with dpkg).
mkdir -p "$root/var/lib/dpkg/status.d"
for package in "$work"/debs/*.deb "$deb"; do
  name=$(dpkg-deb -f "$package" Package)
  { echo "Package: $name"; echo "Status: install ok installed"
    dpkg-deb -f "$package" | grep -v "^Package:"; } >"$root/var/lib/dpkg/status.d/$name"
done

# The bill of materials: every package of the image, from the same files.
description=$(dpkg-deb -f "$deb" Description | head -1)
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
sbom=$root/usr/share/doc/calc/calc.spdx.json
python3 scripts/image-sbom.py --status "$root/var/lib/dpkg/status.d" --lock "$lock" \
  --deb "$deb" --created "$created" --revision "$revision" --source "$source_url" \
  --license "$licenses" >"$sbom"
chmod 644 "$sbom"

# One layer; the same bytes for the same files: names sorted, times clamped,
# owners by number.
tar_opts=(--sort=name --format=gnu --numeric-owner --owner=0 --group=0
          --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime)
tar "${tar_opts[@]}" -C "$root" -cf "$work/layer.tar" .

# The reference podman and skopeo give the image they load: calc:VERSION.
image=$work/oci:calc:$version
umoci init --layout "$work/oci"
umoci new --image "$image"
umoci raw add-layer --image "$image" --history.created "$created" \
  --history.created_by "scripts/image.sh: Debian $suite $(grep -v '^#' "$lock" | cut -d' ' -f1,2 |
    tr ' ' = | paste -sd' ') and $(basename "$deb")" \
  "$work/layer.tar"
# The same descriptions as labels of the configuration (what `podman inspect`
# shows) and as annotations of the manifest (what registries show).
describe=()
for entry in "title=calc" "description=$description" "version=$version" "revision=$revision" \
  "source=$source_url" "licenses=$licenses" "created=$created"; do
  describe+=(--config.label "org.opencontainers.image.$entry"
             --manifest.annotation "org.opencontainers.image.$entry")
done
umoci config --image "$image" --created "$created" --history.created "$created" \
  --history.created_by "scripts/image.sh: the entry point, user, port and descriptions" \
  --architecture "$arch" --os linux \
  --config.user 65532:65532 --config.exposedports 9001/tcp --config.entrypoint /usr/bin/calc \
  --config.workingdir / --config.stopsignal SIGTERM "${describe[@]}"
umoci gc --layout "$work/oci"

archive=$out/calc-$version.oci.tar
tar "${tar_opts[@]}" -C "$work/oci" -cf "$archive.new" .
mv "$archive.new" "$archive"
cp "$sbom" "$out/calc-$version.spdx.json"
realpath "$archive"
