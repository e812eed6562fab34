"""The calling surface of the single-key functions and of the module: argument binding and the
order of the checks with their exact texts, accepted array forms, reference counts and array
borrows left behind, the function table, import rules, thread counts, the released interpreter
lock, and the 32-bit row limit of the first-seen functions.
"""

import concurrent.futures
import importlib
import sys
import threading
import time

import numpy as np
import pytest

import _native
from support.checks import assert_result_matches, check_result_arrays
from support.data import NO_TYPE_NAME, Nameless, Subclass, inside_larger, read_only, unaligned
from support.names import ALL_NAMES, HUGE_ROWS, INFO_NAMES, MIN_ROWS, SINGLE_KEY_NAMES, parse_name
from support.process import memory_kib, method_def, run_python
from support.reference import first_seen_key_order, sorted_reference

NOT_CONTIGUOUS = "Array must be C-contiguous. Use np.ascontiguousarray() first."
TOO_SMALL = ("Dataset too small for acceleration (got {}, need at least 100000), "
             "use pandas directly")
LENGTHS_DIFFER = "keys and values must have the same length, got {} and {}"
IDX32_LIMIT = "idx32 kernel requires n_rows <= u32::MAX"
ARRAY_TYPE = {"i64": "PyArray<i64, Ix1>", "f64": "PyArray<f64, Ix1>"}
NUMPY_DTYPE = {"i64": np.int64, "f64": np.float64}
U32_NAMES = [n for n in SINGLE_KEY_NAMES if n.endswith("_u32")]
I64_NAMES = [n for n in SINGLE_KEY_NAMES if parse_name(n)[1] == "i64"]


class Args:
    """Arrays for one function: int64 keys, values of its dtype and of the other dtype."""

    def __init__(self, name):
        self.name = name
        self.dtype = parse_name(name)[1]
        self.other = "i64" if self.dtype == "f64" else "f64"

    @staticmethod
    def keys(n):
        return np.arange(n, dtype=np.int64) % 7

    def values(self, n):
        return np.arange(n).astype(NUMPY_DTYPE[self.dtype])

    def wrong(self, n):
        return np.arange(n).astype(NUMPY_DTYPE[self.other])

    def strided(self, n, dtype=None):
        return np.arange(2 * n).astype(NUMPY_DTYPE[dtype or self.dtype])[::2]


