#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release binary, starts it on port 9001 and drives it with wrk:
# keep-alive GET /?a=1&b=2 over 256 connections. Prints requests per second
# and the p99 latency. Usage: bench/wrk.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-256}
command -v wrk >/dev/null || scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target calc -j "$(nproc)" >/dev/null

cores=$(nproc)
server_cores=$(( cores > 3 ? cores * 2 / 5 : 1 ))
pin_server=(); pin_client=()
if command -v taskset >/dev/null && [ "$cores" -ge 2 ]; then
  pin_server=(taskset -c "0-$((server_cores - 1))")
  pin_client=(taskset -c "$server_cores-$((cores - 1))")
fi

"${pin_server[@]}" build/release/calc 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:9001/" && break
  sleep 0.1
done

script=$(mktemp)
cat >"$script" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("requests/s %.0f\np99 %.2f ms\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000))
end
LUA
threads=4
"${pin_client[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$script" \
  "http://127.0.0.1:9001/?a=1&b=2" | grep -E "^(requests/s|p99)"
rm -f "$script"
