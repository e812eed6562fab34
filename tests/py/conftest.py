"""Shared data, references and helpers for the single-key and multi-key tests.

Every data set is built once per test run from a fixed seed and holds at least the minimum row
count, with one int64 key column (or, for the multi-key tests, a given number of them) and two
value columns (float64 and int64) of the same length. References come from pandas, except where
pandas cannot stand in for the module's arithmetic: float sums of groups holding an infinity
(pandas' compensated sum turns them into NaN, a plain IEEE sum keeps +-inf or makes NaN from
inf + -inf), int64 sums and means (computed exactly with Python ints, which pandas would
overflow), and the sign of a zero minimum or maximum (the first zero of the group in row order).
Multi-key references group by the key tuples with pandas and reduce each group the same way.
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import gc
import importlib
import math
import mmap
import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pandas as pd
import pytest

import _native

I64_MIN = int(np.iinfo(np.int64).min)
I64_MAX = int(np.iinfo(np.int64).max)
MIN_ROWS = 100_000

AGGS = ("sum", "mean", "min", "max", "count")
DTYPES = ("f64", "i64")
ORDERS = ("", "_sorted", "_firstseen_u32", "_firstseen_u64")

# Module table order of the 82 functions: the single-key unordered block runs sum, mean, min,
# max over f64 and i64, then count; the key-sorted and first-seen blocks run all five over f64,
# then over i64, first-seen names in _u32, _u64 pairs. The multi-key blocks repeat the pattern.
_UNORDERED = [f"{a}_{t}" for t in DTYPES for a in AGGS[:4]] + [f"count_{t}" for t in DTYPES]
_SORTED = [f"{a}_{t}_sorted" for t in DTYPES for a in AGGS]
_FIRSTSEEN = [f"{a}_{t}_firstseen_{w}" for t in DTYPES for a in AGGS for w in ("u32", "u64")]
SINGLE_KEY_NAMES = [f"groupby_{s}" for s in _UNORDERED + _SORTED + _FIRSTSEEN]
MULTI_KEY_NAMES = [f"groupby_multi_{s}" for s in _UNORDERED + _SORTED + _FIRSTSEEN]
INFO_NAMES = ["get_fallback_threshold", "get_thread_count"]
ALL_NAMES = SINGLE_KEY_NAMES + MULTI_KEY_NAMES + INFO_NAMES


def parse_name(name: str) -> tuple[str, str, str]:
    """(aggregation, value dtype, order suffix) of a single-key or multi-key function name."""
    agg, dtype, *rest = name.removeprefix("groupby_").removeprefix("multi_").split("_", 2)
    return agg, dtype, ("_" + rest[0]) if rest else ""


@dataclasses.dataclass(frozen=True)
class Dataset:
    keys: np.ndarray
    f64: np.ndarray
    i64: np.ndarray

    def values(self, dtype: str) -> np.ndarray:
        return self.f64 if dtype == "f64" else self.i64


def _normal_with_nan(rng, n, nan_share=0.02):
    v = rng.normal(0.0, 100.0, n)
    v[rng.random(n) < nan_share] = np.nan
    return v


def _full_range_i64(rng, n):
    return rng.integers(I64_MIN, I64_MAX, n, endpoint=True, dtype=np.int64)


def _n_distinct_keys(rng, count, n):
    """`n` rows over exactly `count` random distinct keys, each key in at least one row."""
    pool = np.unique(_full_range_i64(rng, count + 64))[:count]
    assert pool.size == count
    return rng.permutation(pool[np.arange(n) % count])


def _few_groups(rng):
    n = 200_000
    return rng.integers(-20, 20, n), _normal_with_nan(rng, n), rng.integers(-10**9, 10**9, n)


def _many_groups(rng):
    n = 400_000
    keys = rng.integers(0, 60_000, n) * 3 - 90_000
    return keys, _normal_with_nan(rng, n), _full_range_i64(rng, n)


def _all_distinct(rng):
    n = 150_000
    keys = rng.permutation(np.unique(_full_range_i64(rng, n + 64))[:n])
    assert keys.size == n
    return keys, _normal_with_nan(rng, n, 0.1), _full_range_i64(rng, n)


def _one_key(rng):
    n = MIN_ROWS
    huge = np.array([I64_MAX, I64_MIN, 2**53 + 1, -(2**53 + 1)], dtype=np.int64)
    return np.full(n, 7), rng.uniform(-1.0, 1.0, n), rng.choice(huge, n)


def _extreme_keys(rng):
    n = 120_000
    marked = np.array([I64_MIN, I64_MIN + 1, -(2**53) - 1, -1, 0, 1, 2**53 + 1, I64_MAX - 1,
                       I64_MAX], dtype=np.int64)
    keys = np.concatenate([rng.choice(marked, n // 2), _full_range_i64(rng, n - n // 2)])
    keys = rng.permutation(keys)
    return keys, _normal_with_nan(rng, n), _full_range_i64(rng, n)


def _special_floats(rng):
    """Groups of signed zeros only, zeros and NaN, infinities of both signs (sums become NaN),
    and infinities of one sign."""
    n = 200_000
    keys = rng.integers(0, 800, n)
    return keys, _special_values(rng, keys), rng.integers(-5, 5, n)


def _special_values(rng, group_of_row):
    """Per row, a value of the kind its group number picks."""
    kinds = [
        [0.0, -0.0],
        [0.0, -0.0, np.nan],
        [np.inf, -np.inf, 1.0, np.nan],
        [np.inf, 2.5, np.nan],
        [-0.0, -0.0, 3.0],
        [-np.inf, -0.0, np.nan],
    ]
    f64 = np.empty(group_of_row.size)
    for kind, choices in enumerate(kinds):
        rows = group_of_row % len(kinds) == kind
        f64[rows] = rng.choice(choices, rows.sum())
    return f64


def _all_nan_groups(rng):
    n = 250_000
    keys = rng.integers(0, 10_000, n)
    f64 = _normal_with_nan(rng, n)
    f64[keys % 3 == 0] = np.nan
    return keys, f64, rng.integers(-10**6, 10**6, n)


def _exactly_min_rows(rng):
    n = MIN_ROWS
    return rng.integers(-1500, 1500, n), _normal_with_nan(rng, n), rng.integers(-9, 9, n)


def _first_rows_marked(rng):
    """Keys 5, -3 and 0 first appear in rows 0, 1 and 3; a key of its own sits in the last row,
    which forms a chunk of one row on 8 threads."""
    n = MIN_ROWS + 1
    keys = rng.integers(10, 1000, n)
    keys[[0, 1, 2, 3]] = [5, -3, 5, 0]
    keys[-1] = -999_999
    return keys, _normal_with_nan(rng, n), rng.integers(-100, 100, n)


def _high_bits_only(rng):
    """Keys that differ only above bit 47: a poor hash would put them all in one place."""
    n = 200_000
    keys = rng.integers(-2048, 2048, n) << 48
    return keys, _normal_with_nan(rng, n), rng.integers(-10**12, 10**12, n)


def _groups_2047(rng):
    return _n_distinct_keys(rng, 2047, MIN_ROWS), _normal_with_nan(rng, MIN_ROWS), \
        rng.integers(-50, 50, MIN_ROWS)


def _groups_2048(rng):
    return _n_distinct_keys(rng, 2048, MIN_ROWS), _normal_with_nan(rng, MIN_ROWS), \
        rng.integers(-50, 50, MIN_ROWS)


GENERATORS = {
    "few_groups": _few_groups,
    "many_groups": _many_groups,
    "all_distinct": _all_distinct,
    "one_key": _one_key,
    "extreme_keys": _extreme_keys,
    "special_floats": _special_floats,
    "all_nan_groups": _all_nan_groups,
    "exactly_min_rows": _exactly_min_rows,
    "first_rows_marked": _first_rows_marked,
    "high_bits_only": _high_bits_only,
    "groups_2047": _groups_2047,
    "groups_2048": _groups_2048,
}


def build_dataset(name: str) -> Dataset:
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    keys, f64, i64 = GENERATORS[name](rng)
    ds = Dataset(np.ascontiguousarray(keys, dtype=np.int64),
                 np.ascontiguousarray(f64, dtype=np.float64),
                 np.ascontiguousarray(i64, dtype=np.int64))
    assert ds.keys.size == ds.f64.size == ds.i64.size >= MIN_ROWS
    return ds


class _LazyDatasets(dict):
    def __missing__(self, name):
        self[name] = build_dataset(name)
        return self[name]


@pytest.fixture(scope="session")
def datasets():
    """Data sets by generator name, each built on first use and kept for the run."""
    return _LazyDatasets()


@dataclasses.dataclass(frozen=True)
class Reference:
    keys: np.ndarray
    values: np.ndarray
    # Per group, the sum of the magnitudes that a float sum or mean adds up: the yardstick of
    # the rounding a different order of additions may cause. None where results are exact.
    scale: np.ndarray | None = None

    def take(self, positions: np.ndarray) -> "Reference":
        return Reference(self.keys[positions], self.values[positions],
                         None if self.scale is None else self.scale[positions])


def sorted_reference(keys: np.ndarray, values: np.ndarray, agg: str) -> Reference:
    """The expected result in ascending key order."""
    is_float = values.dtype == np.float64
    grouped = pd.Series(values).groupby(keys, sort=True)
    if agg == "count":
        ref = grouped.count() if is_float else grouped.size()
        return Reference(ref.index.to_numpy(np.int64), ref.to_numpy(np.int64))

    order = np.argsort(keys, kind="stable")
    sorted_keys, sorted_values = keys[order], values[order]
    group_keys, starts = np.unique(sorted_keys, return_index=True)
    counts = np.diff(np.append(starts, keys.size))

    if agg in ("min", "max"):
        ref = getattr(grouped, agg)()
        assert np.array_equal(ref.index.to_numpy(np.int64), group_keys)
        out = ref.to_numpy(np.float64)
        if is_float:
            out = _first_zero_sign(out, sorted_values, starts)
        return Reference(group_keys, out)

    if not is_float:
        # Exact sums in Python ints, each rounded once to float64; a mean rounds the sum, then
        # the quotient.
        sums = np.add.reduceat(sorted_values.astype(object), starts)
        total = np.array([float(s) for s in sums])
        if agg == "mean":
            total = np.array([float(s) / float(c) for s, c in zip(sums, counts)])
        return Reference(group_keys, total)

    ref = getattr(grouped, agg)().to_numpy(np.float64)
    finite = np.where(np.isfinite(sorted_values), sorted_values, 0.0)
    scale = np.add.reduceat(np.abs(finite), starts)
    has_inf = np.add.reduceat(np.isinf(sorted_values).astype(np.int64), starts) > 0
    if has_inf.any():
        with np.errstate(invalid="ignore"):  # inf + -inf is NaN, as in the module
            plain = np.add.reduceat(np.where(np.isnan(sorted_values), 0.0, sorted_values),
                                    starts)
        if agg == "mean":
            n_valid = np.add.reduceat((~np.isnan(sorted_values)).astype(np.int64), starts)
            plain = plain / np.maximum(n_valid, 1)
        ref = np.where(has_inf, plain, ref)
    if agg == "mean":
        n_valid = np.add.reduceat((~np.isnan(sorted_values)).astype(np.int64), starts)
        scale = scale / np.maximum(n_valid, 1)
    # A float sum starts at +0.0 and never ends at -0.0.
    ref = np.where(ref == 0.0, 0.0, ref)
    return Reference(group_keys, ref, scale)


def _first_zero_sign(extremes, sorted_values, starts):
    """Zero extremes take the sign of the first zero of their group in row order."""
    zero_rows = np.flatnonzero(sorted_values == 0.0)
    if zero_rows.size == 0:
        return extremes
    group_of_row = np.searchsorted(starts, zero_rows, side="right") - 1
    groups, first = np.unique(group_of_row, return_index=True)
    out = extremes.copy()
    at_zero = out[groups] == 0.0
    out[groups[at_zero]] = sorted_values[zero_rows[first[at_zero]]]
    return out


def first_seen_key_order(keys: np.ndarray) -> np.ndarray:
    """The group keys in order of first appearance, as pandas lists them with sort=False."""
    return pd.Series(keys).groupby(keys, sort=False).size().index.to_numpy(np.int64)


@pytest.fixture(scope="session")
def reference(datasets):
    """reference(dataset, agg, dtype, order) -> Reference in the order the function returns
    (ascending keys for unordered results, which the tests sort before comparing)."""
    cache: dict = {}

    def get(dataset: str, agg: str, dtype: str, order: str) -> Reference:
        base_key = (dataset, agg, dtype)
        if base_key not in cache:
            ds = datasets[dataset]
            cache[base_key] = sorted_reference(ds.keys, ds.values(dtype), agg)
        ref = cache[base_key]
        if not order.startswith("_firstseen"):
            return ref
        order_key = ("first_seen", dataset)
        if order_key not in cache:
            first_seen = first_seen_key_order(datasets[dataset].keys)
            cache[order_key] = np.searchsorted(ref.keys, first_seen)
        return ref.take(cache[order_key])

    return get


def check_result_arrays(result, agg: str) -> None:
    """A result is a 2-tuple of new 1-D arrays that do not own their memory: each keeps its
    buffer's owner as base, and nothing but the array holds that owner."""
    assert type(result) is tuple and len(result) == 2
    keys, values = result
    for arr, dtype in ((keys, np.int64), (values, np.int64 if agg == "count" else np.float64)):
        assert type(arr) is np.ndarray
        assert arr.dtype == dtype
        assert arr.ndim == 1 and arr.strides == (8,)
        assert arr.flags.c_contiguous and arr.flags.writeable and not arr.flags.owndata
        assert arr.base is not None
        # Counted outside the assert, whose rewriting would hold one more reference.
        base_refs = sys.getrefcount(arr.base)
        assert base_refs == 2, "the base has owners besides the array"
    assert keys.shape == values.shape
    assert keys.base is not values.base


