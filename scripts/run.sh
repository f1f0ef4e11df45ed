#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the release binary and starts the service
# on port 9001 in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCALC_TESTS=OFF -DCALC_BENCH=OFF >/dev/null
cmake --build build/release --target calc -j "$(nproc)"
exec build/release/calc
