#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Two or more builds of the service measured head to head, in interleaved rounds.

Each round starts every binary in turn on the server cores, warms it up, runs
one wrk measurement per workload against it and stops it (by its PID). The
table gives, per workload and binary, the median requests per second, CPU time
per request and p99 over the rounds, and the median and range of the per-round
ratio to the first binary: a mechanism is worth keeping when that ratio moves
beyond its range.

Run it as root in a network namespace of its own, so that port 9001 is yours:

    unshare --net bash -c 'ip link set lo up; bench/head_to_head.py \\
        --rounds 9 --workloads abdef old/calc new/calc'

Workloads (as in the service's rig): a GET / over 64 connections; b GET
/?a=1&b=2 over 256; c the same over 16; d a new connection per request over 64;
e 16 pipelined requests per write over 64; f a 1 MiB form body over 16; g 64
connections pausing 2 ms after each answer; h 4096 connections.
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LUA = r"""
local mode = os.getenv("H2H_MODE") or "plain"
if mode == "close" then
  wrk.headers["Connection"] = "close"
elseif mode == "post" then
  local head = "a=1&b=2&pad="
  local unit = "Lorem+ipsum+%D0%BA%D0%B0%D0%BB%D1%8C+dolor%2C+sit%3Damet%26+"
  local room = 1048576 - #head
  local n = math.floor(room / #unit)
  wrk.method = "POST"
  wrk.body = head .. string.rep(unit, n) .. string.rep("x", room - n * #unit)
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
elseif mode == "paced" then
  delay = function() return 2 end
elseif mode == "pipeline" then
  init = function(args)
    local r = {}
    for i = 1, 16 do r[i] = wrk.format() end
    req = table.concat(r)
  end
  request = function() return req end
end
done = function(summary, latency, requests)
  io.write(string.format("H2H %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(99)))
end
"""

# letter: (path, connections, mode)
WORKLOADS = {
    "a": ("/", 64, "plain"),
    "b": ("/?a=1&b=2", 256, "plain"),
    "c": ("/?a=1&b=2", 16, "plain"),
    "d": ("/?a=1&b=2", 64, "close"),
    "e": ("/?a=1&b=2", 64, "pipeline"),
    "f": ("/", 16, "post"),
    "g": ("/?a=1&b=2", 64, "paced"),
    "h": ("/?a=1&b=2", 4096, "plain"),
}


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_listening(deadline):
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 9001), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wrk(client_cpus, script, letter, seconds):
    path, connections, mode = WORKLOADS[letter]
    threads = 4 if connections % 4 == 0 else 1
    env = dict(os.environ, H2H_MODE=mode)
    cmd = ["taskset", "-c", client_cpus, "wrk", "-t%d" % threads, "-c%d" % connections,
           "-d%ds" % seconds, "--timeout", "5s", "-s", script, "http://127.0.0.1:9001" + path]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    m = re.search(r"^H2H (\d+) (\d+) (\d+)$", out, re.M)
    if not m:
        raise RuntimeError("wrk printed no summary:\n" + out)
    requests, duration_us, p99_us = map(int, m.groups())
    return requests, requests / (duration_us / 1e6), p99_us / 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--workloads", default="abdef")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--duration", type=int, default=2)
    ap.add_argument("--server-cores", type=int, default=3)
    ap.add_argument("--client-cores", type=int, default=5)
    args = ap.parse_args()
    if len(args.binaries) < 2:
        ap.error("give at least two binaries")
    server_cpus = "0-%d" % (args.server_cores - 1)
    client_cpus = "%d-%d" % (args.server_cores, args.server_cores + args.client_cores - 1)
    tick = os.sysconf("SC_CLK_TCK")
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write(LUA)
    script.close()
    # results[letter][binary] = list of (rps, cpu_us_per_request, p99_ms)
    results = {w: {b: [] for b in args.binaries} for w in args.workloads}
    try:
        for r in range(args.rounds):
            order = args.binaries if r % 2 == 0 else list(reversed(args.binaries))
            for binary in order:
                proc = subprocess.Popen(["taskset", "-c", server_cpus, binary],
                                        stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                try:
                    if not wait_listening(time.time() + 10):
                        raise RuntimeError(binary + " does not listen on port 9001")
                    wrk(client_cpus, script.name, "b", 1)
                    for letter in args.workloads:
                        before = cpu_ticks(proc.pid)
                        requests, rps, p99 = wrk(client_cpus, script.name, letter, args.duration)
                        cpu = (cpu_ticks(proc.pid) - before) / tick
                        results[letter][binary].append((rps, cpu * 1e6 / max(requests, 1), p99))
                finally:
                    stop(proc)
            print("round %d done" % (r + 1), file=sys.stderr)
    finally:
        os.unlink(script.name)

    first = args.binaries[0]
    print("| workload | binary | req/s | ratio (median, range) | CPU µs/req | CPU ratio (median, range) "
          "| p99 ms |")
    print("|---|---|---:|---|---:|---|---:|")
    for letter in args.workloads:
        for binary in args.binaries:
            rows = results[letter][binary]
            base = results[letter][first]
            ratios = [x[0] / y[0] for x, y in zip(rows, base)]
            cpu_ratios = [x[1] / y[1] for x, y in zip(rows, base)]
            print("| %s | %s | %.0f | %.3f (%.3f-%.3f) | %.1f | %.3f (%.3f-%.3f) | %.2f |" % (
                letter, binary, statistics.median(x[0] for x in rows), statistics.median(ratios),
                min(ratios), max(ratios), statistics.median(x[1] for x in rows),
                statistics.median(cpu_ratios), min(cpu_ratios), max(cpu_ratios),
                statistics.median(x[2] for x in rows)))


if __name__ == "__main__":
    main()
