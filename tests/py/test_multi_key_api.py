"""The calling surface of the multi-key functions: argument binding, the taking of `key_cols`
and `values` and the order of the checks with their exact texts, the accepted forms of
`key_cols`, sequences that misreport their length, reference counts and array borrows left
behind, the hand-over of results with and without a copy, the function table and docstrings,
and the 32-bit row limit of the first-seen functions.
"""

import concurrent.futures
import inspect
import sys

import numpy as np
import pytest

import _native
from support.checks import assert_multi_result_matches, check_multi_result_arrays
from support.data import NO_TYPE_NAME, Nameless, Subclass, inside_larger, read_only, unaligned
from support.names import (HUGE_ROWS, INFO_NAMES, MIN_ROWS, MULTI_KEY_NAMES, SINGLE_KEY_NAMES,
                           parse_name)
from support.process import memory_kib, method_def, run_python
from support.reference import group_tuples, multi_reference

NOT_CONTIGUOUS = "Array must be C-contiguous. Use np.ascontiguousarray() first."
TOO_SMALL = ("Dataset too small for acceleration (got {}, need at least 100000), "
             "use pandas directly")
NO_KEYS = "At least one key column is required"
TOO_MANY = "Too many key columns (got {}, max 10)"
KEY_LENGTH = "Key column {} length {} != values length {}"
IDX32_LIMIT = "idx32 kernel requires n_rows <= u32::MAX"
STR_KEY_COLS = "argument 'key_cols': a str cannot be taken as a sequence of key columns"
NOT_SEQUENCE = "argument 'key_cols': '{}' object cannot be converted to 'Sequence'"
BAD_KEY = "argument 'key_cols': '{}' object cannot be converted to 'PyArray<i64, Ix1>'"
BAD_VALUES = "argument 'values': '{}' object cannot be converted to '{{vtype}}'"
ARRAY_TYPE = {"i64": "PyArray<i64, Ix1>", "f64": "PyArray<f64, Ix1>"}
NUMPY_DTYPE = {"i64": np.int64, "f64": np.float64}
N = MIN_ROWS


class Args:
    """Arrays for one function: int64 key columns, values of its dtype and of the other."""

    def __init__(self, name):
        self.dtype = parse_name(name)[1]
        self.other = "i64" if self.dtype == "f64" else "f64"

    @staticmethod
    def col(n, j=0):
        return (np.arange(n, dtype=np.int64) + j) % 7

    @classmethod
    def cols(cls, n, k=2):
        return [cls.col(n, j) for j in range(k)]

    @staticmethod
    def strided_col(n):
        return (np.arange(2 * n, dtype=np.int64) % 5)[::2]

    def values(self, n):
        return np.arange(n).astype(NUMPY_DTYPE[self.dtype])

    def wrong(self, n):
        return np.arange(n).astype(NUMPY_DTYPE[self.other])

    def strided_values(self, n):
        return np.arange(2 * n).astype(NUMPY_DTYPE[self.dtype])[::2]


class Columns:
    """A sequence known only by __getitem__ and __len__. The length may lie (a number) or fail
    (an exception); item `fail_at` raises `error`."""

    def __init__(self, items, length=None, fail_at=None, error=None):
        self.items, self.length, self.fail_at, self.error = list(items), length, fail_at, error

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise _fresh(self.length)
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise _fresh(self.error)
        return self.items[i]


def _fresh(exc):
    """A new exception like `exc`: raising one instance again would chain the tracebacks, and
    their frames would hold references of their own."""
    return type(exc)(*exc.args)


class Text(str):
    pass


def _with(columns, j, column):
    columns[j] = column
    return columns