def assert_values_match(got: np.ndarray, want: Reference, agg: str, dtype: str,
                        zero_sign: bool = True) -> None:
    """Exact comparison, NaN matching NaN and zeros matching in sign (unless `zero_sign` is
    false); float sums and means of float input within a relative tolerance of the group's
    magnitude."""
    if agg in ("sum", "mean") and dtype == "f64":
        assert got.shape == want.values.shape and got.dtype == np.float64
        finite = np.isfinite(want.values)
        np.testing.assert_array_equal(got[~finite], want.values[~finite])
        tolerance = 1e-10 * np.maximum(want.scale[finite], np.abs(want.values[finite]))
        error = np.abs(got[finite] - want.values[finite])
        bad = np.flatnonzero(~(error <= tolerance))
        assert bad.size == 0, (
            f"{bad.size} values off, first at {bad[0]}: got {got[finite][bad[0]]!r}, "
            f"want {want.values[finite][bad[0]]!r}")
    else:
        np.testing.assert_array_equal(got, want.values, strict=True)
    if zero_sign and got.dtype == np.float64:
        zeros = (got == 0.0) & (want.values == 0.0)
        np.testing.assert_array_equal(np.signbit(got[zeros]), np.signbit(want.values[zeros]),
                                      err_msg="sign of a zero")


