"""Interleaved A/B of two builds of _native on the benchmark's cases.

Each build runs in a worker process of its own interpreter (a venv with that build installed),
on the same data (bench_groupby's data sets and seeds). The two take turns case by case, which
one goes first flipping every round, so that load that comes and goes falls on both alike; a
side's time is the least of its calls over all rounds. Only _native is timed, no peers.

    python bench/ab.py A_PYTHON B_PYTHON                 # the main cases, 5 rounds
    python bench/ab.py A_PYTHON B_PYTHON --set full --filter "sum +f64 .*x100" --rounds 9

The worker side of the pipe is `ab.py --worker`, which the parent starts.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path


def worker(case_set: str, rows: int, seed: int, filter_text: str) -> None:
    # Imported here: the parent needs neither _native nor the data.
    import gc
    import bench_groupby as bg

    has_multi = hasattr(bg._native, "groupby_multi_sum_f64")
    planned = [p for p in bg.plan_cases(case_set, has_multi)
               if re.search(filter_text, bg.Case(*p).label)]
    data = bg.Data(rows, seed, max([rows] + [p[0].n_rows or 0 for p in planned]))
    ops = [bg.native_op(data, *p) for p in planned]
    ctxs: dict[int, object] = {}
    print(json.dumps([bg.Case(*p).label for p in planned]), flush=True)
    for line in sys.stdin:
        index, calls = (int(x) for x in line.split())
        if index not in ctxs:
            ctxs[index] = ops[index].setup(rows)
            ops[index].run(ctxs[index])  # warm-up: page faults, the pool's start
        best = float("inf")
        gc.disable()
        for _ in range(calls):
            t0 = time.perf_counter()
            out = ops[index].run(ctxs[index])
            best = min(best, time.perf_counter() - t0)
            del out
        gc.enable()
        print(best, flush=True)


def start(python: str, args) -> subprocess.Popen:
    cmd = [python, os.path.abspath(__file__), "--worker", "--set", args.set, "--rows",
           str(args.rows), "--seed", str(args.seed), "--filter", args.filter]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            cwd=Path(__file__).parent)


def ask(proc: subprocess.Popen, index: int, calls: int) -> float:
    proc.stdin.write(f"{index} {calls}\n")
    proc.stdin.flush()
    return float(proc.stdout.readline())


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("a", nargs="?", help="the Python of build A (before)")
    ap.add_argument("b", nargs="?", help="the Python of build B (after)")
    ap.add_argument("--set", choices=("main", "full", "large"), default="main")
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--seed", type=int, default=20240501)
    ap.add_argument("--filter", default="", help="only cases whose label this regular expression matches")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=3, help="calls per side, case and round")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        worker(args.set, args.rows, args.seed, args.filter)
        return 0
    if not (args.a and args.b):
        ap.error("give the Pythons of both builds")
    sides = [start(args.a, args), start(args.b, args)]
    labels = [json.loads(p.stdout.readline()) for p in sides]
    if labels[0] != labels[1]:
        sys.exit("the two sides plan different cases")
    best = [[float("inf")] * len(labels[0]) for _ in sides]
    for r in range(args.rounds):
        for i in range(len(labels[0])):
            for s in ((0, 1) if (r + i) % 2 == 0 else (1, 0)):
                best[s][i] = min(best[s][i], ask(sides[s], i, args.calls))
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    for p in sides:
        p.stdin.close()
        p.wait()
    width = max(len(label) for label in labels[0])
    print(f"{'case':<{width}}  {'A ms':>9}  {'B ms':>9}  B/A")
    ratios = []
    for i, label in enumerate(labels[0]):
        a, b = best[0][i], best[1][i]
        ratios.append(b / a)
        print(f"{label:<{width}}  {a * 1e3:9.2f}  {b * 1e3:9.2f}  {b / a:.3f}")
    geo = 1.0
    for x in ratios:
        geo *= x
    print(f"geometric mean B/A {geo ** (1 / len(ratios)):.3f}; "
          f"least {min(ratios):.3f}, most {max(ratios):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
