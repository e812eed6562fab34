"""Fixtures shared by the tests: data sets and references built once per run, the borrow
registry and arrays of 2**32 rows. The code behind them is in support/.
"""

from __future__ import annotations

import gc
import mmap

import numpy as np
import pytest

import _native
from support.data import LazyDatasets, LazyMultiDatasets
from support.names import HUGE_ROWS, MIN_ROWS
from support.process import BorrowRegistry
from support.reference import (Reference, first_seen_key_order, group_tuples, multi_reference,
                               sorted_reference)


@pytest.fixture(scope="session")
def datasets():
    """Data sets by generator name, each built on first use and kept for the run."""
    return LazyDatasets()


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


@pytest.fixture(scope="session")
def multi_datasets():
    """Multi-key data sets by (generator name, key count), each built on first use."""
    return LazyMultiDatasets()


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


@pytest.fixture(scope="module")
def registry():
    keys = np.zeros(MIN_ROWS, dtype=np.int64)
    _native.groupby_count_i64(keys, keys)  # the registry is made on first use
    return BorrowRegistry()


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
