#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Debian package cpack built: its files, its changelog, lintian's
# verdict and what its maintainer scripts do with the unit.
# Usage: tests/package/run.sh path/to/calc_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/lib/results.sh
. "$(dirname "$0")/../lib/results.sh"

dpkg-deb -c "$deb" >"$work/contents"
status=0
for f in ./usr/bin/calc ./usr/lib/systemd/system/calc.service ./usr/share/doc/calc/README.md \
  ./usr/share/doc/calc/copyright ./usr/share/doc/calc/changelog.gz \
  ./usr/share/man/man8/calc.8.gz; do
  grep -q " $f\$" "$work/contents" || { echo "  $deb lacks $f"; status=1; }
done
# The test data of the number reader has a licence of its own; it stays out.
if grep -qi 'float-parse\|testdata' "$work/contents"; then echo "  test data in the package"; status=1; fi
result "the binary, the unit, the manual page, README, copyright and changelog" "$status"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
status=0
zcat "$work/root/usr/share/doc/calc/changelog.gz" >"$work/changelog"
version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || status=1
[ "$version" = "$(dpkg-deb -f "$deb" Version)" ] || {
  echo "  the changelog's latest version is '$version', the package's $(dpkg-deb -f "$deb" Version)"
  status=1
}
# gzip -9n: no name or time stored, so the same sources give the same bytes.
for gz in usr/share/doc/calc/changelog.gz usr/share/man/man8/calc.8.gz; do
  [ "$(od -An -tu4 -j4 -N4 "$work/root/$gz" | tr -d ' ')" = 0 ] || {
    echo "  $gz keeps a time"
    status=1
  }
done
grep -q '^Files: \*' "$work/root/usr/share/doc/calc/copyright" || status=1
result "a changelog of the package's version, compressed without name or time; a copyright file" "$status"

status=0
man_out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man8/calc.8.gz" \
  2>&1 >"$work/man.txt") || status=1
[ -z "$man_out" ] || { echo "$man_out"; status=1; }
for text in 9001 "EXIT STATUS" "Не удалось запустить сервер" "http: Accept error" SIGTERM; do
  grep -q "$text" "$work/man.txt" || { echo "  the manual page does not say $text"; status=1; }
done
result "the manual page renders without warnings and names the port, the log lines and the exit status" "$status"

if command -v lintian >/dev/null; then
  status=0
  # Errors and warnings fail; the remaining information tags are listed, and
  # none may be about hardening or sections a stripped binary would not keep.
  lintian --display-info --pedantic --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || status=$?
  grep -v 'root privileges' "$work/lintian" || true
  if grep -E 'hardening-|binary-has-unneeded-section|unstripped' "$work/lintian" >/dev/null; then
    status=1
  fi
  result "lintian: no error, no warning, no hardening or unneeded section tag" "$status"
else
  echo "lintian check skipped: lintian is not installed"
fi

# Debian's hardening of the packaged binary, as hardening-check sees it. Its
# control flow check is left out: Debian 12's C library start files are not
# marked for it, so no binary linked with them is (cmake/hardening.cmake).
if command -v hardening-check >/dev/null; then
  status=0
  hardening-check --nocfprotection "$work/root/usr/bin/calc" || status=$?
  # No debug information, compiler identification or build notes left.
  sections=$(readelf -SW "$work/root/usr/bin/calc" | grep -oE ' \.(debug_[a-z_]+|comment|note)( |$)' |
    paste -sd' ' || true)
  [ -z "$sections" ] || { echo "  the packaged binary keeps$sections"; status=1; }
  result "hardening-check: PIE, stack protector, fortify, RELRO, BIND_NOW; no debug section" "$status"
else
  echo "hardening check skipped: hardening-check (devscripts) is not installed"
fi

# The maintainer scripts, run against a private copy of systemd's directories
# in a mount namespace of their own, with systemctl and deb-systemd-invoke
# replaced by recorders: nothing on this machine is enabled or started.
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "maintainer scripts check skipped: no mount namespace can be made here"
elif ! command -v deb-systemd-helper >/dev/null; then
  echo "maintainer scripts check skipped: deb-systemd-helper is not installed"
else
  mkdir -p "$work/bin"
  for tool in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
  done
  # deb-systemd-helper enables through "systemctl --root=/ preset", which only
  # writes links in the directories the namespace replaced; that one runs.
  real_systemctl=$(command -v systemctl || echo /bin/false)
  printf 'case "$1" in --root=*) exec %s "$@" ;; esac\n' "$real_systemctl" >>"$work/bin/systemctl"
  chmod +x "$work/bin/"*
  status=0
  CONTROL=$work/control UNIT=$work/root/usr/lib/systemd/system/calc.service CALLS=$work/calls \
    PATH=$work/bin:$PATH unshare --mount --propagation private bash -euc '
    for d in /etc/systemd/system /var/lib/systemd /run/systemd /usr/lib/systemd/system; do
      mkdir -p "$d" && mount -t tmpfs tmpfs "$d"
    done
    mkdir /run/systemd/system
    cp "$UNIT" /usr/lib/systemd/system/
    wants=/etc/systemd/system/multi-user.target.wants/calc.service
    step() {
      : >"$CALLS"
      DPKG_MAINTSCRIPT_PACKAGE=calc DPKG_MAINTSCRIPT_NAME=$1 "$CONTROL/$@" 2>>"$CALLS.err"
    }
    expect() { grep -qx "$1" "$CALLS" || { echo "  $2: no \"$1\" in: $(tr "\n" ";" <"$CALLS")"; exit 1; }; }
    step postinst configure
    [ -L "$wants" ] || { echo "  installing did not enable calc.service"; exit 1; }
    expect "deb-systemd-invoke start calc.service" "installing"
    step postinst configure 1.0.0
    expect "deb-systemd-invoke restart calc.service" "upgrading"
    step prerm remove
    expect "deb-systemd-invoke stop calc.service" "removing"
    step postrm remove
    step postrm purge
    [ ! -e "$wants" ] || { echo "  purging left calc.service enabled"; exit 1; }
  ' || { status=$?; cat "$work/calls.err"; }
  result "maintainer scripts: install enables and starts, upgrade restarts, remove stops, purge forgets" "$status"
fi

summary package
