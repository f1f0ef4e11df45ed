#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The release binary under a memory limit of 512 MiB of a control group of
# its own (as deploy/kubernetes/deployment.yaml sets it), through the hostile
# rows that fill its budget (by default): heads of many fields, refused
# values whose answers are never read, and stalled bodies with pipelined
# requests or partial heads on thousands of other connections. It must never
# be killed (no OOM kill in the group), its
# memory must stay under the limit (the group never reached it) and within
# the bound of memory_attacks.py, and an honest 1 MiB form must get its page. In a network namespace of its own (the
# service binds port 9001).
# Usage: tests/memory-limit/run.sh path/to/calc [ROWS]
# ROWS: rows of bench/hostile/memory_attacks.py, ROW or ROW@SCALE (its
# connection counts times SCALE), comma-separated; a ? after one: its honest
# forms are timed and shown but need not get their pages. By default every
# row that fills the budget, at full scale: 600 heads of 350,000 fields, 200
# answers of 52 MB never read, stalled bodies with 18,800 connections of
# pipelined requests or partial heads, and a replenished stalled-body attack
# while honest clients come.
# Skips, saying why, where no control group with a memory limit or no
# network namespace can be made.
set -euo pipefail
calc=$(realpath "$1")
rows=${2:-1,2a,3,4,7}
here=$(cd "$(dirname "$0")" && pwd)
limit=$((512 * 1024 * 1024))

skip() { echo "memory limit test skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "control groups and network namespaces need root"
command -v python3 >/dev/null || skip "python3 is not installed"
unshare --net true 2>/dev/null || skip "no network namespace can be made here"

# A group of its own: cgroup v2 where the memory controller is there, else v1.
group=
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers; then
  grep -qw memory /sys/fs/cgroup/cgroup.subtree_control ||
    echo +memory >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  group=/sys/fs/cgroup/calcmem$$
  if mkdir "$group" 2>/dev/null && echo "$limit" >"$group/memory.max" 2>/dev/null; then
    echo 0 >"$group/memory.swap.max" 2>/dev/null || true
    version=2
  else
    rmdir "$group" 2>/dev/null || true
    group=
  fi
elif [ -d /sys/fs/cgroup/memory ]; then
  group=/sys/fs/cgroup/memory/calcmem$$
  if mkdir "$group" 2>/dev/null && echo "$limit" >"$group/memory.limit_in_bytes" 2>/dev/null; then
    [ ! -f "$group/memory.memsw.limit_in_bytes" ] ||
      echo "$limit" >"$group/memory.memsw.limit_in_bytes" 2>/dev/null || true
    version=1
  else
    rmdir "$group" 2>/dev/null || true
    group=
  fi
fi
[ -n "$group" ] || skip "no control group with a memory limit can be made here"
work=$(mktemp -d)
cleanup() {
  # Whatever is left in the group (nothing, once the rows are done) is ours.
  while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$group/cgroup.procs" 2>/dev/null
  for _ in $(seq 50); do rmdir "$group" 2>/dev/null && break; sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=tests/lib/results.sh
. "$here/../lib/results.sh"

# Each row starts the service through this: into the group, then the binary.
printf '#!/bin/sh\necho $$ >"%s/cgroup.procs" && exec "%s"\n' "$group" "$calc" >"$work/start"
chmod +x "$work/start"

status=0
unshare --net sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$here/attacks.py" \
  "$work/start" "$limit" "$rows" || status=$?

# What the group saw over all the rows.
if [ "$version" = 2 ]; then
  peak=$(cat "$group/memory.peak" 2>/dev/null || echo unknown)
  at_limit=$(awk '$1 == "max" {print $2}' "$group/memory.events")
  oom_kills=$(awk '$1 == "oom_kill" {print $2}' "$group/memory.events")
else
  peak=$(cat "$group/memory.max_usage_in_bytes")
  at_limit=$(cat "$group/memory.failcnt")
  oom_kills=$(awk '$1 == "oom_kill" {print $2}' "$group/memory.oom_control")
fi
echo "     the group (cgroup v$version): peak $((peak / 1024 / 1024)) MiB of $((limit / 1024 / 1024)) MiB," \
  "the limit reached $at_limit times, OOM kills ${oom_kills:-unknown}"
result "rows $rows: the service lived through each, within the bound, and an honest form got its page" "$status"
status=0
[ "${oom_kills:-0}" -eq 0 ] || status=1
[ "$at_limit" -eq 0 ] || status=1
[ "$peak" -lt "$limit" ] || status=1
result "under a 512 MiB limit: never killed, the limit never reached" "$status"
summary memory-limit
