#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building, testing and benchmarking need.
# Usage: scripts/install-deps.sh [build|quick|test|bench|lab|image]
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(cmake g++ make)
# The container image (scripts/image.sh) and its test: the tools that fetch,
# check and unpack Debian packages, and an OCI image tool.
image_pkgs=(umoci dpkg-dev binutils debian-archive-keyring python3 curl iproute2)
test_pkgs=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev python3 curl
           nodejs npm chromium dpkg-dev lintian devscripts reuse man-db systemd haproxy nginx-light
           wrk nghttp2-client openssl socat iproute2 nftables "${image_pkgs[@]}")

# Node.js installed from outside Debian brings its own npm, and Debian's npm
# package conflicts with it; any of Debian's nginx flavours will do for the
# lab, and nginx-light conflicts with the others: for these a command on PATH
# will do.
declare -A command_of=([nodejs]=node [npm]=npm [nginx-light]=nginx [iproute2]=ip)

case "${1:-test}" in
  build) pkgs=("${build_pkgs[@]}") ;;
  quick) pkgs=("${build_pkgs[@]}" libgtest-dev libgmock-dev) ;;
  bench) pkgs=("${build_pkgs[@]}" wrk curl libbenchmark-dev) ;;
  lab) pkgs=("${build_pkgs[@]}" haproxy nginx-light wrk nghttp2-client openssl socat iproute2 nftables
             curl python3) ;;
  image) pkgs=("${build_pkgs[@]}" "${image_pkgs[@]}") ;;
  *) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  [ -n "${command_of[$p]:-}" ] && command -v "${command_of[$p]}" >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
