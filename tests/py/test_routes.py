"""Every route of the group-by core, reached through the data's shape, for all 80 group-by
functions against pandas, on this process's pool and on pools of one and of eight workers.

Single key: a narrow dense range (direct slots, also at both ends of int64; with keys just
beyond the range a sample of the rows sees, and with one far key the sample misses), few
groups spread over the whole int64 range (per-chunk maps), many groups (partitions by hash, or
by key range in key order), half of many keys crowded at the top of int64 (key-range
partitions around a cluster), every row its own group in a range three slots a row wide
(partitions by slot), many groups with most rows in a few hot keys (folded before the
partitions), keys in runs of equal values (many sorted, few appended key by key, and many in
runs of about 10 and 40 rows with values full of ties, signed zeros and NaN), and keys
with a common stride, which pack by it as a tuple of one (days in nanoseconds, negative
multiples of 100, strides at the int64 ends, every row its own multiple of 1000, and a stride
one row the sample misses breaks). Several keys: tuples that pack into one word with a narrow
product of ranges (direct slots, also past the ranges a sample sees), packed tuples with many
groups (hashing), tuples that need exactly 64 bits, and those that need 65 bits or span all of
int64 (tuple routes: per-chunk maps for few groups, partitions for many), ten narrow columns,
columns of one value, packed tuples with most rows in a few hot ones, columns with strides
(stores and days, a column times 3, the int64 ends, a late row that breaks a stride), and a
column whose sampled range ends just short of INT64_MAX with a key wrapped round past it.
"""

import numpy as np
import pytest

import _native
from support.checks import assert_groups_match, assert_multi_groups_match
from support.names import I64_MAX, I64_MIN, MULTI_KEY_NAMES, SINGLE_KEY_NAMES, parse_name
from support.process import results_by_thread_count
from support.reference import (first_seen_key_order, group_tuples, multi_reference,
                               sorted_reference)

N = 150_000


def _unsampled(col, *keys):
    """`col` with `keys` at rows 300.., which lie between the runs of rows a sample reads: a
    range guessed from the sample misses them."""
    col = col.copy()
    col[300:300 + len(keys)] = keys
    return col


