"""Group-by over a dask dataframe, with _native inside each partition.

    import dask.dataframe as dd
    from dask_groupby import groupby_agg

    ddf = dd.read_parquet(...)                 # float64 or int64 values
    means = groupby_agg(ddf, ["a", "k"], "v", "mean")            # pandas Series, key order
    sums = groupby_agg(ddf, "k", "v", "sum", order="firstseen")  # order of first appearance

Keys are columns that int64 holds exactly: integers of any width but uint64, bool, datetime64
(timezone-aware too) and timedelta64. The result's index keeps their dtypes, and rows with a NaT
key are left out, as pandas leaves them out. Other keys (float, uint64, object, string, category,
nullable such as Int64) raise TypeError, since as int64 they would merge or wrap: convert them.

Each partition is grouped on its own (by _native from 100000 rows, by pandas below that), then
the driver combines the partials: sums and counts add, a mean is total sum over total count,
minima and maxima take the least and greatest. NaN values are skipped as pandas and dask skip
them. Works with dask's threaded scheduler and its process schedulers (spawn, fork, forkserver):
the partition step is a plain module-level function, so a worker imports it by name.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

import _native

MIN_ROWS = _native.get_fallback_threshold()
SUFFIX = {"sorted": "_sorted", "firstseen": "_firstseen_u64"}
# How the partials of each part combine on the driver.
COMBINE = {"sum": "sum", "count": "sum", "min": "min", "max": "max"}


def _groupby(frame: pd.DataFrame, by: list[str], column: str, agg: str, order: str):
    """One aggregation of one pandas frame as _native gives it: (key arrays, values), with
    int64 counts and float64 for the rest."""
    if len(frame) < MIN_ROWS:  # _native refuses small frames; pandas gives the same answers
        out = frame.groupby(by, sort=order == "sorted", as_index=False)[column].agg(agg)
        return ([out[c].to_numpy() for c in by],
                out[column].to_numpy(np.int64 if agg == "count" else np.float64))
    keys = [frame[c].to_numpy() for c in by]  # int64: the partition step made them so
    values = frame[column].to_numpy()
    dtype = "i64" if values.dtype == np.int64 else "f64"
    return getattr(_native, f"groupby_multi_{agg}_{dtype}{SUFFIX[order]}")(keys, values)


def _check_key(name: str, dtype) -> None:
    # uint64 is refused by its dtype: values from 2**63 up would wrap.
    if not (isinstance(dtype, (np.dtype, pd.DatetimeTZDtype)) and dtype.kind in "biuMm"
            and dtype != np.uint64):
        raise TypeError(f"key column {name!r} has dtype {dtype}, which int64 cannot hold "
                        "without loss: give integer (not uint64), bool, datetime or timedelta keys")


def _int64_keys(part: pd.DataFrame, by: list[str], column: str) -> pd.DataFrame:
    """The key columns as int64 (datetimes as their int64 instants), then the value column."""
    for c in by:
        _check_key(c, part[c].dtype)
    if any(part[c].hasnans for c in by):  # NaT: pandas leaves those rows out, int64 would not
        part = part[[*by, column]].dropna(subset=by)
    return pd.DataFrame({c: part[c].to_numpy(np.int64) for c in by}
                        | {column: part[column].to_numpy()}, copy=False)


def _parts(agg: str) -> tuple[str, ...]:
    return ("sum", "count") if agg == "mean" else (agg,)


def _partials(part: pd.DataFrame, by: list[str], column: str, agg: str) -> pd.DataFrame:
    """The partition step: key columns, then one column per part of the aggregation. In
    first-seen order: the parts of a mean then line up, and the partials, concatenated in
    partition order, meet the keys in the order the whole frame does."""
    part = _int64_keys(part, by, column)
    results = [_groupby(part, by, column, p, "firstseen") for p in _parts(agg)]
    return pd.DataFrame(dict(zip(by, results[0][0]))
                        | {p: values for p, (_, values) in zip(_parts(agg), results)})


def groupby_agg(ddf, by, column: str, agg: str, order: str = "sorted") -> pd.Series:
    """ddf.groupby(by)[column].agg(agg).compute() for agg in sum, mean, min, max, count;
    order "sorted" (ascending keys) or "firstseen" (order of first appearance)."""
    by = [by] if isinstance(by, str) else list(by)
    for c in by:  # here, before dask runs anything, not in a worker's traceback
        _check_key(c, ddf.dtypes[c])
    # Without meta, dask learns the output's columns by calling the step on a made-up 2-row
    # frame, which _native alone would refuse; meta says them and spares that call.
    meta = pd.DataFrame({c: pd.Series(dtype=np.int64) for c in by}
                        | {p: pd.Series(dtype=np.int64 if p == "count" else np.float64)
                           for p in _parts(agg)})
    partials = ddf.map_partitions(_partials, by, column, agg, meta=meta).compute()
    totals = [_groupby(partials, by, p, COMBINE[p], order) for p in _parts(agg)]
    keys, values = totals[0]
    if agg == "mean":  # both totals in the same key order; an all-NaN group's 0/0 is its NaN
        with np.errstate(invalid="ignore"):
            values = values / totals[1][1]
    elif agg == "count":  # counts were summed as floats
        values = values.astype(np.int64)
    index = [pd.Index(k, dtype=ddf.dtypes[c], name=c) for k, c in zip(keys, by)]
    if len(by) == 1:
        return pd.Series(values, index=index[0], name=column)
    return pd.Series(values, index=pd.MultiIndex.from_arrays(index), name=column)