def assert_groups_match(keys: np.ndarray, values: np.ndarray, want: Reference, agg: str,
                        dtype: str, order: str) -> None:
    """Unordered groups compare as a set of (key, value) pairs, the others in order."""
    if order == "":
        by_key = np.argsort(keys, kind="stable")
        keys, values = keys[by_key], values[by_key]
    np.testing.assert_array_equal(keys, want.keys, strict=True)
    assert_values_match(values, want, agg, dtype)


def assert_result_matches(result, want: Reference, agg: str, dtype: str, order: str) -> None:
    check_result_arrays(result, agg)
    assert_groups_match(*result, want, agg, dtype, order)


def run_python(code: str, **env: str) -> str:
    """Runs `code` in a fresh interpreter with only the given GROUPBY_ variables set; returns
    its standard output."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("GROUPBY_")}
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


# ----------------------------------------------------------------------------------------------
# Multi-key data: the same value columns with a tuple of separate int64 key columns.

KEY_COUNTS = (1, 2, 3, 10)
DIRECT_MAX_CELLS = 200_000  # the most groups x key columns handed over without a copy
EXTREME_WORDS = np.array([I64_MIN, I64_MIN + 1, -(2**53) - 1, -1, 0, 1, 2**53 + 1, I64_MAX - 1,
                          I64_MAX], dtype=np.int64)


def _distinct_tuples(rng, count, k):
    """`count` distinct k-word tuples in random order, each word one of a few values around
    zero: as k grows, few distinct words per column make many distinct tuples."""
    width = max(3, math.ceil((4 * count) ** (1 / k)))
    numbers = rng.choice(width**k, count, replace=False)
    return numbers[:, None] // width ** np.arange(k - 1, -1, -1) % width - width // 2


def _counted_tuples(count, k):
    """The numbers 0 to count - 1 written in base b over k words, most significant first, with
    b the smallest base that has room for them; and b."""
    base = 2
    while base**k < count:
        base += 1
    return (np.arange(count)[:, None] // base ** np.arange(k - 1, -1, -1)) % base, base


def _rows_over(rng, tuples, n):
    """`n` rows (a (k, n) array) over the given distinct tuples, each in at least one row, and
    the tuple number of each row."""
    which = rng.permutation(np.arange(n) % len(tuples))
    return tuples[which].T, which


def _m_few_groups(rng, k):
    n = 120_000
    keys, _ = _rows_over(rng, _distinct_tuples(rng, 37, k), n)
    return keys, _normal_with_nan(rng, n), rng.integers(-10**9, 10**9, n)


def _m_many_groups(rng, k):
    """More groups than the direct hand-over takes for the key count (over 200000 key cells),
    and over 50000, so that the copy runs in parallel."""
    count = max(60_000, DIRECT_MAX_CELLS // k + 10_000)
    n = max(MIN_ROWS, 3 * count // 2)
    keys, _ = _rows_over(rng, _distinct_tuples(rng, count, k), n)
    return keys, _normal_with_nan(rng, n), _full_range_i64(rng, n)


def _m_all_distinct(rng, k):
    """Every row a tuple of its own, made of few distinct words per column."""
    n = 120_000
    digits, base = _counted_tuples(n, k)
    scale = rng.integers(1, 2**40, k) | 1
    keys, _ = _rows_over(rng, (digits - base // 2) * scale, n)
    return keys, _normal_with_nan(rng, n, 0.1), _full_range_i64(rng, n)


def _m_last_word_differs(rng, k):
    """Tuples equal in every word but the last."""
    n, count = 120_000, 40_000
    last = np.unique(_full_range_i64(rng, count + 64))[:count]
    assert last.size == count
    first = np.broadcast_to(_full_range_i64(rng, k - 1), (count, k - 1))
    keys, _ = _rows_over(rng, rng.permutation(np.column_stack([first, last])), n)
    return keys, _normal_with_nan(rng, n), rng.integers(-10**12, 10**12, n)


def _m_high_bits_only(rng, k):
    """Words that differ only in their top bits, their other bits the same in the whole column:
    a poor hash of the tuple would put them all in one partition."""
    n = 120_000
    digits, base = _counted_tuples(30_000, k)
    shift = 63 - base.bit_length()
    low = rng.integers(0, 2**shift, k)
    keys, _ = _rows_over(rng, ((digits - base // 2) << shift) + low, n)
    return keys, _normal_with_nan(rng, n), rng.integers(-10**12, 10**12, n)


def _m_extreme_words(rng, k):
    """Half the rows over tuples of INT64_MIN, INT64_MAX and other marked words (the all-MIN and
    all-MAX tuples among them), half over random words."""
    n = 120_000
    marked = np.vstack([rng.choice(EXTREME_WORDS, (600, k)), np.full((1, k), I64_MIN),
                        np.full((1, k), I64_MAX)])
    half, _ = _rows_over(rng, np.unique(marked, axis=0), n // 2)
    keys = np.concatenate([half, _full_range_i64(rng, (k, n - n // 2))], axis=1)
    return keys[:, rng.permutation(n)], _normal_with_nan(rng, n), _full_range_i64(rng, n)


def _m_one_tuple(rng, k):
    n = MIN_ROWS
    huge = np.array([I64_MAX, I64_MIN, 2**53 + 1, -(2**53 + 1)], dtype=np.int64)
    keys = np.repeat(np.resize(EXTREME_WORDS[::-1], k)[:, None], n, axis=1)
    return keys, rng.uniform(-1.0, 1.0, n), rng.choice(huge, n)


def _m_special_floats(rng, k):
    n = 120_000
    keys, which = _rows_over(rng, _distinct_tuples(rng, 800, k), n)
    return keys, _special_values(rng, which), rng.integers(-5, 5, n)


def _m_all_nan_groups(rng, k):
    n = 120_000
    keys, which = _rows_over(rng, _distinct_tuples(rng, 10_000, k), n)
    f64 = _normal_with_nan(rng, n)
    f64[which % 3 == 0] = np.nan
    return keys, f64, rng.integers(-10**6, 10**6, n)


def _m_exactly_min_rows(rng, k):
    n = MIN_ROWS
    keys, _ = _rows_over(rng, _distinct_tuples(rng, 3000, k), n)
    return keys, _normal_with_nan(rng, n), rng.integers(-9, 9, n)


def _m_first_rows_marked(rng, k):
    """Tuples first appear in rows 0, 1 and 3; a tuple of its own sits in the last row."""
    n = MIN_ROWS + 1
    pool = _distinct_tuples(rng, 990, k)
    keys, _ = _rows_over(rng, pool, n)
    keys[:, [0, 1, 2, 3]] = pool[[5, 3, 5, 0]].T
    keys[:, -1] = I64_MIN + 12345
    return keys, _normal_with_nan(rng, n), rng.integers(-100, 100, n)


MULTI_GENERATORS = {
    "few_groups": _m_few_groups,
    "many_groups": _m_many_groups,
    "all_distinct": _m_all_distinct,
    "last_word_differs": _m_last_word_differs,
    "high_bits_only": _m_high_bits_only,
    "extreme_words": _m_extreme_words,
    "one_tuple": _m_one_tuple,
    "special_floats": _m_special_floats,
    "all_nan_groups": _m_all_nan_groups,
    "exactly_min_rows": _m_exactly_min_rows,
    "first_rows_marked": _m_first_rows_marked,
}


def build_multi_dataset(name: str, k: int) -> Dataset:
    """A data set whose `keys` is a tuple of k separate contiguous int64 arrays."""
    rng = np.random.default_rng(zlib.crc32(f"{name}/{k}".encode()))
    keys, f64, i64 = MULTI_GENERATORS[name](rng, k)
    ds = Dataset(tuple(np.array(column, dtype=np.int64) for column in keys),
                 np.ascontiguousarray(f64, dtype=np.float64),
                 np.ascontiguousarray(i64, dtype=np.int64))
    assert len(ds.keys) == k
    assert all(c.size == ds.f64.size == ds.i64.size >= MIN_ROWS for c in ds.keys)
    return ds


class _LazyMultiDatasets(dict):
    def __missing__(self, name_and_k):
        self[name_and_k] = build_multi_dataset(*name_and_k)
        return self[name_and_k]


@pytest.fixture(scope="session")
def multi_datasets():
    """Multi-key data sets by (generator name, key count), each built on first use."""
    return _LazyMultiDatasets()


@dataclasses.dataclass(frozen=True)
class TupleGroups:
    """The groups of some key columns as pandas forms them."""
    ids: np.ndarray  # per row, the rank of its group in ascending key-tuple order
    keys: np.ndarray  # (groups, key columns): the group tuples in ascending order
    first_seen: np.ndarray  # the group ranks in order of first appearance

    @functools.cached_property
    def first_seen_keys(self) -> np.ndarray:
        return self.keys[self.first_seen]

    @functools.cached_property
    def rows_by_group(self) -> np.ndarray:
        """The rows in ascending group order, each group's rows in input order."""
        return np.argsort(self.ids, kind="stable")


