#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two calc instances behind HAProxy and nginx in the lab of scripts/lab.sh,
# with the deployed configurations (deploy/haproxy.cfg, deploy/nginx-proxy.conf):
# every answer through either proxy, in plain HTTP and through TLS as HTTP/2
# and HTTP/1.1, is the instance's own and plain HTTP on their port 80 is sent
# to HTTPS (tests/lab/answers.sh), and an instance killed during a run through
# either proxy and started again, or hung and let go on, costs the clients no
# failed request.
# Usage: tests/lab/run.sh [path/to/calc]; skips, saying why in one line,
# where network namespaces cannot be made.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
export LAB_CALC=${1:-$repo/build/release/calc}
# Namespaces are named after LAB_NAME (default calctest) and this process.
export LAB_NAME=${LAB_NAME:-calctest}$$
export LAB_DIR=$repo/build/lab-test-$$
lab=$repo/scripts/lab.sh

if ! reason=$("$lab" check); then
  echo "lab test skipped: $reason"
  exit 0
fi

trap '"$lab" down >/dev/null || true' EXIT
trap 'exit 130' INT TERM
"$lab" up 2

# shellcheck source=tests/lib/results.sh
. "$(dirname "$0")/../lib/results.sh"

status=0
"$lab" client "$repo/tests/lab/answers.sh" || status=$?
result "answers through HAProxy and nginx, plain and TLS, are the instance's own" "$status"

# lab.sh failover and hang fail on any client error, and, through HAProxy,
# when it did not take the instance out of rotation and back. Killed, an
# instance refuses connections; stopped with SIGSTOP for 3 s, it still
# accepts them, and the requests sent to it must be retried elsewhere within
# the client's 2 s. Restarting an instance behind nginx, as docs/deploying.md
# does it, is the same to nginx as a kill: the service ends at once.
for proxy in haproxy nginx; do
  status=0
  "$lab" failover 6 "$proxy" || status=$?
  result "an instance killed and restarted under load through $proxy: no client errors" "$status"
  status=0
  LAB_CLIENT_TIMEOUT=2s "$lab" hang 9 "$proxy" || status=$?
  result "an instance hung (SIGSTOP) and let go on under load through $proxy: no client errors" "$status"
done

summary lab