def _late(rng):
    pool = rng.integers(I64_MIN, I64_MAX, 50 + N // 10, endpoint=True)
    return np.r_[rng.choice(pool[:50], N - N // 10), pool[50:]]


def _late_pairs(rng):
    a, b = rng.integers(0, 2**20, (2, 50 + N // 10))
    pick = np.r_[rng.integers(0, 50, N - N // 10), np.arange(50, 50 + N // 10)]
    return [a[pick], b[pick]]


def _days_ns(rng, n):
    """Days of 2024 as datetime64[ns] values, viewed as int64: multiples of 86400 * 10^9."""
    days = np.datetime64("2024-01-01") + rng.integers(0, 366, n).astype("timedelta64[D]")
    return days.astype("datetime64[ns]").view(np.int64)


def _single_keys(rng):
    return {
        "direct": rng.integers(-40, 60, N),
        "direct_top": I64_MAX - rng.integers(0, 3000, N),
        "direct_bottom": I64_MIN + rng.integers(0, 3000, N),
        # Rows the sample misses: at the edges of the range guessed from it, and far.
        "direct_past_sample": _unsampled(rng.integers(0, 100, N), -2, 101),
        "direct_far_key": _unsampled(rng.integers(0, 100, N), 10**15),
        "chunks": rng.choice(rng.integers(I64_MIN, I64_MAX, 500, endpoint=True), N),
        "partitions": rng.integers(I64_MIN, I64_MAX, N, endpoint=True),
        "crowded_partitions": np.r_[I64_MIN, I64_MAX, np.where(
            rng.random(N - 2) < 0.5, rng.integers(I64_MIN, I64_MAX, N - 2, endpoint=True),
            I64_MAX - rng.integers(0, 2**24, N - 2))],
        "slot_partitions": -rng.permutation(3 * N)[:N],
        # Many groups with most rows in a few keys, folded before the partitions: 50 keys,
        # then a tenth of the rows each a key of its own; and the same spread among them.
        "hot_keys_late": _late(rng),
        "hot_keys_spread": rng.permutation(_late(rng)),
        # Keys with a common stride: direct slots on their codes, or for many groups slot
        # partitions; a stride the sample shows and one row it misses breaks.
        "stride_days_ns": _days_ns(rng, N),
        "stride_negative": 7 - 100 * rng.integers(0, 500, N),
        "stride_2^62": rng.choice(np.array([0, 2**62, I64_MIN, I64_MIN + 2**62]), N),
        "stride_int64_ends": rng.choice(np.array([I64_MIN, I64_MAX]), N),
        "stride_many": 1000 * rng.permutation(N) - 10**8,
        "stride_broken_late": _unsampled(100 * rng.integers(0, 100, N), 150),
        # Each key's rows side by side: many keys sorted (partitions), few appended key by key
        # in no order (per-chunk maps).
        "runs_sorted": np.sort(rng.integers(I64_MIN, I64_MAX, 75_000, endpoint=True)[
            rng.integers(0, 75_000, N)]),
        "runs_appended": rng.integers(I64_MIN, I64_MAX, 500, endpoint=True)[
            np.sort(rng.integers(0, 500, N))],
    }


def _multi_keys(rng):
    two32 = 2**32
    wide = lambda lo, n: lo + rng.integers(0, two32, n)  # noqa: E731
    return {
        "packed_direct": [rng.integers(0, 100, N), rng.integers(-50, 50, N)],
        # Rows the sample misses: at the edges of the ranges guessed from it, and far.
        "packed_past_sample": [_unsampled(rng.integers(0, 100, N), 101, -1),
                               _unsampled(rng.integers(-50, 50, N), -52, 51)],
        "packed_far_key": [rng.integers(0, 100, N), _unsampled(rng.integers(-50, 50, N), 2**40)],
        "bits_64": [np.r_[0, two32 - 1, wide(0, N - 2)],
                    np.r_[I64_MIN, I64_MIN + two32 - 1, wide(I64_MIN, N - 2)]],
        "bits_65": [np.r_[0, two32, wide(0, N - 2)],
                    np.r_[I64_MIN, I64_MIN + two32 - 1, wide(I64_MIN, N - 2)]],
        "wide_partitions": [rng.choice(rng.integers(I64_MIN, I64_MAX, 1000), N),
                            rng.choice(rng.integers(I64_MIN, I64_MAX, 100), N)],
        "full_range": [np.r_[I64_MIN, I64_MAX, rng.integers(0, 4, N - 2)],
                       rng.integers(0, 3, N)],
        "ten_narrow": [rng.integers(j, j + 4, N) for j in range(10)],
        "one_value_columns": [np.full(N, -7), rng.integers(0, 1000, N), np.full(N, I64_MAX)],
        # Packed words too sparse for slots, most rows in 50 of them (hot keys), then a tenth
        # of the rows each a tuple of its own.
        "packed_hot_keys": _late_pairs(rng),
        "stride_stores_days": [rng.integers(0, 1000, N), _days_ns(rng, N)],
        "stride_x3": [rng.integers(0, 100, N), 3 * rng.integers(0, 100, N)],
        "stride_edges": [rng.choice(np.array([I64_MIN, I64_MAX]), N),
                         rng.choice(np.array([0, I64_MIN]), N),
                         rng.choice(np.array([0, 2**62, I64_MIN, I64_MIN + 2**62]), N),
                         -7 * rng.integers(0, 50, N)],
        "stride_broken_late": [rng.integers(0, 100, N),
                               _unsampled(100 * rng.integers(0, 100, N), 150)],
        # A sampled range ending 4 short of INT64_MAX, widened to reach it, and one key the
        # sample misses wrapped round past it: INT64_MIN + 10, first in key order.
        "near_max_wrapped": [rng.integers(0, 100, N),
                             _unsampled(I64_MAX - 4 - rng.integers(0, 197, N), I64_MIN + 10)],
    }


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20261216)
    f64 = rng.normal(0.0, 10.0, N)
    f64[rng.random(N) < 0.05] = np.nan
    values = {"f64": f64, "i64": rng.integers(-10**12, 10**12, N)}
    single = {k: v.astype(np.int64) for k, v in _single_keys(rng).items()}
    multi = {k: [c.astype(np.int64) for c in cols] for k, cols in _multi_keys(rng).items()}
    return single, multi, values


@pytest.fixture(scope="module")
def want(data):
    """want(dataset, agg, dtype, order) -> Reference, cached: single-key data sets by name,
    multi-key ones as ("multi", name)."""
    single, multi, values = data
    cache: dict = {}

    def cached(key, make):
        if key not in cache:
            cache[key] = make()
        return cache[key]

    def get(d, agg, dtype, order):
        first_seen = order.startswith("_firstseen")
        if isinstance(d, tuple):
            groups = cached(d, lambda: group_tuples(multi[d[1]]))
            return cached((d, agg, dtype, first_seen), lambda: multi_reference(
                groups, values[dtype], agg, "_firstseen" if first_seen else ""))
        ref = cached((d, agg, dtype), lambda: sorted_reference(single[d], values[dtype], agg))
        if not first_seen:
            return ref
        return ref.take(cached((d, "seen"), lambda: np.searchsorted(
            ref.keys, first_seen_key_order(single[d]))))

    return get


@pytest.fixture(scope="module")
def results_on(tmp_path_factory, data):
    """results_on(workers)[key] -> result of every function on every data set, from a fresh
    interpreter with that many workers; one run per worker count."""
    single, multi, values = data
    folder = tmp_path_factory.mktemp("routes")
    np.savez(folder / "in.npz", **{f"s.{d}": k for d, k in single.items()},
             **{f"m.{d}.{j}": c for d, cols in multi.items() for j, c in enumerate(cols)},
             **{f"v.{t}": v for t, v in values.items()})
    return results_by_thread_count(folder, f"""
        for d in {list(single)!r}:
            for name in {SINGLE_KEY_NAMES!r}:
                keys, vals = getattr(_native, name)(data["s." + d],
                                                    data["v." + name.split("_")[2]])
                out[f"{{name}}.{{d}}.k0"], out[f"{{name}}.{{d}}.v"] = keys, vals
        for d, k in {[(d, len(c)) for d, c in multi.items()]!r}:
            cols = [data[f"m.{{d}}.{{j}}"] for j in range(k)]
            for name in {MULTI_KEY_NAMES!r}:
                keys, vals = getattr(_native, name)(cols, data["v." + name.split("_")[3]])
                for j, c in enumerate(keys):
                    out[f"{{name}}.{{d}}.k{{j}}"] = c
                out[f"{{name}}.{{d}}.v"] = vals
        """)


# The routes cut the rows into a chunk a worker, and direct slots take a table a worker (past
# some count they no longer fit): besides this process's pool, which the machine sets, one
# worker and eight, whatever the machine.
WORKERS = ["default", "1", "8"]


@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("name", SINGLE_KEY_NAMES)
def test_single_key_routes(data, want, results_on, name, workers):
    single, _, values = data
    agg, dtype, order = parse_name(name)
    for d, keys in single.items():
        if workers == "default":
            got_keys, got_values = getattr(_native, name)(keys, values[dtype])
        else:
            got_keys = results_on(workers)[f"{name}.{d}.k0"]
            got_values = results_on(workers)[f"{name}.{d}.v"]
        assert_groups_match(got_keys, got_values, want(d, agg, dtype, order), agg, dtype, order)


@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_multi_key_routes(data, want, results_on, name, workers):
    _, multi, values = data
    agg, dtype, order = parse_name(name)
    for d, cols in multi.items():
        if workers == "default":
            got_keys, got_values = getattr(_native, name)(cols, values[dtype])
        else:
            got_keys = [results_on(workers)[f"{name}.{d}.k{j}"] for j in range(len(cols))]
            got_values = results_on(workers)[f"{name}.{d}.v"]
        assert_multi_groups_match(got_keys, got_values, want(("multi", d), agg, dtype, order),
                                  agg, dtype, order)


@pytest.mark.parametrize("name", [n for n in MULTI_KEY_NAMES
                                  if parse_name(n)[:2] in (("min", "f64"), ("max", "f64"))])
def test_zero_extremes_keep_the_sign_of_the_first_row(data, name):
    _, multi, _ = data
    zeros = np.where(np.random.default_rng(5).random(N) < 0.5, 0.0, -0.0)
    for d, cols in multi.items():
        keys, values = getattr(_native, name)(cols, zeros)
        tuples, first = np.unique(np.column_stack(cols), axis=0, return_index=True)
        got = np.column_stack(keys)
        by_tuple = np.lexsort(got.T[::-1])
        np.testing.assert_array_equal(got[by_tuple], tuples, err_msg=d)
        np.testing.assert_array_equal(np.signbit(values[by_tuple]), np.signbit(zeros[first]),
                                      err_msg=d)


@pytest.fixture(scope="module")
def runs_data():
    """Many keys, each key's rows side by side, the keys in no order: runs of about 10 and
    of about 40 rows (per-chunk runs in every order). Values full of ties, zeros of both signs
    and NaN, so that a run folded into one entry must still take its rows in order."""
    rng = np.random.default_rng(20261217)
    sets = {}
    for name, n_keys, n_rows in (("runs_of_10", 70_000, 700_000),
                                 ("runs_of_40", 65_000, 2_600_000)):
        pool = rng.integers(I64_MIN, I64_MAX, n_keys, endpoint=True)
        keys = pool[np.sort(rng.integers(0, n_keys, n_rows))]
        f64 = rng.choice(np.array([0.0, -0.0, 1.5, -2.0, np.nan]), n_rows)
        i64 = rng.integers(-3, 4, n_rows)
        sets[name] = (keys, {"f64": f64, "i64": i64}, {})
    return sets


@pytest.mark.parametrize("name", SINGLE_KEY_NAMES)
def test_runs_of_equal_keys(runs_data, name):
    agg, dtype, order = parse_name(name)
    for d, (keys, values, refs) in runs_data.items():
        if (agg, dtype) not in refs:
            refs[agg, dtype] = sorted_reference(keys, values[dtype], agg)
        want = refs[agg, dtype]
        if order.startswith("_firstseen"):
            if "seen" not in refs:
                refs["seen"] = np.searchsorted(want.keys, first_seen_key_order(keys))
            want = want.take(refs["seen"])
        got_keys, got_values = getattr(_native, name)(keys, values[dtype])
        assert_groups_match(got_keys, got_values, want, agg, dtype, order)


@pytest.fixture(scope="module")
def tuple_runs_data():
    """70,000 tuples in runs of about 10 rows, in no order (per-chunk runs): pairs that pack
    into 40 bits, too sparse for slots, and pairs too wide to pack; values with ties, zeros of
    both signs and NaN."""
    rng = np.random.default_rng(20261218)
    n_keys, n_rows = 70_000, 700_000
    which = np.sort(rng.integers(0, n_keys, n_rows))
    order = rng.permutation(n_keys)  # the runs in no key order
    which = order[which]
    sets = {
        "packed": [rng.integers(0, 2**20, n_keys)[which],
                   rng.integers(-2**19, 2**19, n_keys)[which]],
        "too_wide": [rng.integers(I64_MIN, I64_MAX, n_keys, endpoint=True)[which],
                     rng.integers(I64_MIN, I64_MAX, n_keys, endpoint=True)[which]],
    }
    values = {"f64": rng.choice(np.array([0.0, -0.0, 1.5, -2.0, np.nan]), n_rows),
              "i64": rng.integers(-3, 4, n_rows)}
    return {d: (cols, group_tuples(cols)) for d, cols in sets.items()}, values


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_tuples_in_runs_of_equal_keys(tuple_runs_data, name):
    sets, values = tuple_runs_data
    agg, dtype, order = parse_name(name)
    for cols, groups in sets.values():
        got_keys, got_values = getattr(_native, name)(cols, values[dtype])
        want = multi_reference(groups, values[dtype], agg,
                               "_firstseen" if order.startswith("_firstseen") else "")
        assert_multi_groups_match(got_keys, got_values, want, agg, dtype, order)
