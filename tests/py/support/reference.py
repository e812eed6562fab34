"""Expected results, from pandas except where pandas cannot stand in for the module's
arithmetic: float sums of groups holding an infinity (pandas' compensated sum turns them into
NaN, a plain IEEE sum keeps +-inf or makes NaN from inf + -inf), int64 sums and means (computed
exactly with Python ints, which pandas would overflow), and the sign of a zero minimum or
maximum (the first zero of the group in row order). Multi-key references group by the key
tuples with pandas and reduce each group the same way.
"""

from __future__ import annotations

import dataclasses
import functools

import numpy as np
import pandas as pd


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