def group_tuples(key_cols) -> TupleGroups:
    frame = pd.DataFrame({f"k{j}": column for j, column in enumerate(key_cols)})
    by = list(frame.columns)
    ids = frame.groupby(by, sort=True).ngroup().to_numpy(np.int64)
    _, first_rows = np.unique(ids, return_index=True)
    seen = frame.groupby(by, sort=False).ngroup().to_numpy(np.int64)
    _, seen_first_rows = np.unique(seen, return_index=True)
    return TupleGroups(ids, np.column_stack([c[first_rows] for c in key_cols]),
                       ids[seen_first_rows])


def multi_reference(groups: TupleGroups, values: np.ndarray, agg: str, order: str) -> Reference:
    """The expected result with key tuples as rows of `keys`: in ascending tuple order, or in
    first-seen order for the first-seen functions."""
    # Rows handed over already in group order make the reference's own sorting cheap.
    rows = groups.rows_by_group
    ref = sorted_reference(groups.ids[rows], values[rows], agg)
    assert np.array_equal(ref.keys, np.arange(len(groups.keys)))
    if not order.startswith("_firstseen"):
        return Reference(groups.keys, ref.values, ref.scale)
    seen = groups.first_seen
    return Reference(groups.first_seen_keys, ref.values[seen],
                     None if ref.scale is None else ref.scale[seen])