# One row per check, in the documented check order; rows with two faults show which one wins.
# (id, arguments, exception, message template)
ARGUMENT_ERRORS = [
    ("three positional, nothing else looked at", lambda a: (([1], [2], [3]), {}), TypeError,
     "{name}() takes 2 positional arguments but 3 were given"),
    ("four positional", lambda a: ((a.keys(10),) * 4, {}), TypeError,
     "{name}() takes 2 positional arguments but 4 were given"),
    ("unexpected keyword", lambda a: ((a.keys(10), a.values(10)), {"foo": 1}), TypeError,
     "{name}() got an unexpected keyword argument 'foo'"),
    ("unexpected keyword before missing", lambda a: ((a.keys(10),), {"foo": 1}), TypeError,
     "{name}() got an unexpected keyword argument 'foo'"),
    ("keyword equal to a name up to a NUL",
     lambda a: ((a.keys(10),), {"values\x00junk": a.values(10)}), TypeError,
     "{name}() got an unexpected keyword argument 'values\x00junk'"),
    ("keyword with a lone surrogate", lambda a: ((a.keys(10),), {"\udc80": a.values(10)}),
     TypeError, "{name}() got an unexpected keyword argument '\udc80'"),
    ("first bad keyword decides: foo", lambda a: ((a.keys(10),), {"foo": 1, "keys": 1}),
     TypeError, "{name}() got an unexpected keyword argument 'foo'"),
    ("first bad keyword decides: keys", lambda a: ((a.keys(10),), {"keys": 1, "foo": 1}),
     TypeError, "{name}() got multiple values for argument 'keys'"),
    ("keys by position and keyword", lambda a: ((a.keys(10),), {"keys": a.keys(10)}), TypeError,
     "{name}() got multiple values for argument 'keys'"),
    ("values by position and keyword",
     lambda a: ((a.keys(10), a.values(10)), {"values": a.values(10)}), TypeError,
     "{name}() got multiple values for argument 'values'"),
    ("values missing", lambda a: ((a.keys(10),), {}), TypeError,
     "{name}() missing 1 required positional argument: 'values'"),
    ("keys missing", lambda a: ((), {"values": a.values(10)}), TypeError,
     "{name}() missing 1 required positional argument: 'keys'"),
    ("both missing", lambda a: ((), {}), TypeError,
     "{name}() missing 2 required positional arguments: 'keys' and 'values'"),
    ("keys a list", lambda a: (([1, 2, 3], a.values(3)), {}), TypeError,
     "argument 'keys': 'list' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys None", lambda a: ((None, a.values(3)), {}), TypeError,
     "argument 'keys': 'NoneType' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys float64", lambda a: ((a.keys(10).astype(np.float64), a.values(10)), {}), TypeError,
     "argument 'keys': 'ndarray' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys int32", lambda a: ((a.keys(10).astype(np.int32), a.values(10)), {}), TypeError,
     "argument 'keys': 'ndarray' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys 2-D", lambda a: ((a.keys(10).reshape(2, 5), a.values(10)), {}), TypeError,
     "argument 'keys': 'ndarray' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys 0-D", lambda a: ((np.array(3, dtype=np.int64), a.values(1)), {}), TypeError,
     "argument 'keys': 'ndarray' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys byte-swapped", lambda a: ((a.keys(10).astype(">i8"), a.values(10)), {}), TypeError,
     "argument 'keys': 'ndarray' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("keys of a type without a readable name", lambda a: ((Nameless(), a.values(3)), {}),
     TypeError, f"argument 'keys': '{NO_TYPE_NAME}' object cannot be converted to "
                "'PyArray<i64, Ix1>'"),
    ("keys wrong before values wrong", lambda a: (([1], [2]), {}), TypeError,
     "argument 'keys': 'list' object cannot be converted to 'PyArray<i64, Ix1>'"),
    ("values a list", lambda a: ((a.keys(3), [1, 2, 3]), {}), TypeError,
     "argument 'values': 'list' object cannot be converted to '{vtype}'"),
    ("values of the other dtype", lambda a: ((a.keys(10), a.wrong(10)), {}), TypeError,
     "argument 'values': 'ndarray' object cannot be converted to '{vtype}'"),
    ("values of a type without a readable name", lambda a: ((a.keys(3), Nameless()), {}),
     TypeError, f"argument 'values': '{NO_TYPE_NAME}' object cannot be converted to '{{vtype}}'"),
    ("values 2-D", lambda a: ((a.keys(10), a.values(10).reshape(5, 2)), {}), TypeError,
     "argument 'values': 'ndarray' object cannot be converted to '{vtype}'"),
    ("values byte-swapped",
     lambda a: ((a.keys(10), a.values(10).astype(a.values(1).dtype.newbyteorder())), {}),
     TypeError, "argument 'values': 'ndarray' object cannot be converted to '{vtype}'"),
    ("values dtype before keys contiguity", lambda a: ((a.strided(10, "i64"), a.wrong(10)), {}),
     TypeError, "argument 'values': 'ndarray' object cannot be converted to '{vtype}'"),
    ("keys strided", lambda a: ((a.strided(10, "i64"), a.values(10)), {}), ValueError,
     NOT_CONTIGUOUS),
    ("values strided", lambda a: ((a.keys(10), a.strided(10)), {}), ValueError, NOT_CONTIGUOUS),
    ("values reversed", lambda a: ((a.keys(10), a.values(10)[::-1]), {}), ValueError,
     NOT_CONTIGUOUS),
    ("contiguity before lengths", lambda a: ((a.strided(10, "i64"), a.values(20)), {}),
     ValueError, NOT_CONTIGUOUS),
    ("lengths before size", lambda a: ((a.keys(10), a.values(20)), {}), ValueError,
     LENGTHS_DIFFER.format(10, 20)),
    ("lengths at full size", lambda a: ((a.keys(MIN_ROWS + 1), a.values(MIN_ROWS)), {}),
     ValueError, LENGTHS_DIFFER.format(MIN_ROWS + 1, MIN_ROWS)),
    ("lengths, one empty", lambda a: ((a.keys(0), a.values(MIN_ROWS)), {}), ValueError,
     LENGTHS_DIFFER.format(0, MIN_ROWS)),
    ("one row short", lambda a: ((a.keys(MIN_ROWS - 1), a.values(MIN_ROWS - 1)), {}),
     ValueError, TOO_SMALL.format(MIN_ROWS - 1)),
    ("empty", lambda a: ((a.keys(0), a.values(0)), {}), ValueError, TOO_SMALL.format(0)),
    ("too small by keyword", lambda a: ((), {"values": a.values(5), "keys": a.keys(5)}),
     ValueError, TOO_SMALL.format(5)),
]