# One row per check, in the documented check order; rows with two faults show which one wins.
# (id, arguments, exception, message template)
ARGUMENT_ERRORS = [
    ("three positional, nothing else looked at", lambda a: (([1], [2], [3]), {}), TypeError,
     "{name}() takes 2 positional arguments but 3 were given"),
    ("unexpected keyword", lambda a: ((a.cols(10), a.values(10)), {"foo": 1}), TypeError,
     "{name}() got an unexpected keyword argument 'foo'"),
    ("the single-key parameter name", lambda a: ((), {"keys": a.cols(10), "values": 1}),
     TypeError, "{name}() got an unexpected keyword argument 'keys'"),
    ("unexpected keyword before missing", lambda a: ((a.cols(10),), {"foo": 1}), TypeError,
     "{name}() got an unexpected keyword argument 'foo'"),
    ("keyword equal to a name up to a NUL",
     lambda a: ((), {"key_cols\x00": a.cols(10), "values": a.values(10)}), TypeError,
     "{name}() got an unexpected keyword argument 'key_cols\x00'"),
    ("keyword with a lone surrogate", lambda a: ((a.cols(10),), {"\udc80": a.values(10)}),
     TypeError, "{name}() got an unexpected keyword argument '\udc80'"),
    ("first bad keyword decides: foo", lambda a: ((a.cols(10),), {"foo": 1, "key_cols": 1}),
     TypeError, "{name}() got an unexpected keyword argument 'foo'"),
    ("first bad keyword decides: key_cols",
     lambda a: ((a.cols(10),), {"key_cols": 1, "foo": 1}), TypeError,
     "{name}() got multiple values for argument 'key_cols'"),
    ("values by position and keyword",
     lambda a: ((a.cols(10), a.values(10)), {"values": a.values(10)}), TypeError,
     "{name}() got multiple values for argument 'values'"),
    ("values missing", lambda a: ((a.cols(10),), {}), TypeError,
     "{name}() missing 1 required positional argument: 'values'"),
    ("key_cols missing", lambda a: ((), {"values": a.values(10)}), TypeError,
     "{name}() missing 1 required positional argument: 'key_cols'"),
    ("both missing", lambda a: ((), {}), TypeError,
     "{name}() missing 2 required positional arguments: 'key_cols' and 'values'"),
    # Taking key_cols, then values.
    ("key_cols a str", lambda a: (("k0", a.values(N)), {}), TypeError, STR_KEY_COLS),
    ("key_cols a str subclass", lambda a: ((Text("k0"), a.values(N)), {}), TypeError,
     STR_KEY_COLS),
    ("key_cols an int", lambda a: ((5, a.values(N)), {}), TypeError, NOT_SEQUENCE.format("int")),
    ("key_cols None", lambda a: ((None, a.values(N)), {}), TypeError,
     NOT_SEQUENCE.format("NoneType")),
    ("key_cols a generator", lambda a: (((c for c in a.cols(N)), a.values(N)), {}), TypeError,
     NOT_SEQUENCE.format("generator")),
    ("key_cols a dict", lambda a: (({0: a.col(N)}, a.values(N)), {}), TypeError,
     NOT_SEQUENCE.format("dict")),
    ("key_cols of a type without a readable name", lambda a: ((Nameless(), a.values(N)), {}),
     TypeError, NOT_SEQUENCE.format(NO_TYPE_NAME)),
    ("key_cols bytes", lambda a: ((b"k0", a.values(N)), {}), TypeError, BAD_KEY.format("int")),
    ("key_cols one int64 array", lambda a: ((a.col(N), a.values(N)), {}), TypeError,
     BAD_KEY.format("int64")),
    ("key column float64", lambda a: ((_with(a.cols(N), 1, a.col(N).astype(float)),
                                       a.values(N)), {}), TypeError, BAD_KEY.format("ndarray")),
    ("key column int32", lambda a: (([a.col(N).astype(np.int32)], a.values(N)), {}), TypeError,
     BAD_KEY.format("ndarray")),
    ("key column 2-D", lambda a: (([np.stack(a.cols(N))], a.values(N)), {}), TypeError,
     BAD_KEY.format("ndarray")),
    ("key column 0-D", lambda a: (([np.array(3, dtype=np.int64)], a.values(1)), {}), TypeError,
     BAD_KEY.format("ndarray")),
    ("key column byte-swapped", lambda a: (([a.col(N).astype(">i8")], a.values(N)), {}),
     TypeError, BAD_KEY.format("ndarray")),
    ("key column a list", lambda a: (([[1, 2, 3]], a.values(3)), {}), TypeError,
     BAD_KEY.format("list")),
    ("key column None after a good one", lambda a: (([a.col(N), None], a.values(N)), {}),
     TypeError, BAD_KEY.format("NoneType")),
    ("key column of a type without a readable name",
     lambda a: (([a.col(N), Nameless()], a.values(N)), {}), TypeError,
     BAD_KEY.format(NO_TYPE_NAME)),
    ("key column wrong before values wrong", lambda a: (([a.col(3).astype(float)], [2]), {}),
     TypeError, BAD_KEY.format("ndarray")),
    ("key column wrong before values strided",
     lambda a: (([a.col(N).astype(float)], a.strided_values(N)), {}), TypeError,
     BAD_KEY.format("ndarray")),
    ("iteration raising TypeError",
     lambda a: ((Columns(a.cols(N), fail_at=1, error=TypeError("no column 1")), a.values(N)),
                {}), TypeError, "argument 'key_cols': no column 1"),
    ("iteration raising another error",
     lambda a: ((Columns(a.cols(N), fail_at=1, error=RuntimeError("no column 1")),
                 a.values(N)), {}), RuntimeError, "no column 1"),
    ("values a list", lambda a: ((a.cols(3), [1, 2, 3]), {}), TypeError,
     BAD_VALUES.format("list")),
    ("values None", lambda a: ((a.cols(3), None), {}), TypeError,
     BAD_VALUES.format("NoneType")),
    ("values of a type without a readable name", lambda a: ((a.cols(3), Nameless()), {}),
     TypeError, BAD_VALUES.format(NO_TYPE_NAME)),
    ("values of the other dtype", lambda a: ((a.cols(N), a.wrong(N)), {}), TypeError,
     BAD_VALUES.format("ndarray")),
    ("values 2-D", lambda a: ((a.cols(10), a.values(10).reshape(5, 2)), {}), TypeError,
     BAD_VALUES.format("ndarray")),
    ("values dtype before key contiguity", lambda a: (([a.strided_col(N)], a.wrong(N)), {}),
     TypeError, BAD_VALUES.format("ndarray")),
    ("values dtype before key count", lambda a: (([], a.wrong(N)), {}), TypeError,
     BAD_VALUES.format("ndarray")),
    # Contiguity: values, then each key column in order.
    ("values strided", lambda a: ((a.cols(N), a.strided_values(N)), {}), ValueError,
     NOT_CONTIGUOUS),
    ("values reversed", lambda a: ((a.cols(N), a.values(N)[::-1]), {}), ValueError,
     NOT_CONTIGUOUS),
    ("values strided before no key columns", lambda a: (([], a.strided_values(N)), {}),
     ValueError, NOT_CONTIGUOUS),
    ("second key column strided", lambda a: ((_with(a.cols(N, 3), 1, a.strided_col(N)),
                                              a.values(N)), {}), ValueError, NOT_CONTIGUOUS),
    ("first and third key column strided",
     lambda a: (([a.strided_col(N), a.col(N), a.strided_col(N)], a.values(N)), {}),
     ValueError, NOT_CONTIGUOUS),
    ("key contiguity before count",
     lambda a: ((_with(a.cols(N, 11), 10, a.strided_col(N)), a.values(N)), {}), ValueError,
     NOT_CONTIGUOUS),
    ("key contiguity before lengths", lambda a: (([a.strided_col(10)], a.values(20)), {}),
     ValueError, NOT_CONTIGUOUS),
    ("2-D fortran-ordered key_cols", lambda a: ((np.asfortranarray(np.stack(a.cols(N))),
                                                 a.values(N)), {}), ValueError, NOT_CONTIGUOUS),
    # Count, lengths, size.
    ("no key columns", lambda a: (([], a.values(N)), {}), ValueError, NO_KEYS),
    ("no key columns, 5 rows", lambda a: (((), a.values(5)), {}), ValueError, NO_KEYS),
    ("eleven key columns of unequal lengths",
     lambda a: (([a.col(10 + j) for j in range(11)], a.values(N)), {}), ValueError,
     TOO_MANY.format(11)),
    ("twelve key columns", lambda a: ((a.cols(N, 12), a.values(N)), {}), ValueError,
     TOO_MANY.format(12)),
    # Every row is borrowed before the count is checked: that must stay cheap.
    ("an (N, 2) array whose transpose was meant",
     lambda a: ((np.zeros((N, 2), dtype=np.int64), a.values(N)), {}), ValueError,
     TOO_MANY.format(N)),
    ("ten key columns pass the count", lambda a: ((_with(a.cols(N, 10), 9, a.col(N - 1)),
                                                   a.values(N)), {}), ValueError,
     KEY_LENGTH.format(9, N - 1, N)),
    ("columns 1 and 2 short", lambda a: (([a.col(20), a.col(15), a.col(12)], a.values(20)), {}),
     ValueError, KEY_LENGTH.format(1, 15, 20)),
    ("key column longer than values", lambda a: (([a.col(21)], a.values(20)), {}), ValueError,
     KEY_LENGTH.format(0, 21, 20)),
    ("key column empty", lambda a: (([a.col(0)], a.values(N)), {}), ValueError,
     KEY_LENGTH.format(0, 0, N)),
    ("lengths at full size", lambda a: (([a.col(N), a.col(N + 1)], a.values(N)), {}),
     ValueError, KEY_LENGTH.format(1, N + 1, N)),
    ("lengths before size", lambda a: (([a.col(10)], a.values(20)), {}), ValueError,
     KEY_LENGTH.format(0, 10, 20)),
    ("one row short", lambda a: ((a.cols(N - 1, 3), a.values(N - 1)), {}), ValueError,
     TOO_SMALL.format(N - 1)),
    ("empty", lambda a: (([a.col(0)], a.values(0)), {}), ValueError, TOO_SMALL.format(0)),
    ("too small by keyword", lambda a: ((), {"values": a.values(5), "key_cols": a.cols(5)}),
     ValueError, TOO_SMALL.format(5)),
]


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
@pytest.mark.parametrize("make, error, template",
                         [row[1:] for row in ARGUMENT_ERRORS],
                         ids=[row[0] for row in ARGUMENT_ERRORS])
