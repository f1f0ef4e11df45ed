#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Soak: a few million requests over keep-alive and new connections against the
# service binary ($1) on port 9001, with its resident memory before and after.
# Needs wrk. Usage: soak.sh path/to/calc [seconds per phase]
set -eu
binary=$1
seconds=${2:-30}
"$binary" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
i=0
until wrk -t1 -c1 -d1s http://127.0.0.1:9001/ >/dev/null 2>&1 || [ $i -ge 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
rss() { awk '/^VmRSS/ {print $2 " kB"}' /proc/$pid/status; }
echo "VmRSS at start: $(rss)"
echo "== keep-alive, 64 connections"
wrk -t4 -c64 -d${seconds}s 'http://127.0.0.1:9001/?a=6&b=3' | grep -E 'requests in|Requests/sec|Non-2xx|Socket errors'
echo "VmRSS after keep-alive: $(rss)"
echo "== a new connection per request"
wrk -t4 -c64 -d${seconds}s -H 'Connection: close' 'http://127.0.0.1:9001/?a=6&b=3' | grep -E 'requests in|Requests/sec|Non-2xx|Socket errors'
echo "== POST bodies, keep-alive"
wrk -t4 -c64 -d${seconds}s -s "$(dirname "$0")/post.lua" 'http://127.0.0.1:9001/' | grep -E 'requests in|Requests/sec|Non-2xx|Socket errors'
echo "VmRSS at end: $(rss)"
kill -0 $pid && echo "service still running"
