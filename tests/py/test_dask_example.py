"""The dask recipe in examples/ gives dask's own answers, on the threaded scheduler and on
process schedulers of each start method, with a partition under the module's minimum; it keeps
the dtypes of keys that int64 holds exactly and refuses the others.
"""

import multiprocessing
import re
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

import _native

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from dask_groupby import _partials, groupby_agg  # noqa: E402

AGGS = ("sum", "mean", "min", "max", "count")
# The middle partition is below the minimum, so pandas groups it.
SIZES = (110_000, 30_000, 120_000)
# "k" leaves few groups, so the partials combine in pandas; "u" leaves more partial rows than
# the minimum, so they combine in _native.
BYS = ("k", ["a", "k"], ["a", "u"])
ALL_NAN = 9000        # every value NaN, in two partitions
NAN_THEN_REAL = 9001  # only NaN in the first partition, a real value in the last


def _frame() -> pd.DataFrame:
    rng = np.random.default_rng(7)
    n0, n1, n = SIZES[0], SIZES[0] + SIZES[1], sum(SIZES)
    a = rng.integers(0, 5, n)
    k = rng.integers(0, 3000, n)
    u = rng.integers(-10**6, 10**6, n)
    v = rng.normal(size=n)
    v[rng.random(n) < 0.1] = np.nan
    # Keys first seen in a later partition, some below and some above those seen before, so
    # that first-seen order across partitions differs from key order.
    later = np.r_[np.arange(n0, n1, 97), np.arange(n1, n, 89)]
    k[later] = np.where(later < n1, -1 - later % 50, 5000 + later % 40)
    u[later] = np.where(later < n1, -2 * 10**6 - later % 50, 2 * 10**6 + later % 40)
    for key, rows, value in ((ALL_NAN, [5, 50, n1 + 5], np.nan),
                             (NAN_THEN_REAL, [7, 70], np.nan), (NAN_THEN_REAL, [n1 + 7], 2.5)):
        a[rows], k[rows], u[rows], v[rows] = 0, key, key, value
    return pd.DataFrame({"a": a, "k": k, "u": u, "v": v, "w": rng.integers(-1000, 1000, n)})


def _in_partitions(df: pd.DataFrame):
    """The rows of df as a dask dataframe in partitions of SIZES."""
    bounds = np.cumsum((0,) + SIZES)
    ddf = dd.from_pandas(df, npartitions=1).repartition(
        divisions=[*bounds[:-1].tolist(), len(df) - 1])
    with dask.config.set(scheduler="threads"):
        assert tuple(ddf.map_partitions(len).compute()) == SIZES
    return ddf


@pytest.fixture(scope="module")
def frames():
    """The pandas frame and the same rows as a dask dataframe in partitions of SIZES."""
    df = _frame()
    assert min(SIZES) < _native.get_fallback_threshold() <= max(SIZES)
    return df, _in_partitions(df)


@pytest.fixture(scope="module")
def typed_keys(frames):
    """The values of `frames` beside key columns of other dtypes made from its keys, in the
    same partitions (a frame of its own: the process schedulers' tests would ship these
    columns to their workers). "t" has as many groups as "u", and NaT keys in a partition
    _native groups and in the one pandas groups."""
    df = frames[0]
    a, k = df["a"].to_numpy(), df["k"].to_numpy()
    t = df["u"].to_numpy().astype("datetime64[s]").astype("datetime64[ns]")
    t[[11, 12, SIZES[0] + 11]] = np.datetime64("NaT")
    return _in_partitions(pd.DataFrame({
        "k32": k.astype(np.int32), "k16": (k + 100).astype(np.uint16), "even": k % 2 == 0,
        "t": t, "tz": pd.to_datetime(k, unit="D", utc=True).tz_convert("Europe/Paris"),
        "span": pd.to_timedelta(a, unit="min"), "v": df["v"]}))


@pytest.fixture(scope="module")
def pools():
    """One process pool per start method, reused by every compute: each new pool would start
    interpreters that import pandas, dask and _native again."""
    made = {}

    def get(method: str) -> ProcessPoolExecutor:
        if method not in made:
            made[method] = ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method))
        return made[method]

    yield get
    for pool in made.values():
        pool.shutdown()


@pytest.fixture
def scheduler(request, pools):
    """dask's threaded scheduler, or its process scheduler with a pool of the given start
    method."""
    if request.param == "threads":
        config = {"scheduler": "threads"}
    else:
        config = {"scheduler": "processes", "pool": pools(request.param)}
    with dask.config.set(config):
        yield request.param


@pytest.fixture(scope="module")
def dask_answers(frames):
    """dask's own group-by of both value columns, every aggregation in one call, by `by`."""
    _, ddf = frames
    cache = {}

    def get(by):
        if str(by) not in cache:
            with dask.config.set(scheduler="threads"):
                cache[str(by)] = ddf.groupby(by).agg(
                    {c: list(AGGS) for c in ("v", "w")}).compute().sort_index()
        return cache[str(by)]

    return get


