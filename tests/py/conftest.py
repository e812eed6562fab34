"""Shared data and references for the single-key tests.

Every data set is built once per test run from a fixed seed and holds at least the minimum row
count, with one int64 key column and two value columns (float64 and int64) of the same length.
References come from pandas, except where pandas cannot stand in for the module's arithmetic:
float sums of groups holding an infinity (pandas' compensated sum turns them into NaN, a plain
IEEE sum keeps +-inf or makes NaN from inf + -inf), int64 sums and means (computed exactly with
Python ints, which pandas would overflow), and the sign of a zero minimum or maximum (the first
zero of the group in row order).
"""

from __future__ import annotations

import dataclasses
import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pandas as pd
import pytest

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
    """(aggregation, value dtype, order suffix) of a single-key function name."""
    _, agg, dtype, *rest = name.split("_", 3)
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
    kinds = [
        [0.0, -0.0],
        [0.0, -0.0, np.nan],
        [np.inf, -np.inf, 1.0, np.nan],
        [np.inf, 2.5, np.nan],
        [-0.0, -0.0, 3.0],
        [-np.inf, -0.0, np.nan],
    ]
    f64 = np.empty(n)
    for kind, choices in enumerate(kinds):
        rows = keys % len(kinds) == kind
        f64[rows] = rng.choice(choices, rows.sum())
    return keys, f64, rng.integers(-5, 5, n)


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


def assert_values_match(got: np.ndarray, want: Reference, agg: str, dtype: str) -> None:
    """Exact comparison, NaN matching NaN and zeros matching in sign; float sums and means of
    float input within a relative tolerance of the group's magnitude."""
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
    if got.dtype == np.float64:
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
