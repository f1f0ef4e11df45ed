#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds every configuration and runs every test:
# the licence lint, the suite in a release build and under ASan+UBSan, the
# server tests under TSan, each fuzz target for a short bounded time, the
# browser test, the Kubernetes manifests, the package (with its hardening),
# container image, reproducibility, memory limit and unit checks, and the
# release binary behind HAProxy and nginx.
#
# With --quick: the release build and its unit and server tests only, for the
# edit-build-test loop (no black-box, sanitizer, fuzz, browser or lab stage).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
[ "${1:-}" = --quick ] && quick=true
if $quick; then scripts/install-deps.sh quick; else scripts/install-deps.sh test; fi

jobs=${JOBS:-$(nproc)}
ctest_args=(--output-on-failure -j "$jobs" --timeout 300)

stage() { printf '\n=== %s ===\n' "$*"; }

stage "licences (reuse lint)"
reuse lint

stage "release build"
bench=ON
$quick && bench=OFF
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCALC_WERROR=ON -DCALC_TESTS=ON \
  -DCALC_BENCH="$bench" >/dev/null
cmake --build build/release -j "$jobs"
if $quick; then
  (cd build/release && ctest "${ctest_args[@]}" -L 'unit|concurrency')
  exit 0
fi
(cd build/release && ctest "${ctest_args[@]}")

# The attacks that time an honest client against stalled ones run in the
# release build only: slowed down many times under a sanitizer, a client thread
# can sit still for longer than the server lets a silent holder keep memory,
# and is then rightly ended; and two forms that together need more than the
# budget only both finish when the first has all of its memory before the
# second comes. The resident memory given back is the C library's, which a
# sanitizer replaces with its own. The rest of the memory tests run in every
# build, on the same code.
timed_attacks='MemoryTest\.(StalledBodies|StalledHeads|StalledFieldLists|AnswersThatAreNeverRead|ASmallBody|AFormWaits)|MemoryPausingFormTest|MemoryComesBack'

stage "ASan + UBSan build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCALC_SANITIZE=address,undefined \
  -DCALC_WERROR=ON -DCALC_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest "${ctest_args[@]}" -E "$timed_attacks")

stage "TSan build (concurrency tests)"
# clang: g++ 12 cannot instrument the atomic fences the event loop uses.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCALC_SANITIZE=thread -DCMAKE_CXX_COMPILER=clang++ \
  -DCALC_WERROR=ON -DCALC_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest "${ctest_args[@]}" -L concurrency \
  -E "$timed_attacks")

stage "fuzz targets (clang, libFuzzer)"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCALC_FUZZ=ON -DCALC_TESTS=OFF -DCALC_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
(cd build/fuzz && ctest "${ctest_args[@]}" -L fuzz)

if [ -x tests/browser/run.sh ]; then
  stage "browser test"
  tests/browser/run.sh build/release/calc
fi

stage "Kubernetes manifests (API schemas)"
tests/kubernetes/run.sh

stage "Debian package (cpack)"
rm -f build/release/calc_*.deb
(cd build/release && cpack -G DEB)
deb=$(ls build/release/calc_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
tests/package/run.sh "$deb"

stage "container image (scripts/image.sh, run from its root file system in namespaces)"
if [ "$(id -u)" -eq 0 ]; then
  archive=$(scripts/image.sh "$deb" | tail -1)
  ls -l "$archive"
  tests/image/run.sh build/release/calc "$archive"
else
  echo "image test skipped: building the image and making namespaces need root"
fi

stage "reproducible builds: package and image twice, from the checkout and from git archive exports"
JOBS=$jobs tests/reproducible/run.sh build/release "$deb"

stage "memory limit: the release binary in a 512 MiB control group through hostile load"
# Every row that fills the budget, at full scale (tests/memory-limit/run.sh).
tests/memory-limit/run.sh build/release/calc

stage "systemd unit (systemd-analyze verify)"
if command -v systemd-analyze >/dev/null; then
  # Installed under a temporary prefix, the unit names a binary that exists.
  prefix=$(mktemp -d)
  cmake --install build/release --prefix "$prefix" >/dev/null
  unit=$prefix/lib/systemd/system/calc.service
  grep "^ExecStart=$prefix/bin/calc\$" "$unit"
  # verify reports unknown or bad settings as warnings with status 0.
  # MANPATH: the unit's Documentation= names the manual page installed beside it.
  verify_out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
    { echo "$verify_out" >&2; exit 1; }
  if grep -q 'calc\.service' <<<"$verify_out"; then echo "$verify_out" >&2; exit 1; fi
  rm -rf "$prefix"
  echo "calc.service verified"
else
  echo "systemd-analyze is not available here; the unit is not verified"
fi

stage "lab: instances behind HAProxy and nginx (network namespaces)"
tests/lab/run.sh build/release/calc