@pytest.fixture(scope="session")
def multi_reference_of(multi_datasets):
    """multi_reference_of(dataset, k, agg, dtype, order) -> Reference, cached for the run."""
    groups_cache: dict = {}
    cache: dict = {}

    def get(dataset: str, k: int, agg: str, dtype: str, order: str) -> Reference:
        ds = multi_datasets[dataset, k]
        if (dataset, k) not in groups_cache:
            groups_cache[dataset, k] = group_tuples(ds.keys)
        first_seen = order.startswith("_firstseen")
        key = (dataset, k, agg, dtype, first_seen)
        if key not in cache:
            cache[key] = multi_reference(groups_cache[dataset, k], ds.values(dtype), agg,
                                         "_firstseen" if first_seen else "")
        return cache[key]

    return get


def check_multi_result_arrays(result, agg: str, n_keys: int) -> None:
    """A multi-key result is a 2-tuple of a list of `n_keys` int64 key arrays and a values
    array, all new, 1-D, contiguous, writeable and of one length. Up to DIRECT_MAX_CELLS key
    cells each array wraps a buffer of its own, whose owner is its base and is held by nothing
    else; beyond that the arrays own their memory and have no base."""
    assert type(result) is tuple and len(result) == 2
    key_arrays, values = result
    assert type(key_arrays) is list and len(key_arrays) == n_keys
    assert type(values) is np.ndarray
    n_groups = values.shape[0]
    direct = n_groups * n_keys <= DIRECT_MAX_CELLS
    arrays = [(a, np.int64) for a in key_arrays]
    arrays.append((values, np.int64 if agg == "count" else np.float64))
    for arr, dtype in arrays:
        assert type(arr) is np.ndarray
        assert arr.dtype == dtype
        assert arr.shape == (n_groups,) and arr.strides == (8,)
        assert arr.flags.c_contiguous and arr.flags.writeable
        if direct:
            assert not arr.flags.owndata and arr.base is not None
            # Counted outside the assert, whose rewriting would hold one more reference.
            base_refs = sys.getrefcount(arr.base)
            assert base_refs == 2, "the base has owners besides the array"
        else:
            assert arr.flags.owndata and arr.base is None
    if direct:
        assert len({id(arr.base) for arr, _ in arrays}) == len(arrays), "a shared base"