def test_argument_errors(name, make, error, template):
    args = Args(name)
    positional, keywords = make(args)
    with pytest.raises(error) as excinfo:
        getattr(_native, name)(*positional, **keywords)
    assert type(excinfo.value) is error
    assert str(excinfo.value) == template.format(name=name, vtype=ARRAY_TYPE[args.dtype])


class ColumnList(list):
    pass


# How key_cols and values reach the function; every form is accepted and gives the same groups.
INPUT_FORMS = {
    "list": lambda f, c, v: f(list(c), v),
    "tuple": lambda f, c, v: f(tuple(c), v),
    "keywords": lambda f, c, v: f(key_cols=list(c), values=v),
    "keywords reversed": lambda f, c, v: f(values=v, key_cols=list(c)),
    "values by keyword": lambda f, c, v: f(list(c), values=v),
    "2-D array, a row per column": lambda f, c, v: f(np.stack(c), v),
    "list subclass": lambda f, c, v: f(ColumnList(c), v),
    "sequence by __getitem__": lambda f, c, v: f(Columns(c), v),
    "__len__ raising": lambda f, c, v: f(Columns(c, length=RuntimeError("no length")), v),
    "__len__ too small": lambda f, c, v: f(Columns(c, length=1), v),
    "read-only": lambda f, c, v: f([read_only(x) for x in c], read_only(v)),
    "ndarray subclass": lambda f, c, v: f([x.view(Subclass) for x in c], v.view(Subclass)),
    "unaligned": lambda f, c, v: f([unaligned(x) for x in c], unaligned(v)),
    "contiguous slices of larger arrays":
        lambda f, c, v: f([inside_larger(x) for x in c], inside_larger(v)),
    "fortran-ordered": lambda f, c, v: f([np.asfortranarray(x) for x in c],
                                         np.asfortranarray(v)),
}


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
@pytest.mark.parametrize("form", list(INPUT_FORMS))
def test_accepted_input_forms(multi_datasets, multi_reference_of, form, name):
    agg, dtype, order = parse_name(name)
    ds = multi_datasets["exactly_min_rows", 3]
    result = INPUT_FORMS[form](getattr(_native, name), ds.keys, ds.values(dtype))
    assert_multi_result_matches(result, multi_reference_of("exactly_min_rows", 3, agg, dtype,
                                                           order), agg, dtype, order)


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_same_array_among_key_columns_and_as_values(name):
    agg, dtype, order = parse_name(name)
    rng = np.random.default_rng(11)
    keys, other = rng.integers(-40, 40, N), rng.integers(0, 3, N)
    key_cols = [keys, other, keys]
    values = keys if dtype == "i64" else rng.normal(size=N)
    want = multi_reference(group_tuples(key_cols), values.copy(), agg, order)
    assert_multi_result_matches(getattr(_native, name)(key_cols, values), want, agg, dtype,
                                order)


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_python_threads_calling_at_once_on_the_same_arrays(multi_datasets, multi_reference_of,
                                                            name):
    agg, dtype, order = parse_name(name)
    ds = multi_datasets["few_groups", 2]
    function = getattr(_native, name)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: function(list(ds.keys), ds.values(dtype)), range(16)))
    want = multi_reference_of("few_groups", 2, agg, dtype, order)
    for result in results:
        assert_multi_result_matches(result, want, agg, dtype, order)


