"""Memory between calls: what RSS keeps after calls, the peak of calls of different shapes
made one after the other, and the pages a call faults in.

    python bench/bench_memory.py after [--rows N]         # RSS after bursts and after one call
    python bench/bench_memory.py pair [--pause S]         # two shapes one after the other
    python bench/bench_memory.py faults                   # minor faults per call, by what precedes it
    python bench/bench_memory.py peak [--rows N]          # peak of one call per row, by route and order

"after": in a fresh process, RSS over the level before the calls at 0, 1 and 5 seconds after
the last call, then after malloc_trim(0) (which hands back the free pages the C library keeps);
the level before is taken after a small call that starts the pool, or with --cold before any.
"pair": the peak RSS growth of each call, over the process's RSS before its first call, for
each shape alone and for every pair one after the other, each case in a fresh process.
"faults": minor page faults of one call (getrusage, every thread of the process) after a call
of the same shape, of another shape, and after a pause that lets kept blocks go. A fault on a transparent huge
page brings in 2 MiB at once, so counts compare only between calls of one shape; for the
share of a call spent zeroing pages, profile it (perf record -e cpu-clock -g, clear_page_*).
"peak": the peak RSS growth of one call over RSS just before it, result included, in bytes per
input row, for inputs where every row is a group of its own (the most a route needs; fewer groups
need less), in every order, each in a fresh process after a small warm-up call.
Figures vary with the machine and its load; Linux only. Nothing in tests/ imports this file.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import common

_MIB = float(1 << 20)

# Shapes of calls: name -> (function, description). Keys are made by make_args.
SHAPES = {
    "distinct": ("groupby_sum_f64", "every row its own key, x-3 (slot partitions)"),
    "5e6": ("groupby_sum_f64", "keys drawn from 5e6 (about 4.3M groups at 10M rows)"),
    "random": ("groupby_sum_f64_sorted", "random 64-bit keys, 2M distinct, sorted (key ranges)"),
    "3k": ("groupby_multi_sum_f64", "3 key columns 100x1000x10 (packed, slot partitions)"),
    "2k": ("groupby_multi_sum_f64_firstseen_u32", "2 key columns 5000x1000, first-seen"),
    "sparse": ("groupby_sum_f64", "1e5 random 64-bit keys (hash partitions)"),
    "distinct random": ("groupby_sum_f64", "every row its own random 64-bit key (hash partitions)"),
}


# Inputs for "peak", one a route, every row a group but for the first two: name -> (multi-key,
# description). Keys are made by make_peak_keys.
PEAK_SHAPES = {
    "narrow": (False, "100 keys (direct slots)"),
    "few": (False, "1000 random 64-bit keys (per-chunk maps)"),
    "one slot": (False, "a permutation of the rows (slot partitions, one slot a row)"),
    "three slots": (False, "a permutation of the rows times -3 (three slots a row)"),
    "random": (False, "distinct random 64-bit keys (hash or key-range partitions)"),
    "packed": (True, "2 columns of random 30-bit keys (packed tuples)"),
    "wide": (True, "2 columns of random 64-bit keys (tuples too wide to pack)"),
}
PEAK_ORDERS = ("", "_sorted", "_firstseen_u32", "_firstseen_u64")


def make_peak_keys(shape: str, n: int):
    rng = np.random.default_rng([7, sum(map(ord, shape))])
    words = lambda: rng.integers(-2**63, 2**63 - 1, n, dtype=np.int64, endpoint=True)
    if shape == "narrow":
        return rng.integers(0, 100, n, dtype=np.int64)
    if shape == "few":
        return words()[:1000][rng.integers(0, 1000, n)]
    if shape == "one slot":
        return rng.permutation(n).astype(np.int64)
    if shape == "three slots":
        return rng.permutation(n).astype(np.int64) * -3
    if shape == "random":
        return words()
    if shape == "packed":
        return [rng.integers(0, 2**30, n, dtype=np.int64) for _ in range(2)]
    if shape == "wide":
        return [words(), words()]
    raise KeyError(shape)


def make_args(shape: str, n: int, seed: int = 1):
    rng = np.random.default_rng([seed, sum(map(ord, shape))])
    vals = np.round(rng.random(n) * 100.0, 6)
    if shape == "distinct":
        return rng.permutation(n).astype(np.int64) * -3, vals
    if shape == "5e6":
        return rng.integers(0, 5_000_000, n, dtype=np.int64), vals
    if shape == "random":
        pool = rng.integers(-2**63, 2**63 - 1, 2_000_000, dtype=np.int64, endpoint=True)
        return pool[rng.integers(0, len(pool), n)], vals
    if shape == "sparse":
        pool = rng.integers(-2**63, 2**63 - 1, 100_000, dtype=np.int64, endpoint=True)
        return pool[rng.integers(0, len(pool), n)], vals
    if shape == "distinct random":
        return rng.integers(-2**63, 2**63 - 1, n, dtype=np.int64, endpoint=True), vals
    if shape == "3k":
        return [rng.integers(0, r, n, dtype=np.int64) for r in (100, 1000, 10)], vals
    if shape == "2k":
        return [rng.integers(0, r, n, dtype=np.int64) for r in (5000, 1000)], vals
    raise KeyError(shape)


def call(mod, shape: str, args):
    return getattr(mod, SHAPES[shape][0])(*args)


def minflt() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def settle_base(mod) -> int:
    """Starts the pool with a small call, gives back what the C library keeps, and returns RSS."""
    small = make_args("5e6", 200_000, seed=99)
    call(mod, "5e6", small)
    time.sleep(1.5)  # kept blocks of the small call go
    gc.collect()
    common.malloc_trim()
    return common.rss_bytes()


# ------------------------------------------------------------------------------------------
# Fresh processes: each measurement runs `python bench_memory.py _child ...` and reads one line.


def child(argv: list[str]) -> None:
    import _native as mod
    what, n = argv[0], int(argv[1])
    if what == "seq":
        pause, trim = float(argv[2]), argv[3] == "1"
        shapes = argv[4:]
        data = {s: make_args(s, n) for s in dict.fromkeys(shapes)}
        base = settle_base(mod)
        peaks = []
        for i, s in enumerate(shapes):
            if i and pause:
                time.sleep(pause)
            if i and trim:
                common.malloc_trim()
            common.reset_peak()
            r = call(mod, s, data[s])
            peaks.append(common.peak_bytes() - base)
            del r
        print(" ".join(str(p) for p in peaks))
    elif what == "after":
        bursts, cold = int(argv[2].rstrip("c")), argv[2].endswith("c")
        shapes = argv[3:]
        data = {s: make_args(s, n) for s in dict.fromkeys(shapes)}
        if cold:  # the level before the first call: the pool's threads count too
            gc.collect()
            common.malloc_trim()
            base = common.rss_bytes()
        else:
            base = settle_base(mod)
        for _ in range(bursts):
            for s in shapes:
                call(mod, s, data[s])
        gc.collect()
        t0 = time.monotonic()
        out = [common.rss_bytes() - base]
        for at in (1.0, 5.0):
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            out.append(common.rss_bytes() - base)
        t = time.perf_counter()
        common.malloc_trim()
        trim_ms = (time.perf_counter() - t) * 1e3
        out.append(common.rss_bytes() - base)
        print(" ".join(str(v) for v in out), f"{trim_ms:.2f}")
    elif what == "faults":
        pause = float(argv[2])
        before, shape = argv[3], argv[4]
        data = {s: make_args(s, n) for s in dict.fromkeys((before, shape))}
        settle_base(mod)
        call(mod, shape, data[shape])  # each shape's pages once, as in a running program
        if before != shape:
            call(mod, before, data[before])
        if pause:
            time.sleep(pause)
        f0 = minflt()
        t = time.perf_counter()
        r = call(mod, shape, data[shape])
        ms = (time.perf_counter() - t) * 1e3
        f1 = minflt()
        res_bytes = sum(a.nbytes for a in (r[0] if isinstance(r[0], list) else [r[0]])) + r[1].nbytes
        print(f1 - f0, res_bytes, f"{ms:.1f}")
    elif what == "peak":
        shape, order = argv[2], argv[3] if len(argv) > 3 else ""
        multi = PEAK_SHAPES[shape][0]
        keys = make_peak_keys(shape, n)
        vals = np.round(np.random.default_rng(3).random(n) * 100.0, 6)
        fn = getattr(mod, f"groupby_{'multi_' if multi else ''}sum_f64{order}")
        warm = 200_000
        fn([k[:warm] for k in keys] if multi else keys[:warm], vals[:warm])
        time.sleep(1.5)  # the warm-up's kept blocks go
        gc.collect()
        common.malloc_trim()
        common.reset_peak()
        base = common.rss_bytes()
        r = fn(keys, vals)
        peak = common.peak_bytes() - base
        print(peak, len(r[1]))
    else:
        raise SystemExit(f"unknown child mode {what}")


def run_child(*args) -> list[str]:
    out = subprocess.run([sys.executable, __file__, "_child", *map(str, args)],
                         capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(f"child {args} failed:\n{out.stderr}")
    return out.stdout.split()


def mib(b: float) -> str:
    return f"{b / _MIB:.1f}"


# ------------------------------------------------------------------------------------------
# Modes


def mode_after(args) -> None:
    print(f"RSS over the level before the calls ("
          + ("before the first call, the pool not started" if args.cold else
             "after a small call that starts the pool and 1.5 s")
          + f"), MiB, {args.rows:,} rows a call "
          f"({args.repeats} fresh processes each); then malloc_trim(0) and its time")
    print(f"{'scenario':<44} {'at 0 s':>14} {'at 1 s':>14} {'at 5 s':>14} {'trimmed':>12} "
          f"{'trim ms':>8}")
    scenarios = [
        ("8 bursts of distinct, 5e6, random, 3k, 2k", 8, ["distinct", "5e6", "random", "3k", "2k"]),
        ("one call, 5e6 (4.3M groups)", 1, ["5e6"]),
        ("one call, distinct (10M groups)", 1, ["distinct"]),
        ("one call, distinct random (10M groups)", 1, ["distinct random"]),
    ]
    for label, bursts, shapes in scenarios:
        runs = [run_child("after", args.rows, f"{bursts}{'c' if args.cold else ''}", *shapes)
                for _ in range(args.repeats)]
        cols = list(zip(*runs))
        cells = []
        for c in cols[:4]:
            v = [int(x) for x in c]
            cells.append(f"{mib(min(v))}-{mib(max(v))}")
        trim = [float(x) for x in cols[4]]
        print(f"{label:<44} {cells[0]:>14} {cells[1]:>14} {cells[2]:>14} {cells[3]:>12} "
              f"{max(trim):>8.2f}")


def mode_pair(args) -> None:
    shapes = args.shapes or ["distinct", "3k"]
    print(f"peak RSS growth over RSS before the first call, MiB, {args.rows:,} rows a call, "
          f"pause {args.pause} s between calls{', malloc_trim(0) before the second' if args.trim else ''}; least-most of {args.repeats} fresh processes")
    alone = {}
    for s in shapes:
        v = [int(run_child("seq", args.rows, 0, 0, s)[0]) for _ in range(args.repeats)]
        alone[s] = v
        print(f"  {s:<10} alone: {mib(min(v))}-{mib(max(v))}")
    for a in shapes:
        for b in shapes:
            if a == b:
                continue
            runs = [[int(x) for x in run_child("seq", args.rows, args.pause, int(args.trim), a, b)]
                    for _ in range(args.repeats)]
            second = [r[1] for r in runs]
            print(f"  {a} then {b:<10}: {b} peaks {mib(min(second))}-{mib(max(second))} "
                  f"(alone {mib(min(alone[b]))}-{mib(max(alone[b]))}; "
                  f"higher of the two alone {mib(max(min(alone[a]), min(alone[b])))})")


def mode_faults(args) -> None:
    shapes = args.shapes or ["distinct", "5e6", "3k"]
    print(f"minor page faults of one call (all threads), {args.rows:,} rows; pages of 4 KiB; "
          f"least of {args.repeats} fresh processes")
    print(f"{'call':<10} {'after':<18} {'faults':>9} {'MiB':>8} {'result MiB':>11} {'ms':>7}")
    for s in shapes:
        cases = [(s, 0.0)] + [(o, 0.0) for o in shapes if o != s] + [(s, 1.5)]
        for before, pause in cases:
            runs = [run_child("faults", args.rows, pause, before, s) for _ in range(args.repeats)]
            f = min(int(r[0]) for r in runs)
            ms = min(float(r[2]) for r in runs)
            label = before + (" + 1.5 s" if pause else "")
            print(f"{s:<10} {label:<18} {f:>9,} {f * 4096 / _MIB:>8.1f} "
                  f"{int(runs[0][1]) / _MIB:>11.1f} {ms:>7.1f}")


def mode_peak(args) -> None:
    shapes = args.shapes or list(PEAK_SHAPES)
    print(f"peak RSS growth of one call over RSS before it, result included, bytes per row, "
          f"{args.rows:,} rows, sum of float64 values; least-most of {args.repeats} fresh "
          f"processes")
    print(f"{'keys':<60} " + " ".join(f"{o.lstrip('_') or 'unordered':>15}" for o in PEAK_ORDERS)
          + f" {'groups':>11}")
    for s in shapes:
        cells, groups = [], "-"
        for order in PEAK_ORDERS:
            runs = [run_child("peak", args.rows, s, order) for _ in range(args.repeats)]
            per_row = [int(r[0]) / args.rows for r in runs]
            groups = runs[0][1]
            cells.append(f"{min(per_row):.1f}-{max(per_row):.1f}" if args.repeats > 1
                         else f"{per_row[0]:.1f}")
        print(f"{PEAK_SHAPES[s][1]:<60} " + " ".join(f"{c:>15}" for c in cells)
              + f" {int(groups):>11,}")


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "_child":
        child(sys.argv[2:])
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("mode", choices=("after", "pair", "faults", "peak"))
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--pause", type=float, default=0.0, help="seconds between the calls (pair)")
    ap.add_argument("--cold", action="store_true",
                    help="after: the level before the calls is taken before the first call, "
                         "so the pool's threads and their heaps count")
    ap.add_argument("--trim", action="store_true",
                    help="malloc_trim(0) between the calls (pair), to tell what the C library keeps")
    ap.add_argument("shapes", nargs="*", help=f"shapes among {', '.join(SHAPES)} (peak: "
                    f"{', '.join(PEAK_SHAPES)})")
    args = ap.parse_intermixed_args()
    known = PEAK_SHAPES if args.mode == "peak" else SHAPES
    for s in args.shapes:
        if s not in known:
            sys.exit(f"unknown shape {s!r}; shapes: {', '.join(known)}")
    {"after": mode_after, "pair": mode_pair, "faults": mode_faults,
     "peak": mode_peak}[args.mode](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
