#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the time of the sources (seconds since the epoch) and their commit,
# for builds that must give the same bytes from the same sources: those of
# the last commit in a git checkout, those `git archive` wrote into .revision
# in an export, or else the date of the latest entry of deploy/debian/changelog
# (as dpkg takes it) and "unknown". SOURCE_DATE_EPOCH, when set, is the time.
# Usage: scripts/source-date.sh [SOURCE_DIRECTORY]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)
epoch= revision=
# Only a checkout whose top is this directory: an export unpacked inside
# another repository has no commit of its own there.
if top=$(git -C "$root" rev-parse --show-toplevel 2>/dev/null) &&
  [ "$(cd "$top" && pwd -P)" = "$root" ]; then
  read -r revision epoch < <(git -C "$root" log -1 --format='%H %ct')
elif [ -f "$root/.revision" ]; then
  read -r revision epoch < <(tail -n 1 "$root/.revision")
  [[ $revision =~ ^[0-9a-f]{40}$ && $epoch =~ ^[0-9]+$ ]] || revision= epoch=
fi
if [ -z "$epoch" ]; then
  revision=unknown
  epoch=$(dpkg-parsechangelog -l "$root/deploy/debian/changelog" -S Timestamp)
fi
echo "${SOURCE_DATE_EPOCH:-$epoch} $revision"