# ----------------------------------------------------------------------------------------------
# Sequences whose length is not what they hold. The length may only reserve room: a lie or a
# huge value must give the documented outcome or a Python exception, never end the process.

LYING_SEQUENCES = [
    # (id, key_cols made from `a`, an int64 array of 100000 rows; documented outcome)
    ("__len__ 10**18, two arrays", "Lying(10**18, [a, a])", "ok 2"),
    ("__len__ sys.maxsize, two arrays", "Lying(sys.maxsize, [a, a])", "ok 2"),
    ("__len__ 10**18, no arrays", "Lying(10**18, [])", f"ValueError: {NO_KEYS}"),
    ("__len__ 10**18, eleven arrays", "Lying(10**18, [a] * 11)",
     f"ValueError: {TOO_MANY.format(11)}"),
    ("range(10**18)", "range(10**18)", f"TypeError: {BAD_KEY.format('int')}"),
]


@pytest.mark.parametrize("make, documented", [row[1:] for row in LYING_SEQUENCES],
                         ids=[row[0] for row in LYING_SEQUENCES])
def test_key_cols_with_a_lying_length(make, documented):
    out = run_python(f"""
        import sys
        import numpy as np, _native

        class Lying:
            def __init__(self, length, items):
                self.length, self.items = length, items
            def __len__(self):
                return self.length
            def __getitem__(self, i):
                return self.items[i]

        a = np.arange(100000, dtype=np.int64) % 13
        v = np.arange(100000, dtype=np.int64)
        key_cols = {make}
        try:
            keys, values = _native.groupby_multi_sum_i64_sorted(key_cols, v)
        except Exception as exc:
            print(f"{{type(exc).__name__}}: {{exc}}")
        else:
            want_keys, want_values = _native.groupby_multi_sum_i64_sorted([a] * len(keys), v)
            assert all(np.array_equal(x, y) for x, y in zip(keys, want_keys))
            assert np.array_equal(values, want_values)
            print("ok", len(keys))
    """).strip()
    assert out == documented or out.split(":")[0] in ("MemoryError", "OverflowError"), out


