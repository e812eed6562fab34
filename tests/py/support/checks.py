"""Checks of a result against its reference: the arrays handed over (types, flags, owners of
their memory) and the groups and values they hold.
"""

from __future__ import annotations

import sys

import numpy as np

from support.names import DIRECT_MAX_CELLS
from support.reference import Reference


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
    """Unordered groups compare as a set of (key tuple, value), the others in order."""
    keys = np.column_stack(key_arrays)
    if order == "":
        by_tuple = np.lexsort(keys.T[::-1])
        keys, values = keys[by_tuple], values[by_tuple]
    np.testing.assert_array_equal(keys, want.keys, strict=True)
    assert_values_match(values, want, agg, dtype)


def assert_multi_result_matches(result, want: Reference, agg: str, dtype: str,
                                order: str) -> None:
    check_multi_result_arrays(result, agg, want.keys.shape[1])
    assert_multi_groups_match(*result, want, agg, dtype, order)