def _assert_same(got: pd.Series, want: pd.Series, agg: str, what: str, check_dtype: bool = True):
    """assert_series_equal level by level (on a MultiIndex of 200000 groups it takes a
    second), float sums and means within rtol, the rest exact."""
    assert (got.name, got.index.names) == (want.name, want.index.names), what
    for level in range(want.index.nlevels):
        got_keys, want_keys = (s.index.get_level_values(level) for s in (got, want))
        assert got_keys.dtype == want_keys.dtype, what
        np.testing.assert_array_equal(got_keys, want_keys, err_msg=what, strict=True)
    assert not check_dtype or got.dtype == want.dtype, what
    got_values, want_values = got.to_numpy(np.float64), want.to_numpy(np.float64)
    if agg in ("sum", "mean"):
        np.testing.assert_allclose(got_values, want_values, rtol=1e-9, err_msg=what)
    else:
        np.testing.assert_array_equal(got_values, want_values, err_msg=what)


def _check(ddf, want, by, columns, aggs):
    for column in columns:
        for agg in aggs:
            # _native gives float64 for all but count, also of int64 values; dask keeps int64
            # sums, minima and maxima of int64 values.
            _assert_same(groupby_agg(ddf, by, column, agg), want[(column, agg)].rename(column),
                         agg, f"{agg} of {column} by {by}",
                         check_dtype=column == "v" or agg == "count")


# int64 values take the same partition step whatever the keys: one key set is enough.
@pytest.mark.parametrize("scheduler", ["threads"], indirect=True)
@pytest.mark.parametrize("by, columns", [("k", ("v", "w")), (["a", "k"], ("v", "w")),
                                         (["a", "u"], ("v",))], ids=str)
def test_matches_dask_groupby(frames, scheduler, dask_answers, by, columns):
    _check(frames[1], dask_answers(by), by, columns, AGGS)


# The partition step runs in worker processes, which import the recipe and _native anew
# (spawn, forkserver) or inherit them from the test process (fork).
@pytest.mark.parametrize("scheduler", ["spawn", "fork", "forkserver"], indirect=True)
def test_process_schedulers_match_dask_groupby(frames, scheduler, dask_answers):
    by = ["a", "k"]  # a mean runs both parts, sum and count; max, the other combine
    _check(frames[1], dask_answers(by), by, ("v",), ("mean", "max"))


def test_nan_groups_combine_across_partitions(frames):
    _, ddf = frames
    with dask.config.set(scheduler="threads"):
        got = {agg: groupby_agg(ddf, "k", "v", agg) for agg in AGGS}
    assert [got[agg][ALL_NAN] for agg in AGGS[:-1]] == pytest.approx(
        [0.0, np.nan, np.nan, np.nan], nan_ok=True)
    assert got["count"][ALL_NAN] == 0
    assert [got[agg][NAN_THEN_REAL] for agg in AGGS] == [2.5, 2.5, 2.5, 2.5, 1]


@pytest.mark.parametrize("scheduler, by", [("threads", by) for by in BYS] + [("spawn", ["a", "k"])],
                         indirect=["scheduler"], ids=str)
def test_first_seen_order_follows_partition_order(frames, scheduler, by):
    df, ddf = frames
    for agg in ("mean", "max"):
        got = groupby_agg(ddf, by, "v", agg, order="firstseen")
        _assert_same(got, df.groupby(by, sort=False)["v"].agg(agg), agg, f"{agg} by {by}")


# Each key dtype, and a pair of two kinds, goes to int64 and back to its own dtype on the index.
@pytest.mark.parametrize("by", ["k32", "k16", "even", "t", ["even", "tz"], ["k32", "span"]],
                         ids=str)
def test_key_dtypes_match_dask_groupby(typed_keys, by):
    ddf = typed_keys
    with dask.config.set(scheduler="threads"):
        # dropna said outright: by default dask's mean alone keeps a NaT group, which its sum
        # and count leave out as pandas does.
        want = ddf.groupby(by, dropna=True)["v"].mean().compute().sort_index()
        got = groupby_agg(ddf, by, "v", "mean")
    _assert_same(got, want, "mean", f"mean by {by}")


@pytest.fixture(scope="module")
def refused_keys():
    """A small frame with a key column of each dtype int64 cannot hold, in two partitions; the
    object column stays object (dask would make it strings)."""
    rng = np.random.default_rng(3)
    k = rng.integers(0, 1000, 1000)
    nullable = pd.array(k, dtype="Int64")
    nullable[::7] = pd.NA
    df = pd.DataFrame({"a": k % 3, "v": rng.normal(size=len(k)),
                       "quarters": k / 4,  # as int64, four keys would become one
                       "whole32": k.astype(np.float32),  # exact as int64, refused by dtype
                       "objects": k.astype(object),
                       "u64": k.astype(np.uint64), "nullable": nullable})
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=2)
    assert ddf.dtypes.equals(df.dtypes)
    return df, ddf


@pytest.mark.parametrize("column", ["quarters", "whole32", "objects", "u64", "nullable"])
def test_refuses_keys_int64_cannot_hold(refused_keys, column):
    df, ddf = refused_keys

    def scheduler(*args, **kwargs):
        pytest.fail("dask ran the graph before the keys were refused")

    text = f"key column '{column}' has dtype {df[column].dtype}"
    with dask.config.set(scheduler=scheduler), pytest.raises(TypeError, match=re.escape(text)):
        groupby_agg(ddf, ["a", column], "v", "sum")
    # The partition step refuses it too, under the size at which pandas groups in its place.
    with pytest.raises(TypeError, match=re.escape(text)):
        _partials(df, ["a", column], "v", "sum")