# ----------------------------------------------------------------------------------------------
# What a call leaves behind: no reference and no array borrow, after success and failure.

# (id, arguments) of good and failing calls.
LEFTOVER_CALLS = [
    ("good", lambda a: ((a.cols(N), a.values(N)), {})),
    ("good, a tuple by keyword", lambda a: ((), {"values": a.values(N),
                                                 "key_cols": tuple(a.cols(N, 3))})),
    ("good, one array in every place",
     lambda a: (lambda k: (([k, k], k if a.dtype == "i64" else a.values(N)), {}))(a.col(N))),
    ("good, 2-D array", lambda a: ((np.stack(a.cols(N, 3)), a.values(N)), {})),
    ("second key column float64", lambda a: ((_with(a.cols(N, 3), 1, a.col(N).astype(float)),
                                              a.values(N)), {})),
    ("values of the other dtype", lambda a: ((a.cols(N, 3), a.wrong(N)), {})),
    ("values strided", lambda a: ((a.cols(N), a.strided_values(N)), {})),
    ("third key column strided", lambda a: ((_with(a.cols(N, 3), 2, a.strided_col(N)),
                                             a.values(N)), {})),
    ("no key columns", lambda a: (([], a.values(N)), {})),
    ("eleven key columns", lambda a: ((a.cols(N, 11), a.values(N)), {})),
    ("an (N, 2) array as key_cols", lambda a: ((np.zeros((N, 2), dtype=np.int64), a.values(N)),
                                               {})),
    ("lengths differ", lambda a: ((a.cols(N, 3), a.values(N + 1)), {})),
    ("too small", lambda a: ((a.cols(10, 3), a.values(10)), {})),
    ("multiple values", lambda a: ((a.cols(N),), {"key_cols": a.cols(N)})),
    ("iteration raising after two columns",
     lambda a: ((Columns(a.cols(N, 3), fail_at=2, error=RuntimeError("x")), a.values(N)), {})),
]