@pytest.mark.parametrize("name", SINGLE_KEY_NAMES)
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


# How the two arrays reach the function; every form is accepted and gives the same groups.
INPUT_FORMS = {
    "positional": lambda f, k, v: f(k, v),
    "keywords": lambda f, k, v: f(keys=k, values=v),
    "keywords reversed": lambda f, k, v: f(values=v, keys=k),
    "values by keyword": lambda f, k, v: f(k, values=v),
    "read-only": lambda f, k, v: f(read_only(k), read_only(v)),
    "ndarray subclass": lambda f, k, v: f(k.view(Subclass), v.view(Subclass)),
    "unaligned": lambda f, k, v: f(unaligned(k), unaligned(v)),
    "contiguous slice of a larger array": lambda f, k, v: f(inside_larger(k), inside_larger(v)),
    "fortran-ordered": lambda f, k, v: f(np.asfortranarray(k), np.asfortranarray(v)),
}


@pytest.mark.parametrize("name", SINGLE_KEY_NAMES)
@pytest.mark.parametrize("form", list(INPUT_FORMS))
def test_accepted_input_forms(datasets, reference, form, name):
    agg, dtype, order = parse_name(name)
    ds = datasets["exactly_min_rows"]
    result = INPUT_FORMS[form](getattr(_native, name), ds.keys, ds.values(dtype))
    assert_result_matches(result, reference("exactly_min_rows", agg, dtype, order), agg, dtype,
                          order)


@pytest.mark.parametrize("name", I64_NAMES)
def test_same_array_as_keys_and_values(name):
    agg, dtype, order = parse_name(name)
    keys = np.random.default_rng(11).integers(-40, 40, MIN_ROWS)
    want = sorted_reference(keys, keys.copy(), agg)
    if order.startswith("_firstseen"):
        want = want.take(np.searchsorted(want.keys, first_seen_key_order(keys)))
    assert_result_matches(getattr(_native, name)(keys, keys), want, agg, dtype, order)


# ----------------------------------------------------------------------------------------------
# What a call leaves behind: no reference and no array borrow, after success and failure.

# (id, arguments) of good and failing calls.
LEFTOVER_CALLS = [
    ("good", lambda a: ((a.keys(MIN_ROWS), a.values(MIN_ROWS)), {})),
    ("good by keyword", lambda a: ((), {"values": a.values(MIN_ROWS), "keys": a.keys(MIN_ROWS)})),
    ("int64 array as keys and values", lambda a: ((lambda k: (k, k))(a.keys(MIN_ROWS)), {})),
    ("values of the other dtype", lambda a: ((a.keys(MIN_ROWS), a.wrong(MIN_ROWS)), {})),
    ("keys float64", lambda a: ((a.keys(MIN_ROWS).astype(float), a.values(MIN_ROWS)), {})),
    ("keys strided", lambda a: ((a.strided(MIN_ROWS, "i64"), a.values(MIN_ROWS)), {})),
    ("values strided", lambda a: ((a.keys(MIN_ROWS), a.strided(MIN_ROWS)), {})),
    ("lengths differ", lambda a: ((a.keys(MIN_ROWS), a.values(MIN_ROWS + 1)), {})),
    ("too small", lambda a: ((a.keys(10), a.values(10)), {})),
    ("multiple values", lambda a: ((a.keys(MIN_ROWS),), {"keys": a.keys(MIN_ROWS)})),
]


@pytest.mark.parametrize("name", SINGLE_KEY_NAMES)
@pytest.mark.parametrize("make", [row[1] for row in LEFTOVER_CALLS],
                         ids=[row[0] for row in LEFTOVER_CALLS])
def test_calls_leave_no_reference_and_no_borrow(registry, name, make):
    positional, keywords = make(Args(name))
    arrays = [a for a in (*positional, *keywords.values()) if isinstance(a, np.ndarray)]
    function = getattr(_native, name)
    before = [sys.getrefcount(a) for a in arrays]
    for _ in range(3):
        try:
            result = function(*positional, **keywords)
        except (TypeError, ValueError):
            pass
        else:
            check_result_arrays(result, parse_name(name)[0])
            del result
    after = [sys.getrefcount(a) for a in arrays]
    assert after == before
    for a in arrays:
        assert registry.acquire_write(a) == 0, "a read borrow was left behind"
        assert registry.release_write(a) == 0


