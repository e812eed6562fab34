"""Results of the 40 single-key functions against pandas, over every aggregation, value dtype,
output order and data generator.

Unordered results are compared as sets of (key, value) pairs, key-sorted results in order
against groupby(sort=True), and first-seen results in order against groupby(sort=False).
"""

import numpy as np
import pytest

import _native
from support.checks import assert_groups_match, assert_result_matches
from support.data import GENERATORS
from support.names import AGGS, DTYPES, ORDERS, SINGLE_KEY_NAMES, parse_name
from support.process import run_python


@pytest.mark.parametrize("dataset", list(GENERATORS))
@pytest.mark.parametrize("order", ORDERS, ids=lambda o: o.lstrip("_") or "unordered")
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("agg", AGGS)
def test_matches_reference(datasets, reference, agg, dtype, order, dataset):
    ds = datasets[dataset]
    result = getattr(_native, f"groupby_{agg}_{dtype}{order}")(ds.keys, ds.values(dtype))
    assert_result_matches(result, reference(dataset, agg, dtype, order), agg, dtype, order)


@pytest.mark.parametrize("threads", ["1", "3", "8", "16"])
def test_results_do_not_depend_on_the_thread_count(tmp_path, datasets, reference, threads):
    # 100000 rows on 16 threads make ten chunks of 10000 rows; 100001 rows on 8 threads make
    # nine chunks, the last of one row that holds a key of its own (on 3 threads, of two rows);
    # 1 thread folds one chunk on the calling thread.
    names = ["exactly_min_rows", "first_rows_marked"]
    np.savez(tmp_path / "in.npz", **{f"{d}.{column}": getattr(datasets[d], column)
                                     for d in names for column in ("keys", "f64", "i64")})
    run_python(f"""
        import numpy as np, _native
        assert _native.get_thread_count() == {threads}
        data = np.load({str(tmp_path / "in.npz")!r})
        out = {{}}
        for d in {names!r}:
            for name in {SINGLE_KEY_NAMES!r}:
                dtype = name.split("_")[2]
                keys, values = getattr(_native, name)(data[d + ".keys"], data[d + "." + dtype])
                out[d + "." + name + ".keys"], out[d + "." + name + ".values"] = keys, values
        np.savez({str(tmp_path / "out.npz")!r}, **out)
    """, GROUPBY_NUM_THREADS=threads)
    out = np.load(tmp_path / "out.npz")
    for d in names:
        for name in SINGLE_KEY_NAMES:
            agg, dtype, order = parse_name(name)
            assert_groups_match(out[f"{d}.{name}.keys"], out[f"{d}.{name}.values"],
                                reference(d, agg, dtype, order), agg, dtype, order)


@pytest.mark.parametrize("name", [n for n in SINGLE_KEY_NAMES if parse_name(n)[1] == "f64"
                                  and parse_name(n)[0] != "count"])
def test_nan_results_are_the_positive_quiet_nan(datasets, name):
    # Groups holding +inf and -inf sum to NaN, whose sign the hardware leaves negative.
    agg = parse_name(name)[0]
    nans = []
    for dataset in ("special_floats", "all_nan_groups"):
        ds = datasets[dataset]
        values = getattr(_native, name)(ds.keys, ds.f64)[1]
        nans.append(values[np.isnan(values)])
    bits = np.concatenate(nans).view(np.uint64)
    assert bits.size > 0
    assert [hex(b) for b in np.unique(bits)] == ["0x7ff8000000000000"], agg