def _arrays_and_containers(objects):
    arrays, containers = [], []
    for obj in objects:
        if isinstance(obj, np.ndarray):
            arrays.append(obj)
        elif isinstance(obj, (list, tuple, Columns)):
            containers.append(obj)
            items = obj.items if isinstance(obj, Columns) else obj
            arrays.extend(x for x in items if isinstance(x, np.ndarray))
    return arrays, containers


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
@pytest.mark.parametrize("make", [row[1] for row in LEFTOVER_CALLS],
                         ids=[row[0] for row in LEFTOVER_CALLS])
def test_calls_leave_no_reference_and_no_borrow(registry, name, make):
    positional, keywords = make(Args(name))
    arrays, containers = _arrays_and_containers([*positional, *keywords.values()])
    function = getattr(_native, name)
    before = [sys.getrefcount(x) for x in arrays + containers]
    for _ in range(3):
        try:
            result = function(*positional, **keywords)
        except (TypeError, ValueError, RuntimeError):
            pass
        else:
            check_multi_result_arrays(result, parse_name(name)[0], len(result[0]))
            del result
    after = [sys.getrefcount(x) for x in arrays + containers]
    assert after == before
    for a in arrays:
        assert registry.acquire_write(a) == 0, "a read borrow was left behind"
        assert registry.release_write(a) == 0


@pytest.mark.parametrize("name", ["groupby_multi_sum_f64", "groupby_multi_count_i64_sorted",
                                  "groupby_multi_min_f64_firstseen_u32",
                                  "groupby_multi_max_i64_firstseen_u64"])
@pytest.mark.parametrize("which", [0, 2, "values"], ids=lambda w: f"held {w}")
def test_write_borrowed_argument_is_not_read(registry, name, which):
    # What such a call raises is left open; it must not read the array, nor keep any borrow.
    args = Args(name)
    key_cols, values = args.cols(N, 3), args.values(N)
    held = values if which == "values" else key_cols[which]
    function = getattr(_native, name)
    assert registry.acquire_write(held) == 0
    try:
        with pytest.raises(Exception):
            function(key_cols, values)
        for other in key_cols + [values]:
            if other is not held:
                assert registry.acquire_write(other) == 0, "a read borrow was left behind"
                assert registry.release_write(other) == 0
    finally:
        assert registry.release_write(held) == 0, "our write borrow was dropped"
    check_multi_result_arrays(function(key_cols, values), parse_name(name)[0], 3)


# ----------------------------------------------------------------------------------------------
# The hand-over of results: up to 200000 key cells the module's buffers become the arrays'
# memory; beyond, the result is copied into fresh arrays, in parallel from 50000 groups.

CONVERSION_CASES = [
    # (key columns, groups)
    (1, 200_000), (1, 200_001),
    (4, 50_000), (4, 50_001),
    (10, 20_000), (10, 20_001),
    (5, 49_999), (5, 50_000),
]
CONVERSION_NAMES = ["groupby_multi_sum_f64", "groupby_multi_count_i64",
                    "groupby_multi_mean_i64_sorted", "groupby_multi_count_f64_sorted",
                    "groupby_multi_max_f64_firstseen_u32",
                    "groupby_multi_count_i64_firstseen_u64"]


@pytest.fixture(scope="module")
def conversion_data():
    """(key columns, groups) -> (key columns, f64, i64, their TupleGroups), built on first use."""
    cache = {}

    def get(k, groups):
        if (k, groups) not in cache:
            rng = np.random.default_rng(k * 1_000_003 + groups)
            n = max(MIN_ROWS, groups + 30_000)
            group = rng.permutation(np.arange(n) % groups)
            # Column 0 numbers the groups; the others repeat few words.
            key_cols = [group * 3 - 7] + [(group * (2 * j + 1)) % 11 - 5 for j in range(1, k)]
            cache[k, groups] = (key_cols, rng.normal(size=n), rng.integers(-50, 50, n),
                                group_tuples(key_cols))
        return cache[k, groups]

    return get


@pytest.mark.parametrize("name", CONVERSION_NAMES)
@pytest.mark.parametrize("k, groups", CONVERSION_CASES,
                         ids=[f"{k}cols-{g}groups" for k, g in CONVERSION_CASES])