def assert_multi_groups_match(key_arrays, values: np.ndarray, want: Reference, agg: str,
                              dtype: str, order: str) -> None:
    """Unordered groups compare as a set of (key tuple, value), the others in order. The sign
    of a zero float minimum or maximum is not compared: the rows of a partition are visited in
    no fixed order."""
    keys = np.column_stack(key_arrays)
    if order == "":
        by_tuple = np.lexsort(keys.T[::-1])
        keys, values = keys[by_tuple], values[by_tuple]
    np.testing.assert_array_equal(keys, want.keys, strict=True)
    assert_values_match(values, want, agg, dtype,
                        zero_sign=not (agg in ("min", "max") and dtype == "f64"))


def assert_multi_result_matches(result, want: Reference, agg: str, dtype: str,
                                order: str) -> None:
    check_multi_result_arrays(result, agg, want.keys.shape[1])
    assert_multi_groups_match(*result, want, agg, dtype, order)


def skip_if_absent(name: str) -> None:
    if not hasattr(_native, name):
        pytest.skip(f"{name} is not in this build of the module yet")


# ----------------------------------------------------------------------------------------------
# Accepted array forms besides a plain array.

class Subclass(np.ndarray):
    """An ndarray subclass, accepted wherever an ndarray is."""


def unaligned(a):
    out = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, offset=1, count=a.size)
    out[:] = a
    assert not out.flags.aligned
    return out