@pytest.mark.parametrize("name", ["groupby_sum_f64", "groupby_count_i64_sorted",
                                  "groupby_min_f64_firstseen_u32", "groupby_max_i64_firstseen_u64"])
@pytest.mark.parametrize("which", ["keys", "values"])
def test_write_borrowed_argument_is_not_read(registry, name, which):
    args = Args(name)
    arrays = {"keys": args.keys(MIN_ROWS), "values": args.values(MIN_ROWS)}
    function = getattr(_native, name)
    other = "values" if which == "keys" else "keys"
    assert registry.acquire_write(arrays[which]) == 0
    try:
        with pytest.raises(BufferError) as excinfo:
            function(arrays["keys"], arrays["values"])
        assert str(excinfo.value) == (
            f"argument '{which}': array is mutably borrowed elsewhere and cannot be read")
        # The other argument's read borrow, if one was taken, is gone again.
        assert registry.acquire_write(arrays[other]) == 0
        assert registry.release_write(arrays[other]) == 0
    finally:
        assert registry.release_write(arrays[which]) == 0, "our write borrow was dropped"
    check_result_arrays(function(arrays["keys"], arrays["values"]), parse_name(name)[0])


# ----------------------------------------------------------------------------------------------
# The module: its table, docstrings, import rules and informational functions.

def test_all_names_follow_the_table_order():
    names = _native.__all__
    assert type(names) is list
    assert set(SINGLE_KEY_NAMES + INFO_NAMES) <= set(names) <= set(ALL_NAMES)
    assert len(set(names)) == len(names)
    assert names == [n for n in ALL_NAMES if n in names]
    assert [n for n in vars(_native) if n in ALL_NAMES] == names
    assert all(callable(getattr(_native, n)) for n in names)
    assert _native.__doc__ == ""


BODIES = {
    "groupby_sum_f64": "Computes parallel groupby sum for f64 values.\n\n"
                       "Releases the GIL during computation for true parallelism.",
    "groupby_mean_f64": "Computes parallel groupby mean for f64 values. "
                        "Returns NaN for all-NaN groups.",
    "groupby_min_f64": "Computes parallel groupby min for f64 values. "
                       "Returns NaN for all-NaN groups.",
    "groupby_max_f64": "Computes parallel groupby max for f64 values. "
                       "Returns NaN for all-NaN groups.",
    "groupby_sum_i64": "Computes parallel groupby sum for i64 values. "
                       "Returns f64 to match Pandas overflow behavior.",
    "groupby_mean_i64": "Computes parallel groupby mean for i64 values.",
    "groupby_min_i64": "Computes parallel groupby min for i64 values.",
    "groupby_max_i64": "Computes parallel groupby max for i64 values.",
    "groupby_count_f64": "Computes parallel groupby count for f64 values. Counts non-NaN values.",
    "groupby_count_i64": "Computes parallel groupby count for i64 values.",
}


@pytest.mark.parametrize("name", SINGLE_KEY_NAMES + INFO_NAMES)
def test_docstring_and_signature(name):
    function = getattr(_native, name)
    params = "()" if name in INFO_NAMES else "(keys, values)"
    assert function.__name__ == name
    assert function.__text_signature__ == params
    flags, raw = method_def(function)
    assert raw.startswith(f"{name}{params}\n--\n\n")
    body = raw[len(f"{name}{params}\n--\n\n"):]
    if name in INFO_NAMES:
        assert flags == 0x4
        assert body and "\n" not in body and function.__doc__ == body
    else:
        assert flags == 0x82
        assert body == BODIES.get(name, "")
        assert function.__doc__ == (BODIES.get(name) or None)


def test_reimport_returns_the_same_module():
    saved = sys.modules.pop("_native")
    try:
        again = importlib.import_module("_native")
    finally:
        sys.modules["_native"] = saved
    assert again is saved
    assert again.__all__ is saved.__all__


def test_import_in_a_subinterpreter_is_refused():
    out = run_python("""
        import _native
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        try:
            sub = interpreters.create(isolated=False)
        except TypeError:
            sub = interpreters.create()
        interpreters.run_string(sub, '''
        import os
        try:
            import _native
        except ImportError:
            os.write(1, b"ImportError\\\\n")
        else:
            os.write(1, b"imported\\\\n")
        ''')
        interpreters.destroy(sub)
        print(_native.get_fallback_threshold())
    """)
    assert out.split() == ["ImportError", "100000"]


