#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The hostile rows of bench/hostile/memory_attacks.py against a service in a
control group with a memory limit, as a container runs it.

The attacks, the memory sampling and the honest clients are those of
memory_attacks.py; only the memory available is the group's limit (the
service reads it there; this script runs outside the group, so that its
clients' memory is not charged to it). Every row starts the service afresh
through START, which puts itself into the group and runs the binary.

Prints one line per row and a summary; exit status 1 when a row ended with
the service gone or over the bound of memory_attacks.py, or with no honest
1 MiB form answered.

Usage: attacks.py START LIMIT_BYTES ROWS (ROW, ROW@SCALE, ROW? or ROW@SCALE?,
comma-separated; ? makes the row's honest forms optional)
"""
import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
# By name, so that the processes it spawns for its samplers and honest
# clients find it too.
sys.path.insert(0, os.path.join(here, "..", "..", "bench", "hostile"))
import memory_attacks as attacks  # noqa: E402
MiB = attacks.MiB
KiB = attacks.KiB


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("start")
    parser.add_argument("limit", type=int)
    parser.add_argument("rows")
    args = parser.parse_args()

    # The settings memory_attacks.py takes by default, for a budget of a
    # quarter of LIMIT.
    cfg = argparse.Namespace(binary=args.start, scale=1.0, stop_over_mib=64, pause=5.0, probes=100,
                             hold=3.0, after=3.0, watch=10.0, near_mib=64, setup_seconds=120.0,
                             rcvbuf_kib=64)
    soft, hard = attacks.resource.getrlimit(attacks.resource.RLIMIT_NOFILE)
    attacks.resource.setrlimit(attacks.resource.RLIMIT_NOFILE, (hard, hard))
    cfg.descriptors = hard - 300
    cfg.available = args.limit
    cfg.budget_kib = cfg.available // 4 // KiB
    cfg.bound_kib = (cfg.available // 4 + attacks.BOUND_EXTRA) // KiB
    cfg.stop_kib = cfg.bound_kib + cfg.stop_over_mib * KiB
    cfg.rcvbuf = cfg.rcvbuf_kib * KiB
    cfg.stalled = max(1, int(0.975 * cfg.budget_kib * KiB / attacks.MAX_FORM_BODY))

    # ROW or ROW@SCALE: the row's connection counts times SCALE; a ? after it:
    # its honest forms are timed and shown, but need not get their pages.
    wanted, optional = {}, set()
    for entry in args.rows.split(","):
        if entry.endswith("?"):
            entry = entry[:-1]
            optional.add(entry.split("@")[0])
        ident, scale = (entry.split("@") + ["1"])[:2]
        wanted[ident] = scale
    results = []
    for ident, title, func in attacks.ROWS:
        if ident not in wanted:
            continue
        cfg.scale = float(wanted[ident])
        if cfg.scale != 1:
            title += f" (connections x {cfg.scale:g})"
        print(f"row {ident}: {title} ...", file=sys.stderr, flush=True)
        started = time.monotonic()
        res = attacks.run_row(ident, title, func, cfg)
        results.append(res)
        forms = [f for _, group in res.forms for f in group]
        served = [seconds for seconds, status in forms if status == "200"]
        print(f"row {ident} ({title}): {res.connections:,} connections, peak RSS"
              f" {res.peak // KiB} MiB, alive {'yes' if res.alive else 'NO'}, honest forms"
              f" {len(served)} of {len(forms)} answered"
              + (f" in {min(served):.2f}-{max(served):.2f} s" if served else "")
              + f", fresh pages median / p99 {attacks.latency(res.probes)}"
              f" ({time.monotonic() - started:.0f} s)", flush=True)
        for label, group in res.forms:
            print(f"     {label}: " + (", ".join(f"{seconds * 1000:.0f} ms {status}"
                                                 for seconds, status in group) or "no result"))
        for note in res.notes:
            print(f"     {note}", flush=True)
    # An honest 1 MiB form must get its page in every row.
    broke = [res.ident for res in results
             if not res.alive or not attacks.bound_held(res, cfg)
             or res.ident not in optional
             and not any(status == "200" for label, group in res.forms if "1 MiB form" in label
                         for _, status in group)]
    print(f"budget {cfg.budget_kib // KiB} MiB of a {cfg.available // MiB} MiB limit;"
          f" bound {cfg.bound_kib // KiB} MiB; rows failed: {', '.join(broke) or 'none'}")
    return 1 if broke else 0


if __name__ == "__main__":
    sys.exit(main())