def read_only(a):
    out = a.copy()
    out.flags.writeable = False
    return out


def inside_larger(a):
    larger = np.concatenate([a[:3], a, a[:5]])
    return larger[3:3 + a.size]


# ----------------------------------------------------------------------------------------------
# Reaching into the module from outside: the borrow registry, method definitions, memory use.

def _multiarray():
    major = int(np.__version__.split(".")[0])
    return importlib.import_module("numpy._core.multiarray" if major >= 2
                                   else "numpy.core.multiarray")


class BorrowRegistry:
    """The process-wide borrow registry, reached as another extension module would: through
    the capsule on NumPy's multiarray module. Its functions are called with the GIL held."""

    _Call = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)

    class _Api(ctypes.Structure):
        pass

    _Api._fields_ = [("version", ctypes.c_uint32), ("size", ctypes.c_uint32),
                     ("state", ctypes.c_void_p), ("acquire", _Call), ("release", _Call)]

    NAME = b"_native_groupby_borrow_registry"

    def __init__(self):
        capsule = getattr(_multiarray(), self.NAME.decode())
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        self._capsule = capsule
        self._api = self._Api.from_address(get_pointer(capsule, self.NAME))
        assert self._api.version == 1

    def acquire_write(self, array):
        return self._api.acquire(self._api.state, array, 1)

    def release_write(self, array):
        return self._api.release(self._api.state, array, 1)


