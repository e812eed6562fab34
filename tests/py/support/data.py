"""Data sets for the single-key and multi-key tests, and the accepted array forms besides a
plain array.

Every data set is built from a fixed seed and holds at least the minimum row count, with one
int64 key column (or, for the multi-key tests, a given number of them) and two value columns
(float64 and int64) of the same length.
"""

from __future__ import annotations

import dataclasses
import math
import zlib

import numpy as np

from support.names import DIRECT_MAX_CELLS, I64_MAX, I64_MIN, MIN_ROWS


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


class LazyDatasets(dict):
    """Data sets by generator name, each built on first use."""

    def __missing__(self, name):
        self[name] = build_dataset(name)
        return self[name]


# ----------------------------------------------------------------------------------------------
# Multi-key data: the same value columns with a tuple of separate int64 key columns.

KEY_COUNTS = (1, 2, 3, 10)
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


class LazyMultiDatasets(dict):
    """Multi-key data sets by (generator name, key count), each built on first use."""

    def __missing__(self, name_and_k):
        self[name_and_k] = build_multi_dataset(*name_and_k)
        return self[name_and_k]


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


class _NoQualname(type):
    """A metaclass whose classes have no readable __qualname__."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Nameless(metaclass=_NoQualname):
    pass


NO_TYPE_NAME = "<failed to extract type name>"