def test_informational_functions():
    assert _native.get_fallback_threshold() == MIN_ROWS
    count = _native.get_thread_count()
    assert type(count) is int and 1 <= count <= 65535
    _native.groupby_sum_f64(np.zeros(MIN_ROWS, dtype=np.int64), np.zeros(MIN_ROWS))
    assert [_native.get_thread_count() for _ in range(3)] == [count] * 3
    for name in INFO_NAMES:
        with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
            getattr(_native, name)(1)


@pytest.mark.parametrize("env, expected", [
    ({"GROUPBY_NUM_THREADS": "3"}, 3),
    ({"GROUPBY_THREADS": "5"}, 5),
    ({"GROUPBY_NUM_THREADS": "3", "GROUPBY_THREADS": "5"}, 3),
    ({"GROUPBY_NUM_THREADS": "junk", "GROUPBY_THREADS": "5"}, 5),
    ({"GROUPBY_NUM_THREADS": "0", "GROUPBY_THREADS": "5"}, 5),
    ({"GROUPBY_NUM_THREADS": "-2", "GROUPBY_THREADS": "5"}, 5),
], ids=lambda v: str(v))
def test_thread_count_from_environment(env, expected):
    out = run_python("""
        import numpy as np, _native
        first = _native.get_thread_count()
        _native.groupby_sum_f64(np.zeros(100000, dtype=np.int64), np.zeros(100000))
        print(first, _native.get_thread_count())
    """, **env)
    assert out.split() == [str(expected)] * 2


# ----------------------------------------------------------------------------------------------
# Threads and the interpreter lock.

def test_python_threads_calling_at_once(datasets, reference):
    ds = datasets["few_groups"]
    jobs = [name for name in SINGLE_KEY_NAMES for _ in range(3)]

    def call(name):
        return getattr(_native, name)(ds.keys, ds.values(parse_name(name)[1]))

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(call, jobs))
    for name, result in zip(jobs, results):
        agg, dtype, order = parse_name(name)
        assert_result_matches(result, reference("few_groups", agg, dtype, order), agg,
                                 dtype, order)


def test_interpreter_lock_is_released_during_a_call():
    # With a switch interval far longer than the call, a counting thread can only run while
    # this thread gives the lock up of its own accord: inside the call, if it releases it.
    keys = np.random.default_rng(3).integers(0, 4_000_000, 20_000_000)
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def count():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # gives the lock up, so this thread does not hold it forever

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=count)
    thread.start()
    started.wait()
    try:
        before = counter[0]
        result = _native.groupby_sum_i64(keys, keys)
        after = counter[0]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    assert after > before
    check_result_arrays(result, "sum")


# ----------------------------------------------------------------------------------------------
# The 32-bit row limit, met with 2**32 rows that cost no memory: read-only anonymous mappings,
# never touched unless a function reads its rows.

@pytest.mark.parametrize("name", U32_NAMES)
def test_u32_functions_refuse_2_pow_32_rows_before_reading(huge_arrays, name):
    dtype = parse_name(name)[1]
    before = memory_kib()
    with pytest.raises(ValueError) as excinfo:
        getattr(_native, name)(huge_arrays["i64"], huge_arrays[dtype])
    grown = {k: v - before[k] for k, v in memory_kib().items()}
    assert str(excinfo.value) == IDX32_LIMIT
    # Reading even a tenth of the rows would add some 6 MiB of page tables.
    assert grown["VmPTE"] < 1024 and grown["VmRSS"] < 64 * 1024, grown


@pytest.mark.parametrize("name", SINGLE_KEY_NAMES)
def test_lengths_differ_beyond_2_pow_32_rows(huge_arrays, name):
    dtype = parse_name(name)[1]
    with pytest.raises(ValueError) as excinfo:
        getattr(_native, name)(huge_arrays["i64"], huge_arrays[dtype][:-1])
    assert str(excinfo.value) == LENGTHS_DIFFER.format(HUGE_ROWS, HUGE_ROWS - 1)
    with pytest.raises(ValueError) as excinfo:
        getattr(_native, name)(huge_arrays["i64"][:5], huge_arrays[dtype])
    assert str(excinfo.value) == LENGTHS_DIFFER.format(5, HUGE_ROWS)
