"""Group-by speed and memory of _native against pandas, polars and DuckDB on the same data.

Data in the db-benchmark style: 10 million rows (--rows), int64 keys drawn uniformly from
ranges of 100 to 5000000 values, float64 values (uniform 0..100, 6 decimals) and int64 values
(1..5), all from fixed seeds. Besides the uniform ranges: "1e2 near 7e12" adds 7*10^12 to 100
keys; "sparse 1e5" draws its keys from 100000 random 64-bit values; "distinct x-3" gives every
row its own key, a permutation of the row numbers times -3; "distinct sparse" every row its own
random 64-bit key; "2k distinct 2^21" has two columns
of all-distinct keys at a fixed row count, once just below the row count at which partitioning
starts. "2k 100x100 x3" multiplies the second column of "2k 100x100" by 3; "(store, day ns)"
pairs 1000 store ids with the 365 days of 2024 as datetime64[ns] values (nanoseconds since the
epoch, as int64). "late" and "stretches" are layouts that can make a sample of contiguous
stretches of rows see few keys where the data holds many, and "runs" ones hold every key's rows
side by side, as data sorted or appended key by key do (LAYOUT_DOC); each is timed beside a
"shuffled" twin, the same keys in a random row order. A "<<32" data set shifts every key left by
32 bits so that the low bits carry nothing: a weakly mixed hash or a partition choice that
overlaps the hash table's bits shows up as a slow row there (--full; alone: --full --filter
"<<32").

Families of cases: single key (`groupby_<agg>_<t>[_order]`) and, when the module has them,
several key columns (`groupby_multi_<agg>_<t>[_order]`). Each case is checked once against
pandas before anything is timed; a wrong answer is reported and not timed. Times are the
least of several calls. Each call of ours comes right after a few calls of the floor: a C++
read of every word of the same input columns on the module's thread count (bench/floor.cpp,
compiled on first use into build/bench/), the least any group-by of them costs on this
machine. polars and DuckDB run on the module's thread count too.

    python bench/bench_groupby.py                # main cases, about 15 minutes on 8 cores
    python bench/bench_groupby.py --large        # the floor cases at 100 million rows
    python bench/bench_groupby.py --full         # every aggregation, value type, order and
                                                 # data set, then --large
    python bench/bench_groupby.py --repeat-leak 500 [--leak-func groupby_sum_f64]
    python bench/bench_groupby.py --chart docs/benchmark.svg   # main cases, and a chart of
                                                 # a few of them (CHART_CASES)
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

# NumPy's BLAS threads spin for a while after any call that wakes them, on the same cores as the
# timed calls; no case needs more than one.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

import chart
import common

try:
    import _native
except ImportError as exc:  # the benchmark has nothing to measure without the module
    sys.exit(f"cannot import _native ({exc}); build and install it first (pip install .)")

# Imported by load_peers once the module's thread count is known: polars reads its thread
# count when it is imported.
pl = None
duckdb = None
peer_threads = 0


AGGS = ("sum", "mean", "min", "max", "count")
DTYPES = ("f64", "i64")
ORDERS = ("unordered", "sorted", "firstseen_u32", "firstseen_u64")
SUFFIX = {"unordered": "", "sorted": "_sorted", "firstseen_u32": "_firstseen_u32",
          "firstseen_u64": "_firstseen_u64"}
SQL_AGG = {"sum": "sum", "mean": "avg", "min": "min", "max": "max", "count": "count"}
PEERS = ("pandas", "polars", "duckdb")
WARM_ROWS = 100_000  # the module's minimum row count, used for warm-up calls
LARGE_ROWS = 100_000_000
SEED = 20240501
# Least number of floor calls per case, spread over the rounds of our calls: a floor call sees
# the load of a few milliseconds only, where a slow call of ours averages it over a second.
FLOOR_CALLS = 12
PHASES = {"data": 0.0, "memory probes": 0.0}  # wall seconds, for the closing line


# ------------------------------------------------------------------------------------------
# Data


@dataclass
class DataSpec:
    name: str
    ranges: tuple[int, ...]  # one range size per key column (only their count for "distinct",
                             # "late", "stretches" and shuffled twins)
    shift: int = 0           # left shift applied to every key
    seed: int = 0
    # "uniform": keys drawn from 0..range-1; "sparse": drawn from `range` random 64-bit
    # values; "distinct": every column a permutation of 0..n_rows-1; "distinct sparse": n_rows
    # distinct random 64-bit values; "late" and "stretches": the layouts of LAYOUT_DOC, in
    # random 64-bit values; "runs sorted" and "runs": `range` random 64-bit values, each
    # key's rows side by side, in key order or in a random order of the keys
    layout: str = "uniform"
    n_rows: Optional[int] = None  # a fixed row count, whatever --rows says
    scale: int = 1           # every key times this, plus `offset` (before the shift)
    offset: int = 0
    shuffled_from: str = ""  # the keys of this data set in a random row order
    # Per key column, in place of `scale` and `offset` when given.
    col_scales: tuple[int, ...] = ()
    col_offsets: tuple[int, ...] = ()

    @property
    def multi(self) -> bool:
        return len(self.ranges) > 1

    @property
    def key_names(self) -> tuple[str, ...]:
        return ("k",) if not self.multi else ("a", "b", "c", "d")[: len(self.ranges)]

    def scale_and_offset(self, j: int) -> tuple[int, int]:
        return (self.col_scales[j] if self.col_scales else self.scale,
                self.col_offsets[j] if self.col_offsets else self.offset)


def distinct_spec(n_rows: int, name: str, seed: int) -> DataSpec:
    return DataSpec(name, (n_rows, n_rows), seed=seed, layout="distinct", n_rows=n_rows)


# Row layouts that can make the module's sample of contiguous stretches of rows see few keys
# where the data holds many, and runs of equal keys; each has a twin with the same keys in a
# random row order.
LATE_SHARE = 10          # "late": the last 1/10 of the rows are all new, distinct keys ...
LATE_EARLY_KEYS = 100    # ... and the rows before them hold 100 keys
STRETCHES = 64           # "stretches": 64 evenly spaced stretches of 4096 rows holding 16 keys,
STRETCH_ROWS = 4096      # every other row a distinct key
STRETCH_KEYS = 16
LAYOUT_DOC = (f"late = the last 1/{LATE_SHARE} of the rows all distinct new keys, the rest in "
              f"{LATE_EARLY_KEYS} keys; stretches = {STRETCHES} evenly spaced stretches of "
              f"{STRETCH_ROWS} rows holding {STRETCH_KEYS} keys, every other row a distinct key; "
              "runs = keys drawn evenly from 1e5 or 1e6 values, then each key's rows side by "
              "side, the keys sorted or in a random order")

NS_PER_DAY = 86_400 * 10**9
DAY_2024_01_01 = 19_723  # days since 1970-01-01

SINGLE_SPECS = {
    "1e2": DataSpec("1e2", (100,), seed=1),
    "1e2 near 7e12": DataSpec("1e2 near 7e12", (100,), seed=7, offset=7 * 10**12),
    "1e5": DataSpec("1e5", (100_000,), seed=2),
    "1e6": DataSpec("1e6", (1_000_000,), seed=5),
    # At 10 million rows about 4.3 million of the 5 million keys occur, as in "2k 5000x1000".
    "5e6": DataSpec("5e6", (5_000_000,), seed=3),
    "sparse 1e5": DataSpec("sparse 1e5", (100_000,), seed=6, layout="sparse"),
    "1e5<<32": DataSpec("1e5<<32", (100_000,), shift=32, seed=4),
    # Every row its own group, the keys spaced out and negative.
    "distinct x-3": DataSpec("distinct x-3", (0,), seed=8, layout="distinct", scale=-3),
    "distinct sparse": DataSpec("distinct sparse", (0,), seed=19, layout="distinct sparse"),
    "late": DataSpec("late", (0,), seed=9, layout="late"),
    "late shuffled": DataSpec("late shuffled", (0,), seed=10, shuffled_from="late"),
    "stretches": DataSpec("stretches", (0,), seed=17, layout="stretches"),
    "stretches shuffled": DataSpec("stretches shuffled", (0,), seed=18,
                                   shuffled_from="stretches"),
    # Runs of equal keys, about 100 and 10 rows long: data sorted by key, a table appended
    # key by key.
    "runs 1e5 sorted": DataSpec("runs 1e5 sorted", (100_000,), seed=23, layout="runs sorted"),
    "runs 1e5 sorted shuffled": DataSpec("runs 1e5 sorted shuffled", (0,), seed=24,
                                         shuffled_from="runs 1e5 sorted"),
    "runs 1e6": DataSpec("runs 1e6", (1_000_000,), seed=25, layout="runs"),
    "runs 1e6 shuffled": DataSpec("runs 1e6 shuffled", (0,), seed=26, shuffled_from="runs 1e6"),
    # Keys on a stride: the days of 2024 as datetime64[ns] values; amounts in hundreds.
    "day ns 366": DataSpec("day ns 366", (366,), seed=27, scale=NS_PER_DAY,
                           offset=DAY_2024_01_01 * NS_PER_DAY),
    "1e5 x100": DataSpec("1e5 x100", (100_000,), seed=28, scale=100),
    "5e6 x100": DataSpec("5e6 x100", (5_000_000,), seed=29, scale=100),
}

MULTI_SPECS = {
    "2k 100x100": DataSpec("2k 100x100", (100, 100), seed=11),
    # The same with the second column's keys multiples of 3.
    "2k 100x100 x3": DataSpec("2k 100x100 x3", (100, 100), seed=11, col_scales=(1, 3)),
    # Store ids and the days of 2024 as datetime64[ns] values: nanoseconds since the epoch.
    "(store, day ns) 1000x365": DataSpec("(store, day ns) 1000x365", (1000, 365), seed=20,
                                         col_scales=(1, NS_PER_DAY),
                                         col_offsets=(0, DAY_2024_01_01 * NS_PER_DAY)),
    "3k 100x1000x10": DataSpec("3k 100x1000x10", (100, 1000, 10), seed=12),
    "2k 5000x1000": DataSpec("2k 5000x1000", (5000, 1000), seed=13),
    "2k 1000x100<<32": DataSpec("2k 1000x100<<32", (1000, 100), shift=32, seed=14),
    "2k distinct 2^21-1": distinct_spec(2**21 - 1, "2k distinct 2^21-1", seed=15),
    "2k distinct 2^21": distinct_spec(2**21, "2k distinct 2^21", seed=16),
    # Random 64-bit words in every column: tuples too wide to pack, few and many groups, of
    # two, three, five and seven columns.
    "2k sparse 100x100": DataSpec("2k sparse 100x100", (100, 100), seed=30, layout="sparse"),
    "2k sparse 1000x1000": DataSpec("2k sparse 1000x1000", (1000, 1000), seed=31,
                                    layout="sparse"),
    "3k sparse 100x100x100": DataSpec("3k sparse 100x100x100", (100, 100, 100), seed=32,
                                      layout="sparse"),
    "5k sparse 10^5": DataSpec("5k sparse 10^5", (10, 10, 10, 10, 10), seed=33,
                               layout="sparse"),
    "7k sparse 6^7": DataSpec("7k sparse 6^7", (6,) * 7, seed=34, layout="sparse"),
}


class Data:
    """All arrays of one run, made once before anything is measured."""

    def __init__(self, n_rows: int, seed: int, value_rows: int):
        self.n_rows = n_rows
        self.seed = seed
        self.value_rows = value_rows  # at least n_rows, for data sets of a fixed row count
        self.keys: dict[str, list[np.ndarray]] = {}
        self._values: dict[str, np.ndarray] = {}
        self._row_index: Optional[np.ndarray] = None
        self._pandas: dict[tuple[str, str], pd.DataFrame] = {}

    def rows(self, data_set: DataSpec, n: Optional[int] = None) -> int:
        """Rows of `data_set` in a call on `n` rows; a call on the run's row count (the
        default) takes all rows of a data set of fixed size, a smaller call at most those."""
        n = self.n_rows if n is None else n
        if data_set.n_rows is None:
            return n
        return data_set.n_rows if n >= self.n_rows else min(n, data_set.n_rows)

    def values(self, dt: str) -> np.ndarray:
        if dt not in self._values:
            if dt == "f64":
                rng = np.random.default_rng([self.seed, 21])
                self._values[dt] = np.round(rng.random(self.value_rows) * 100.0, 6)
            else:
                rng = np.random.default_rng([self.seed, 22])
                self._values[dt] = rng.integers(1, 6, self.value_rows, dtype=np.int64)
        return self._values[dt]

    def key_cols(self, data_set: DataSpec) -> list[np.ndarray]:
        if data_set.name not in self.keys:
            rng = np.random.default_rng([self.seed, data_set.seed])
            n = self.rows(data_set)
            if data_set.shuffled_from:
                source = self.key_cols(SINGLE_SPECS[data_set.shuffled_from])
                self.keys[data_set.name] = [rng.permutation(col) for col in source]
                return self.keys[data_set.name]
            cols = []
            for j, size in enumerate(data_set.ranges):
                if data_set.layout == "distinct":
                    col = rng.permutation(n).astype(np.int64)
                elif data_set.layout == "sparse":
                    pool = unique_words(rng, size)
                    col = pool[rng.integers(0, size, n)]
                elif data_set.layout == "distinct sparse":
                    col = unique_words(rng, n)
                elif data_set.layout == "late":
                    n_late = n // LATE_SHARE
                    pool = unique_words(rng, LATE_EARLY_KEYS + n_late)
                    col = np.concatenate([pool[rng.integers(0, LATE_EARLY_KEYS, n - n_late)],
                                          pool[LATE_EARLY_KEYS:]])
                elif data_set.layout == "stretches":
                    col = unique_words(rng, STRETCH_KEYS + n)
                    pool, col = col[:STRETCH_KEYS], col[STRETCH_KEYS:]
                    # Where a sample of evenly spaced stretches of rows looks; at most half of the
                    # rows, whatever their count.
                    stride = n // STRETCHES
                    length = min(STRETCH_ROWS, stride // 2)
                    for start in range(0, STRETCHES * stride, stride):
                        col[start:start + length] = pool[rng.integers(0, STRETCH_KEYS, length)]
                elif data_set.layout in ("runs sorted", "runs"):
                    pool = unique_words(rng, size)
                    if data_set.layout == "runs sorted":
                        pool.sort()
                    # Each key's rows side by side, the keys in the pool's order.
                    col = pool[np.sort(rng.integers(0, size, n))]
                else:
                    col = rng.integers(0, size, n, dtype=np.int64)
                scale, offset = data_set.scale_and_offset(j)
                if scale != 1 or offset:
                    col = col * scale + offset
                if data_set.shift:
                    col <<= data_set.shift
                cols.append(col)
            self.keys[data_set.name] = cols
        return self.keys[data_set.name]

    def pandas_frame(self, data_set: DataSpec, dt: str) -> pd.DataFrame:
        """Key columns, `v`, and `i` (the row number, used by DuckDB for first-seen order)."""
        if (data_set.name, dt) not in self._pandas:
            n = self.rows(data_set)
            if self._row_index is None:
                self._row_index = np.arange(self.value_rows, dtype=np.int64)
            cols = dict(zip(data_set.key_names, self.key_cols(data_set)))
            cols["v"] = self.values(dt)[:n]
            cols["i"] = self._row_index[:n]
            self._pandas[(data_set.name, dt)] = pd.DataFrame(cols, copy=False)
        return self._pandas[(data_set.name, dt)]


def unique_words(rng: np.random.Generator, count: int) -> np.ndarray:
    """`count` distinct int64 values drawn from the whole 64-bit range."""
    info = np.iinfo(np.int64)
    words = np.empty(0, dtype=np.int64)
    while len(words) < count:
        more = rng.integers(info.min, info.max, count, dtype=np.int64, endpoint=True)
        words = np.concatenate([words, more])
        _, first = np.unique(words, return_index=True)
        words = words[np.sort(first)]
    return words[:count]


# ------------------------------------------------------------------------------------------
# Engines: each operation is setup(n_rows) -> ctx and run(ctx) -> result


@dataclass
class Op:
    key: str
    setup: Callable[[int], object]
    run: Callable[[object], object]
    groups: Callable[[object], int]


_polars_frames: dict = {}
_duckdb_state: dict = {}


def _duckdb_con():
    if "con" not in _duckdb_state:
        _duckdb_state["con"] = duckdb.connect(config={"threads": peer_threads})
    return _duckdb_state["con"]


def native_name(data_set: DataSpec, agg: str, dt: str, order: str) -> str:
    return f"groupby_{'multi_' if data_set.multi else ''}{agg}_{dt}{SUFFIX[order]}"


def native_op(data: Data, data_set: DataSpec, agg: str, dt: str, order: str) -> Op:
    name = native_name(data_set, agg, dt, order)
    fn = getattr(_native, name)

    def setup(n: int):
        n = data.rows(data_set, n)
        cols = [c[:n] for c in data.key_cols(data_set)]
        vals = data.values(dt)[:n]
        return (cols, vals) if data_set.multi else (cols[0], vals)

    return Op(f"native|{data_set.name}|{name}", setup, lambda ctx: fn(*ctx),
              lambda res: len(res[1]))


def pandas_op(data: Data, data_set: DataSpec, agg: str, dt: str, sort: bool) -> Op:
    by = list(data_set.key_names) if data_set.multi else data_set.key_names[0]

    def setup(n: int):
        n = data.rows(data_set, n)
        frame = data.pandas_frame(data_set, dt)
        return frame if n == len(frame) else frame.iloc[:n]

    def run(df):
        return getattr(df.groupby(by, sort=sort)["v"], agg)()

    return Op(f"pandas|{data_set.name}|{agg}|{dt}|sort={sort}", setup, run, len)


def polars_op(data: Data, data_set: DataSpec, agg: str, dt: str, mode: str) -> Op:
    by = list(data_set.key_names)

    def setup(n: int):
        n = data.rows(data_set, n)
        key = (data_set.name, dt, n)
        if key not in _polars_frames:
            cols = dict(zip(data_set.key_names, (c[:n] for c in data.key_cols(data_set))))
            cols["v"] = data.values(dt)[:n]
            _polars_frames[key] = pl.DataFrame(cols)
        return _polars_frames[key]

    def run(df):
        expr = getattr(pl.col("v"), agg)()
        if mode == "first-seen":
            return df.group_by(by, maintain_order=True).agg(expr)
        out = df.group_by(by).agg(expr)
        return out.sort(by) if mode == "sorted" else out

    return Op(f"polars|{data_set.name}|{agg}|{dt}|{mode}", setup, run, lambda res: res.height)


def duckdb_op(data: Data, data_set: DataSpec, agg: str, dt: str, mode: str) -> Op:
    cols = ", ".join(data_set.key_names)

    def setup(n: int):
        n = data.rows(data_set, n)
        table = "t_" + re.sub(r"\W", "_", data_set.name) + f"_{dt}_{n}"
        if table not in _duckdb_state:
            frame = data.pandas_frame(data_set, dt)
            _duckdb_con().register(table, frame if n == len(frame) else frame.iloc[:n])
            _duckdb_state[table] = True
        sql = f"SELECT {cols}, {SQL_AGG[agg]}(v) AS v FROM {table} GROUP BY {cols}"
        if mode == "sorted":
            sql += f" ORDER BY {cols}"
        elif mode == "first-seen":
            sql += " ORDER BY min(i)"
        return sql

    def run(sql):
        return _duckdb_con().execute(sql).fetchnumpy()

    return Op(f"duckdb|{data_set.name}|{agg}|{dt}|{mode}", setup, run, lambda res: len(res["v"]))


def peer_mode(order: str) -> str:
    return "unordered" if order == "unordered" else "sorted" if order == "sorted" else "first-seen"


def peer_op(engine: str, data: Data, data_set: DataSpec, agg: str, dt: str, order: str) -> Op:
    mode = peer_mode(order)
    if engine == "pandas":
        # sort=False gives first-appearance order, so it serves the unordered row as well.
        return pandas_op(data, data_set, agg, dt, sort=(mode == "sorted"))
    if engine == "polars":
        return polars_op(data, data_set, agg, dt, mode)
    return duckdb_op(data, data_set, agg, dt, mode)


def module_thread_count() -> int:
    """The module's thread count, asked in a child process: this one starts no threads before
    the memory probe forks."""
    code = "import _native; print(_native.get_thread_count())"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True)
    return int(out.stdout)


def load_peers(n_threads: int) -> None:
    """Imports polars and DuckDB, each set to run on `n_threads` threads."""
    global pl, duckdb, peer_threads
    peer_threads = n_threads
    os.environ["POLARS_MAX_THREADS"] = str(n_threads)
    try:
        import polars as pl
    except ImportError:
        pl = None
    try:
        import duckdb
    except ImportError:
        duckdb = None


def available_peers() -> tuple[str, ...]:
    return tuple(p for p in PEERS if p == "pandas" or
                 (p == "polars" and pl is not None) or (p == "duckdb" and duckdb is not None))


# ------------------------------------------------------------------------------------------
# Cases


@dataclass
class Case:
    data_set: DataSpec
    agg: str
    dt: str
    order: str
    native: Op = None
    peers: dict = field(default_factory=dict)

    @property
    def label(self) -> str:
        return f"{self.agg:<5} {self.dt} {self.order:<13} {self.data_set.name}"


def plan_cases(case_set: str, has_multi: bool) -> list[tuple[DataSpec, str, str, str]]:
    """Cases of one run: "main", "full" (every combination) or "large" (the floor cases)."""
    if case_set == "full":
        data_sets = list(SINGLE_SPECS.values()) + (list(MULTI_SPECS.values()) if has_multi else [])
        return [(data_set, agg, dt, order) for data_set in data_sets for agg in AGGS
                for dt in DTYPES for order in ORDERS]
    main_orders = ("unordered", "sorted", "firstseen_u32")
    single, multi = SINGLE_SPECS, MULTI_SPECS
    # The cases held against the floor: cheap data sets, read at memory speed.
    out = [(single["1e2"], agg, "f64", order) for agg in AGGS for order in main_orders]
    out += [(single[name], "sum", "f64", order) for name in ("1e2 near 7e12", "1e5")
            for order in main_orders]
    multi_out = [(multi[name], "sum", "f64", order) for name in ("2k 100x100", "2k 100x100 x3")
                 for order in main_orders]
    if case_set == "main":
        # Sized to finish in about a quarter of an hour on 8 cores: pandas needs 0.3 to 5 s per
        # call at 10 million rows, so beyond the 100-group cases only sum is timed.
        out += [(single["1e5"], agg, "f64", "unordered") for agg in AGGS if agg != "sum"]
        out += [(single["1e6"], "sum", "f64", "unordered")]
        # The cases with many groups, then the layouts that could mislead the route choice
        # and runs of equal keys, beside their shuffled twins.
        out += [(single[name], "sum", "f64", order)
                for name in ("sparse 1e5", "5e6", "distinct x-3", "distinct sparse", "late",
                             "late shuffled",
                             "stretches", "stretches shuffled", "runs 1e5 sorted",
                             "runs 1e5 sorted shuffled", "runs 1e6", "runs 1e6 shuffled")
                for order in main_orders]
        multi_out += [(multi[name], "sum", "f64", order)
                      for name in ("3k 100x1000x10", "2k 5000x1000", "(store, day ns) 1000x365")
                      for order in main_orders]
        multi_out += [(multi["2k distinct 2^21-1"], "sum", "f64", "unordered"),
                      (multi["2k distinct 2^21"], "sum", "f64", "unordered")]
    return out + (multi_out if has_multi else [])


def build_cases(data: Data, planned, peers) -> tuple[list[Case], dict[str, Op]]:
    cases, ops = [], {}
    for data_set, agg, dt, order in planned:
        case = Case(data_set, agg, dt, order)
        case.native = native_op(data, data_set, agg, dt, order)
        ops[case.native.key] = case.native
        for engine in peers:
            op = peer_op(engine, data, data_set, agg, dt, order)
            op = ops.setdefault(op.key, op)
            case.peers[engine] = op
        cases.append(case)
    return cases, ops


# ------------------------------------------------------------------------------------------
# Correctness check, once per case, against pandas


def _key_arrays(res, multi: bool) -> tuple[list[np.ndarray], np.ndarray]:
    keys, vals = res
    return (list(keys) if multi else [keys]), np.asarray(vals)


def check_native(case: Case, res, ref: pd.Series) -> Optional[str]:
    multi = case.data_set.multi
    keys, vals = _key_arrays(res, multi)
    n = len(vals)
    if len(ref) != n:
        return f"{n} groups, pandas has {len(ref)}"
    if len(keys) != len(case.data_set.ranges) or any(len(k) != n for k in keys):
        return "key arrays do not match the values"
    want = np.int64 if case.agg == "count" else np.float64
    if vals.dtype != want:
        return f"values dtype {vals.dtype}, expected {np.dtype(want)}"
    ref_keys = ([ref.index.get_level_values(j).to_numpy() for j in range(len(keys))]
                if multi else [ref.index.to_numpy()])
    ref_vals = ref.to_numpy()
    if case.order == "unordered":
        o = np.lexsort(keys[::-1])
        keys, vals = [k[o] for k in keys], vals[o]
        o = np.lexsort(ref_keys[::-1])
        ref_keys, ref_vals = [k[o] for k in ref_keys], ref_vals[o]
    if not all(np.array_equal(a, b) for a, b in zip(keys, ref_keys)):
        return "group keys or their order differ from pandas"
    if case.agg in ("sum", "mean"):
        ok = np.allclose(vals, ref_vals.astype(np.float64), rtol=1e-9, atol=0.0, equal_nan=True)
    else:
        ok = np.array_equal(vals, ref_vals.astype(want), equal_nan=(case.agg != "count"))
    return None if ok else f"{case.agg} values differ from pandas"


# ------------------------------------------------------------------------------------------
# Measuring


@dataclass
class Measured:
    seconds: Optional[float] = None
    groups: Optional[int] = None
    memory: Optional[int] = None
    error: Optional[str] = None


def measure(op: Op, ctx, repeats: int, check: Callable[[object], Optional[str]],
            floor: Optional[Callable[[], object]] = None):
    """Warm-up call (checked), then the timed repeats, each after a few calls of `floor` if
    given; a wrong answer is not timed. Returns the measurement, the result and the floor's
    least time."""
    first, res = common.timed(lambda: op.run(ctx))
    out = Measured(groups=op.groups(res))
    out.error = check(res)
    if out.error is not None:
        return out, res, None
    if floor is None:
        out.seconds, = common.min_seconds([lambda: op.run(ctx)], repeats_for(first, repeats))
        return out, res, None
    floor()  # its warm-up call
    rounds = repeats_for(first, repeats)
    per_round = -(-FLOOR_CALLS // rounds)
    got = common.min_seconds([floor] * per_round + [lambda: op.run(ctx)], rounds)
    out.seconds = got[-1]
    return out, res, min(got[:-1])


def repeats_for(first: float, repeats: int) -> int:
    return common.repeats_for(first, repeats, floor=min(3, repeats))


def floor_of(reader: common.StreamingRead, case: Case, ctx) -> Callable[[], object]:
    """One parallel read of the call's own key and value columns; int64 values cannot be NaN,
    so a count need not read them."""
    keys, vals = ctx
    cols = (list(keys) if isinstance(keys, list) else [keys])
    if not (case.agg == "count" and case.dt == "i64"):
        cols.append(vals)
    return lambda: reader(cols)


@dataclass
class Row:
    case: Case
    ours: Measured
    floor: Optional[float]
    peers: dict  # engine -> Measured


def time_cases(cases: list[Case], data: Data, peers, repeats: int,
               reader: common.StreamingRead) -> list[Row]:
    """Times every case, ours in turn with the floor; progress goes to stderr."""
    rows = []
    peer_cache: dict[str, tuple[Measured, object]] = {}
    group_key = None
    for n, case in enumerate(cases, 1):
        if group_key != (case.data_set.name, case.agg, case.dt):
            # Peer results are shared only between the orders of one data set, agg and dtype.
            group_key = (case.data_set.name, case.agg, case.dt)
            peer_cache.clear()
            gc.collect()
        results: dict[str, Measured] = {}
        for engine in peers:
            op = case.peers[engine]
            if op.key not in peer_cache:
                ref = peer_cache.get(case.peers["pandas"].key, (None, None))[1]
                want = len(ref) if ref is not None else None
                check = (lambda res, op=op, want=want:
                         None if want is None or op.groups(res) == want
                         else f"{op.groups(res)} groups, pandas has {want}")
                m, res, _ = measure(op, op.setup(data.n_rows), repeats, check)
                peer_cache[op.key] = (m, res if engine == "pandas" else None)
                del res
            results[engine] = peer_cache[op.key][0]

        ref = peer_cache[case.peers["pandas"].key][1]
        ctx = case.native.setup(data.n_rows)
        ours, res, floor = measure(case.native, ctx, repeats, lambda r: check_native(case, r, ref),
                                   floor_of(reader, case, ctx))
        del res
        rows.append(Row(case, ours, floor, results))
        wrong = [f"{who}: {m.error}" for who, m in [("_native", ours)] + list(results.items())
                 if m.error]
        print(f"  [{n}/{len(cases)}] {case.label}: _native {common.fmt_ms(ours.seconds)} ms, "
              f"floor {common.fmt_ms(floor)}, "
              + ", ".join(f"{e} {common.fmt_ms(results[e].seconds)}" for e in peers)
              + (f"  WRONG ({'; '.join(wrong)})" if wrong else ""), file=sys.stderr, flush=True)
    return rows


def measure_memory(rows: list[Row], probe) -> None:
    """Fills in the memory column after all timing, with nothing else running."""
    ops = []
    for row in rows:
        for m, op in [(row.ours, row.case.native)] + [
                (row.peers[e], row.case.peers[e]) for e in row.peers]:
            if m.error is None:
                ops.append((m, op.key))
    print(f"  memory: {len(set(k for _, k in ops))} calls in fresh processes ...",
          file=sys.stderr, flush=True)
    t0 = time.perf_counter()
    got = probe.measure_many([k for _, k in ops])
    PHASES["memory probes"] = time.perf_counter() - t0
    for m, key in ops:
        m.memory = got.get(key)


def print_table(rows: list[Row], peers) -> None:
    width = max([38] + [len(row.case.label) for row in rows])
    header = (f"{'case':<{width}} {'groups':>9} | {'_native':>8} {'floor':>7} {'x floor':>7} |"
              + "".join(f" {p:>8} {'ratio':>7} |" for p in peers)
              + " peak MiB: " + " ".join(f"{e[:6]:>6}" for e in ("native",) + peers))
    print(header)
    print("-" * len(header))
    family = None
    ratios: dict[tuple[str, str], list[float]] = {}
    for row in rows:
        case, ours = row.case, row.ours
        fam = "multi-key" if case.data_set.multi else "single key"
        if fam != family:
            family = fam
            print(f"[{family}]")
        cells = [f"{case.label:<{width}} {ours.groups if ours.groups is not None else '-':>9} |",
                 f" {common.fmt_ms(ours.seconds):>8} {common.fmt_ms(row.floor):>7}"
                 f" {common.fmt_ratio(ours.seconds, row.floor):>7} |"]
        for engine in peers:
            m = row.peers[engine]
            cells.append(f" {common.fmt_ms(m.seconds):>8} "
                         f"{common.fmt_ratio(m.seconds, ours.seconds):>7} |")
            if m.seconds and ours.seconds:
                ratios.setdefault((engine, case.order), []).append(m.seconds / ours.seconds)
        mems = [ours.memory] + [row.peers[e].memory for e in peers]
        cells.append("           " + " ".join(f"{common.fmt_mib(x):>6}" for x in mems))
        print("".join(cells))
        for who, m in [("_native", ours)] + [(e, row.peers[e]) for e in peers]:
            if m.error:
                print(f"    WRONG ({who}, not timed): {m.error}")

    print()
    print("geometric mean of peer ms / _native ms, by order:")
    for order in ORDERS:
        got = [(e, common.geomean(ratios.get((e, order), []))) for e in peers]
        if any(g is not None for _, g in got):
            print(f"  {order:<13} " + "  ".join(
                f"{e} {g:.2f}x" if g is not None else f"{e} -" for e, g in got))
    print_layout_ratios(rows, peers)


def print_layout_ratios(rows: list[Row], peers) -> None:
    """Each misleading layout's time over its shuffled twin's, engine by engine."""
    by_case = {(r.case.data_set.name, r.case.agg, r.case.dt, r.case.order): r for r in rows}
    pairs = []
    for twin in rows:
        c = twin.case
        layout = by_case.get((c.data_set.shuffled_from, c.agg, c.dt, c.order))
        if c.data_set.shuffled_from and layout is not None:
            pairs.append((layout, twin))
    if not pairs:
        return
    print()
    print("layouts: ms / ms of the same keys shuffled")
    for layout, twin in pairs:
        cells = [f"_native {common.fmt_ratio(layout.ours.seconds, twin.ours.seconds)}"]
        cells += [f"{e} {common.fmt_ratio(layout.peers[e].seconds, twin.peers[e].seconds)}"
                  for e in peers]
        print(f"  {layout.case.label:<38} " + "  ".join(cells))


# ------------------------------------------------------------------------------------------
# Chart


# A few cases that show the range of the main set: (data set, agg, order, caption lines split
# at "|"). A run whose --filter leaves none of them charts the first rows it has instead.
CHART_CASES = [
    ("1e2", "sum", "unordered", "1 key|100 groups"),
    ("1e5", "sum", "sorted", "1 key|100k groups"),
    ("sparse 1e5", "sum", "unordered", "1 key, 64-bit|100k groups"),
    ("5e6", "sum", "sorted", "1 key|4.3M groups"),
    ("distinct x-3", "sum", "firstseen_u32", "1 key|10M groups"),
    ("2k 100x100", "sum", "sorted", "2 keys|10k groups"),
    ("3k 100x1000x10", "sum", "unordered", "3 keys|1M groups"),
    ("(store, day ns) 1000x365", "sum", "sorted", "store, day (ns)|365k groups"),
]
CHART_MAX_GROUPS = 8
ORDER_CAPTION = {"unordered": "unordered", "sorted": "key order", "firstseen_u32": "first-seen",
                 "firstseen_u64": "first-seen"}
ENGINE_SERIES = [chart.Series("_native", "#D55E00"), chart.Series("polars", "#0072B2"),
                 chart.Series("DuckDB", "#009E73"), chart.Series("pandas", "#999999")]
ENGINE_KEY = {"polars": "polars", "DuckDB": "duckdb", "pandas": "pandas"}


def chart_groups(rows: list[Row]) -> list[chart.Group]:
    by_case = {(r.case.data_set.name, r.case.agg, r.case.order): r
               for r in rows if r.case.dt == "f64"}
    picked = [(by_case[c[:3]], c[3]) for c in CHART_CASES if c[:3] in by_case]
    if not picked:
        picked = [(r, r.case.data_set.name) for r in rows[:CHART_MAX_GROUPS]]
    groups = []
    for row, caption in picked:
        seconds = {"_native": row.ours.seconds}
        for s in ENGINE_SERIES[1:]:
            m = row.peers.get(ENGINE_KEY[s.name])
            seconds[s.name] = m.seconds if m is not None and m.error is None else None
        groups.append(chart.Group(caption.split("|")
                                  + [f"{row.case.agg}, {ORDER_CAPTION[row.case.order]}"], seconds))
    return groups


def write_chart(path: str, rows: list[Row], data: Data, n_threads: int, repeats: int,
                started: str, load: float) -> None:
    groups = chart_groups(rows)
    series = [s for s in ENGINE_SERIES
              if any(g.seconds.get(s.name) for g in groups)]
    title = [f"Group-by time, {data.n_rows:,} rows, float64 values",
             f"{cpu_model()}, {os.cpu_count()} CPUs, {n_threads} threads for _native, polars "
             f"and DuckDB; {started}, load average {load:.1f} at the start"]
    n_rep = f"3-{repeats}" if repeats > 3 else str(repeats)
    note = ("bar labels: _native in ms, the others as their time over _native's; "
            f"least of {n_rep} calls; pandas runs on one thread")
    svg = chart.render(title, series, groups, note)
    with open(path, "w") as f:
        f.write(svg)
    print(f"chart written to {path}", file=sys.stderr)


# ------------------------------------------------------------------------------------------
# Header


CASE_SETS = {"main": "main cases (--full for all)", "full": "full set",
             "large": "the cases held against the floor"}


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def print_header(args, data: Data, peers, probe_ok: bool, floor_threads: int) -> None:
    env = os.environ.get("GROUPBY_NUM_THREADS")
    old_env = os.environ.get("GROUPBY_THREADS")
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count()
    versions = [f"python {platform.python_version()}", f"numpy {np.__version__}",
                f"pandas {pd.__version__}"]
    threads = [f"_native {_native.get_thread_count()} (GROUPBY_NUM_THREADS="
               f"{env if env is not None else 'unset'}"
               + (f", GROUPBY_THREADS={old_env}" if old_env is not None else "") + ")"]
    if pl is not None:
        versions.append(f"polars {pl.__version__}")
        threads.append(f"polars {pl.thread_pool_size()} (POLARS_MAX_THREADS)")
    if duckdb is not None:
        versions.append(f"duckdb {duckdb.__version__}")
        n = _duckdb_con().execute("SELECT current_setting('threads')").fetchall()[0][0]
        threads.append(f"duckdb {n} (threads setting)")
    print(f"_native group-by benchmark: {data.n_rows:,} rows (\"distinct\" data sets: their "
          f"own), seed {data.seed}, {CASE_SETS[args.case_set]}")
    print(f"machine:  {cpu_model()}, {os.cpu_count()} CPUs, {platform.system()} "
          f"{platform.release()}; {time.strftime('%Y-%m-%d %H:%M %Z')}")
    print("versions: " + ", ".join(versions))
    print(f"threads:  " + ", ".join(threads) + f"; {cpus} CPUs available; the peers are "
          "given the module's count")
    n_rep = f"3-{args.repeats}" if args.repeats > 3 else str(args.repeats)
    print(f"time:     least of {n_rep} calls after one checked warm-up call, ms; "
          "ratio = peer ms / _native ms (above 1: _native faster)")
    print(f"floor:    one read of every 8-byte word of the case's key and value columns on "
          f"{floor_threads} threads (C++, bench/floor.cpp; keys only for a count of int64 "
          f"values), {FLOOR_CALLS} or more calls spread in bursts before the _native calls, "
          "least time; x floor = _native ms / floor ms")
    print(f"layouts:  {LAYOUT_DOC}; random 64-bit keys. Each is timed beside the same keys "
          "in a random row order (\"shuffled\"), the ratio printed below the table")
    if probe_ok:
        print("memory:   peak RSS growth of one call, MiB: a fresh process forked from a clean "
              "parent builds the input frame, makes a warm-up call on 100000 rows, then the "
              "peak counter is reset and the full call made (inputs and frames are not counted);")
        print(f"          measured after all timing, {args.memory_jobs} processes side by side")
    elif args.no_memory:
        print("memory:   skipped (--no-memory)")
    else:
        print("memory:   n/a (needs Linux /proc/self/clear_refs and fork)")
    print("inputs:   NumPy arrays for _native; frames built once, not timed; results stay in "
          "each engine's own form (pandas Series, polars DataFrame, DuckDB fetchnumpy())")
    print("orders:   unordered = pandas sort=False, polars group_by, DuckDB GROUP BY; "
          "sorted = pandas sort=True, polars .sort(keys), DuckDB ORDER BY keys;")
    print("          first-seen = pandas sort=False (the same measurement as the unordered row), "
          "polars maintain_order=True, DuckDB ORDER BY min(i) where i is a row-number column "
          "of the frame (a registered frame has no rowid)")
    if not hasattr(_native, "groupby_multi_sum_f64"):
        print("multi-key cases skipped: _native has no groupby_multi_* functions")
    missing = [p for p in PEERS if p not in peers]
    if missing:
        print("peers not installed: " + ", ".join(missing))
    print()


# ------------------------------------------------------------------------------------------
# Repeat mode: RSS growth over many calls of one function


def repeat_leak(n_calls: int, func: str, n_rows: int, seed: int) -> None:
    fn = getattr(_native, func, None)
    if fn is None:
        sys.exit(f"_native has no function {func!r}")
    multi = func.startswith("groupby_multi_")
    dt = "i64" if "_i64" in func else "f64"
    data = Data(n_rows, seed, n_rows)
    data_set = MULTI_SPECS["2k 1000x100<<32"] if multi else SINGLE_SPECS["1e5"]
    data_set = DataSpec(data_set.name.replace("<<32", ""), data_set.ranges, seed=data_set.seed)
    cols = data.key_cols(data_set)
    vals = data.values(dt)
    args = (cols, vals) if multi else (cols[0], vals)
    before_refs = [sys.getrefcount(c) for c in cols] + [sys.getrefcount(vals)]

    for _ in range(3):
        res = fn(*args)
    n_groups = len(res[1])
    result_bytes = n_groups * 8 * (len(cols) + 1)
    del res
    gc.collect()
    common.malloc_trim()
    rss0 = common.rss_bytes()
    print(f"{func}: {n_rows:,} rows, {n_groups:,} groups, result {result_bytes / 2**20:.2f} MiB "
          f"per call; {n_calls} calls, threads {_native.get_thread_count()}")
    print(f"{'calls':>8} {'RSS MiB':>9} {'growth MiB':>11}")
    step = max(1, n_calls // 10)
    half = n_calls // 2
    rss_half = rss0
    t0 = time.perf_counter()
    for i in range(1, n_calls + 1):
        res = fn(*args)
        del res
        if i % step == 0 or i == n_calls or i == half:
            gc.collect()
            common.malloc_trim()
            rss = common.rss_bytes()
            if i == half:
                rss_half = rss
            if i % step == 0 or i == n_calls:
                print(f"{i:>8} {rss / 2**20:>9.1f} {(rss - rss0) / 2**20:>11.1f}")
                sys.stdout.flush()
    elapsed = time.perf_counter() - t0
    rss_end = common.rss_bytes()
    late = (rss_end - rss_half) / max(1, n_calls - half)
    after_refs = [sys.getrefcount(c) for c in cols] + [sys.getrefcount(vals)]
    print(f"{elapsed / n_calls * 1e3:.1f} ms per call; RSS growth {(rss_end - rss0) / n_calls:,.0f} "
          f"bytes per call overall, {late:,.0f} over the second half (allocator arenas settle "
          f"early); a leaked result would be {result_bytes:,} bytes per call")
    print("input reference counts unchanged" if before_refs == after_refs
          else f"input reference counts changed: {before_refs} -> {after_refs}")
    leak = late > 0.1 * result_bytes
    print("verdict: RSS keeps growing with the calls, a hand-over may leak" if leak
          else "verdict: no leak visible")


# ------------------------------------------------------------------------------------------


def run_cases(args) -> None:
    t_start = time.perf_counter()
    started, load = time.strftime("%Y-%m-%d %H:%M %Z"), os.getloadavg()[0]
    n_threads = module_thread_count()
    load_peers(n_threads)
    common.build_floor()  # now, so a compile error shows before the data are made
    has_multi = hasattr(_native, "groupby_multi_sum_f64")
    peers = available_peers()
    planned = [p for p in plan_cases(args.case_set, has_multi)
               if args.filter in f"{p[1]:<5} {p[2]} {p[3]:<13} {p[0].name}"]
    missing = sorted({native_name(*p) for p in planned if not hasattr(_native, native_name(*p))})
    planned = [p for p in planned if hasattr(_native, native_name(*p))]

    print("generating data ...", file=sys.stderr, flush=True)
    value_rows = max([args.rows] + [p[0].n_rows for p in planned if p[0].n_rows is not None])
    data = Data(args.rows, args.seed, value_rows)
    for data_set, _, dt, _ in planned:
        data.pandas_frame(data_set, dt)
    cases, ops = build_cases(data, planned, peers)
    PHASES["data"] = time.perf_counter() - t_start

    # The probe must fork before any engine has started threads or cached memory.
    probe_ok = not args.no_memory and common.memory_probe_available()
    probe = (common.MemoryProbe({k: (op.setup, op.run) for k, op in ops.items()},
                                data.n_rows, WARM_ROWS, parallel=args.memory_jobs)
             if probe_ok else None)
    reader = None
    try:
        reader = common.StreamingRead(n_threads)
        print_header(args, data, peers, probe_ok, reader.n_threads)
        if missing:
            print("cases skipped, _native lacks: " + ", ".join(missing) + "\n")
        sys.stdout.flush()
        rows = time_cases(cases, data, peers, args.repeats, reader)
        if probe is not None:
            measure_memory(rows, probe)
    finally:
        if reader is not None:
            reader.close()
        if probe is not None:
            probe.close()
    print_table(rows, peers)
    if args.chart:
        write_chart(args.chart, rows, data, n_threads, args.repeats, started, load)
    print(f"\ntotal {time.perf_counter() - t_start:.0f} s ("
          + ", ".join(f"{k} {v:.0f} s" for k, v in PHASES.items()) + ")")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    which = ap.add_mutually_exclusive_group()
    which.add_argument("--full", action="store_true",
                       help="every aggregation, value type, order (_u64 too) and data set, "
                            "then the --large run")
    which.add_argument("--large", action="store_true",
                       help=f"only the cases held against the floor, at {LARGE_ROWS:,} rows")
    ap.add_argument("--rows", type=int,
                    help=f"rows per data set (default 10,000,000; {LARGE_ROWS:,} with --large)")
    ap.add_argument("--repeats", type=int, default=5,
                    help="timed calls per engine and case, after the warm-up, the least "
                         "counting (default 5; calls slower than 2.5 s / N get 3)")
    ap.add_argument("--filter", default="", help="only cases whose label contains this text")
    ap.add_argument("--no-memory", action="store_true", help="skip the memory column")
    ap.add_argument("--memory-jobs", type=int,
                    help="measuring processes run side by side after the timing (default 4; "
                         "2 with --large, whose calls each need gigabytes)")
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--chart", metavar="PATH",
                    help="also write an SVG bar chart of a few cases' times to PATH")
    ap.add_argument("--repeat-leak", type=int, metavar="N",
                    help="call one function N times and report RSS growth")
    ap.add_argument("--leak-func", default="groupby_sum_f64",
                    help="function for --repeat-leak (default groupby_sum_f64)")
    args = ap.parse_args(argv)
    args.case_set = "full" if args.full else "large" if args.large else "main"
    if args.rows is None:
        args.rows = LARGE_ROWS if args.large else 10_000_000
    if args.memory_jobs is None:
        args.memory_jobs = 2 if args.large else 4
    if args.rows < WARM_ROWS:
        ap.error(f"--rows must be at least {WARM_ROWS}")

    if args.repeat_leak:
        repeat_leak(args.repeat_leak, args.leak_func, args.rows, args.seed)
        return 0

    run_cases(args)
    if args.full:
        # A fresh process, so the large arrays need not sit beside this run's, and its memory
        # probe forks before any engine has started threads.
        _polars_frames.clear()
        _duckdb_state.clear()
        sys.stdout.flush()
        print("\n", flush=True)
        cmd = [sys.executable, os.path.abspath(__file__), "--large", "--repeats",
               str(args.repeats), "--seed", str(args.seed), "--filter", args.filter]
        if args.no_memory:
            cmd.append("--no-memory")
        return subprocess.run(cmd).returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