@pytest.fixture(scope="module")
def registry():
    keys = np.zeros(MIN_ROWS, dtype=np.int64)
    _native.groupby_count_i64(keys, keys)  # the registry is made on first use
    return BorrowRegistry()


def method_def(function):
    """(flags, raw docstring) of a builtin function, read from its PyMethodDef."""
    definition = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p))
    flags = ctypes.c_int.from_address(definition.value + 2 * ctypes.sizeof(ctypes.c_void_p))
    doc = ctypes.c_char_p.from_address(definition.value + 3 * ctypes.sizeof(ctypes.c_void_p))
    return flags.value, doc.value.decode()


HUGE_ROWS = 2**32


def memory_kib():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {k: int(fields[k].split()[0]) for k in ("VmRSS", "VmPTE")}


@pytest.fixture(scope="module")
def huge_arrays():
    """2**32 rows that cost no memory: read-only anonymous mappings, never touched unless a
    function reads its rows."""
    maps = []
    try:
        for _ in range(2):
            maps.append(mmap.mmap(-1, HUGE_ROWS * 8, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
                                  prot=mmap.PROT_READ))
    except (OSError, OverflowError, ValueError) as exc:
        pytest.skip(f"cannot map 2**32 rows: {exc}")
    arrays = {"i64": np.frombuffer(maps[0], dtype=np.int64),
              "f64": np.frombuffer(maps[1], dtype=np.float64)}
    assert arrays["i64"].size == HUGE_ROWS and not arrays["i64"].flags.writeable
    yield arrays
    arrays.clear()
    gc.collect()
    for m in maps:
        m.close()
