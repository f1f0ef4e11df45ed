#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the browser test against a built server binary.
# Usage: tests/browser/run.sh path/to/calc
# Installs the locked npm packages first when they are missing. The test itself
# starts the binary on port 9001 and ends it. Set CALC_SCREENSHOT=file.png to
# save the result page, CHROMIUM_PATH to use another Chromium.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 path/to/calc (an executable)" >&2
  exit 2
fi
binary=$(realpath "$1")
if [ -n "${CALC_SCREENSHOT:-}" ]; then
  CALC_SCREENSHOT=$(realpath -m "$CALC_SCREENSHOT")
  export CALC_SCREENSHOT
fi
cd "$(dirname "$0")"
locked() {
  node -e 'const [f, k] = process.argv.slice(1); const j = require(f);
           console.log((j.packages?.[k] ?? j).version ?? "")' "$@" 2>/dev/null || true
}
want=$(locked ./package-lock.json node_modules/playwright-core)
have=$(locked ./node_modules/playwright-core/package.json)
if [ -z "$have" ] || [ "$have" != "$want" ]; then
  npm ci --no-audit --no-fund
fi
CALC_BINARY=$binary exec node --test --test-timeout=120000 calc.test.mjs </dev/null