def test_results_are_handed_over_or_copied_by_size(conversion_data, name, k, groups):
    agg, dtype, order = parse_name(name)
    key_cols, f64, i64, tuple_groups = conversion_data(k, groups)
    values = f64 if dtype == "f64" else i64
    result = getattr(_native, name)(key_cols, values)
    key_arrays, out_values = result
    assert len(out_values) == groups
    copied = k * groups > 200_000
    for arr in key_arrays + [out_values]:
        assert (arr.base is None) == copied and arr.flags.owndata == copied
    assert_multi_result_matches(result, multi_reference(tuple_groups, values, agg, order), agg,
                                dtype, order)


# ----------------------------------------------------------------------------------------------
# The function table: positions in __all__, docstrings, signatures.

def test_multi_key_names_follow_the_single_key_block():
    names = _native.__all__
    present = [n for n in MULTI_KEY_NAMES if n in names]
    assert names[:40] == SINGLE_KEY_NAMES
    assert names[40:40 + len(present)] == present
    assert names[40 + len(present):] == INFO_NAMES
    assert names[40] == "groupby_multi_sum_f64"
    assert names[48] == "groupby_multi_count_f64"
    assert names[54] == "groupby_multi_count_f64_sorted"


def test_all_multi_key_names_at_positions_40_to_79():
    names = _native.__all__
    assert names[40:80] == MULTI_KEY_NAMES
    assert names[79] == "groupby_multi_count_i64_firstseen_u64"
    assert names[80:] == INFO_NAMES


def _description(name):
    agg, dtype, order = parse_name(name)
    if name == "groupby_multi_sum_f64":
        return ("Multi-column groupby sum for f64 values.\n"
                "Returns (keys_cols, values_1d) where keys_cols is a list of n_keys 1D arrays\n"
                "(each length n_groups). Older extensions returned a single 2D array.")
    if order == "":
        return f"Multi-column groupby {agg} for {dtype} values."
    if order == "_sorted":
        return f"Multi-column groupby {agg} for {dtype} values (sorted by key tuple)."
    return ""


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_docstring_and_signature(name):
    function = getattr(_native, name)
    assert function.__name__ == name
    assert function.__self__ is _native and function.__module__ == "_native"
    assert function.__text_signature__ == "(key_cols, values)"
    assert list(inspect.signature(function).parameters) == ["key_cols", "values"]
    flags, raw = method_def(function)
    assert flags == 0x82
    assert raw == f"{name}(key_cols, values)\n--\n\n" + _description(name)
    assert function.__doc__ == (_description(name) or None)


# ----------------------------------------------------------------------------------------------
# The 32-bit row limit, met with 2**32 rows that cost no memory (read-only anonymous mappings).

@pytest.mark.parametrize("n_keys", [1, 2], ids=lambda k: f"{k}cols")
@pytest.mark.parametrize("name", [n for n in MULTI_KEY_NAMES if n.endswith("_u32")])
def test_u32_functions_refuse_2_pow_32_rows_before_reading(huge_arrays, name, n_keys):
    dtype = parse_name(name)[1]
    before = memory_kib()
    with pytest.raises(ValueError) as excinfo:
        getattr(_native, name)([huge_arrays["i64"]] * n_keys, huge_arrays[dtype])
    grown = {k: v - before[k] for k, v in memory_kib().items()}
    assert str(excinfo.value) == IDX32_LIMIT
    # Reading even a tenth of the rows would add some 6 MiB of page tables.
    assert grown["VmPTE"] < 1024 and grown["VmRSS"] < 64 * 1024, grown


@pytest.mark.parametrize("name", MULTI_KEY_NAMES)
def test_lengths_differ_beyond_2_pow_32_rows(huge_arrays, name):
    rows, values = huge_arrays["i64"], huge_arrays[parse_name(name)[1]]
    with pytest.raises(ValueError) as excinfo:
        getattr(_native, name)([rows, rows], values[:-1])
    assert str(excinfo.value) == KEY_LENGTH.format(0, HUGE_ROWS, HUGE_ROWS - 1)
    with pytest.raises(ValueError) as excinfo:
        getattr(_native, name)([rows, rows[:5]], values)
    assert str(excinfo.value) == KEY_LENGTH.format(1, 5, HUGE_ROWS)
