#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the manifests of deploy/kubernetes against the Kubernetes API's
# schemas and, strictly, against its types (tsc --strict), and that the faulty
# manifests of broken.yaml are refused.
# Installs the locked npm packages first when they are missing.
set -euo pipefail
cd "$(dirname "$0")"
locked() {
  node -e 'const [f, k] = process.argv.slice(1); const j = require(f);
           console.log((j.packages?.[k] ?? j).version ?? "")' "$@" 2>/dev/null || true
}
for package in kubernetes-models kubernetes-types typescript yaml; do
  want=$(locked ./package-lock.json "node_modules/$package")
  have=$(locked "./node_modules/$package/package.json")
  if [ -z "$have" ] || [ "$have" != "$want" ]; then
    npm ci --no-audit --no-fund
    break
  fi
done
exec node --test validate.test.mjs </dev/null
