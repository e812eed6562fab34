"""Results of the 40 multi-key functions against pandas' group-by on the key columns, over every
aggregation, value dtype, output order, key-column count and data generator.

Unordered results are compared as sets of (key tuple, value), key-sorted results in order
against groupby(sort=True), and first-seen results in order against groupby(sort=False). The
first-seen order is also compared between the _u32 and _u64 twins, between repeated calls and
between worker counts.
"""

import numpy as np
import pytest

import _native
from support.checks import (assert_multi_groups_match, assert_multi_result_matches,
                            assert_values_match)
from support.data import KEY_COUNTS, MULTI_GENERATORS
from support.names import MULTI_KEY_NAMES, parse_name
from support.process import results_by_thread_count
from support.reference import Reference


@pytest.mark.parametrize("dataset", list(MULTI_GENERATORS))
@pytest.mark.parametrize("k", KEY_COUNTS, ids=lambda k: f"{k}cols")
@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_matches_reference(multi_datasets, multi_reference_of, name, k, dataset):
    agg, dtype, order = parse_name(name)
    ds = multi_datasets[dataset, k]
    result = getattr(_native, name)(list(ds.keys), ds.values(dtype))
    assert_multi_result_matches(result, multi_reference_of(dataset, k, agg, dtype, order), agg,
                                dtype, order)


ORDER_BLOCKS = {
    "unordered": lambda order: order == "",
    "sorted": lambda order: order == "_sorted",
    "firstseen": lambda order: order.startswith("_firstseen"),
}
# A tuple of its own in the last of 100001 rows; 120000 groups of two words, copied out in
# parallel pieces whose number follows the worker count.
THREAD_CASES = [("first_rows_marked", 3), ("all_distinct", 2)]


@pytest.fixture(scope="module")
def runs_by_thread_count(tmp_path_factory, multi_datasets):
    """threads -> the results of every function present, called in a fresh interpreter with
    that many workers on the THREAD_CASES data; one run per thread count."""
    folder = tmp_path_factory.mktemp("threads")
    np.savez(folder / "in.npz",
             **{f"{d}.{k}.{j}": column for d, k in THREAD_CASES
                for j, column in enumerate(multi_datasets[d, k].keys)},
             **{f"{d}.{k}.{dtype}": multi_datasets[d, k].values(dtype) for d, k in THREAD_CASES
                for dtype in ("f64", "i64")})
    return results_by_thread_count(folder, f"""
        for d, k in {THREAD_CASES!r}:
            key_cols = [data[f"{{d}}.{{k}}.{{j}}"] for j in range(k)]
            for name in {MULTI_KEY_NAMES!r}:
                if not hasattr(_native, name):
                    continue
                values = data[f"{{d}}.{{k}}.{{name.split('_')[3]}}"]
                keys, values = getattr(_native, name)(key_cols, values)
                for j, column in enumerate(keys):
                    out[f"{{d}}.{{k}}.{{name}}.{{j}}"] = column
                out[f"{{d}}.{{k}}.{{name}}.values"] = values
        """)


@pytest.mark.parametrize("threads", ["1", "2", "16"])
@pytest.mark.parametrize("block", list(ORDER_BLOCKS))
def test_results_do_not_depend_on_the_thread_count(runs_by_thread_count, multi_reference_of,
                                                   block, threads):
    names = [n for n in MULTI_KEY_NAMES if ORDER_BLOCKS[block](parse_name(n)[2])]
    out = runs_by_thread_count(threads)
    for d, k in THREAD_CASES:
        for name in names:
            agg, dtype, order = parse_name(name)
            assert_multi_groups_match([out[f"{d}.{k}.{name}.{j}"] for j in range(k)],
                                      out[f"{d}.{k}.{name}.values"],
                                      multi_reference_of(d, k, agg, dtype, order), agg, dtype,
                                      order)


@pytest.mark.parametrize("dataset, k", [("many_groups", 2), ("extreme_words", 10)])
@pytest.mark.parametrize("name_u32", [n for n in MULTI_KEY_NAMES if n.endswith("_u32")])
def test_first_seen_twins_and_repeated_calls_agree(multi_datasets, multi_reference_of, name_u32,
                                                   dataset, k):
    name_u64 = name_u32.removesuffix("_u32") + "_u64"
    agg, dtype, _ = parse_name(name_u32)
    ds = multi_datasets[dataset, k]
    calls = [getattr(_native, n)(list(ds.keys), ds.values(dtype))
             for n in (name_u32, name_u64, name_u32, name_u64)]
    first_keys, first_values = calls[0]
    # Float sums and means may differ in their last bits, within the reference's tolerance.
    scale = multi_reference_of(dataset, k, agg, dtype, "_firstseen_u32").scale
    like_first = Reference(np.column_stack(first_keys), first_values, scale)
    for keys, values in calls[1:]:
        np.testing.assert_array_equal(np.column_stack(keys), like_first.keys, strict=True)
        assert_values_match(values, like_first, agg, dtype)


@pytest.mark.parametrize("name", [n for n in MULTI_KEY_NAMES if parse_name(n)[1] == "f64"
                                  and parse_name(n)[0] != "count"])
def test_nan_results_are_the_positive_quiet_nan(multi_datasets, name):
    # Groups holding +inf and -inf sum to NaN, whose sign the hardware leaves negative.
    nans = []
    for dataset in ("special_floats", "all_nan_groups"):
        ds = multi_datasets[dataset, 2]
        values = getattr(_native, name)(list(ds.keys), ds.values("f64"))[1]
        nans.append(values[np.isnan(values)])
    bits = np.concatenate(nans).view(np.uint64)
    assert bits.size > 0
    assert [hex(b) for b in np.unique(bits)] == ["0x7ff8000000000000"]
