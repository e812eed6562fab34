"""What only a separate process can show: the interpreter survives arrays changed under a call
and borrows released by someone else, a fork taken while another thread is inside a call, a
worker pool that cannot get its threads, and a caller's floating-point rounding mode.

Each case runs a script in a fresh interpreter (with a timeout) and looks at its exit status,
its output and its standard error.
"""

import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import _native
from support.process import ADDRESS_SANITIZER, NO_ADDRESS_SPACE_CAP

POOL_START = "worker pool could not be started: "

# Reaches the borrow registry as another extension module would, through the capsule on
# NumPy's multiarray module, and releases a read borrow of `array` there.
REGISTRY = """
import ctypes, importlib
import numpy as np

_multiarray = importlib.import_module(
    "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2
    else "numpy.core.multiarray")
_Call = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)

class _Api(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("size", ctypes.c_uint32),
                ("state", ctypes.c_void_p), ("acquire", _Call), ("release", _Call)]

def registry():
    name = b"_native_groupby_borrow_registry"
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return _Api.from_address(get_pointer(getattr(_multiarray, name.decode()), name))
"""


def run_script(code, timeout=300, **env):
    """Runs `code` in a fresh interpreter with only the given GROUPBY_ variables set."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("GROUPBY_")}
    full_env.update(env, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=timeout)


def assert_clean_exit(done):
    assert done.returncode == 0, done.stderr
    assert "internal fault" not in done.stderr, done.stderr


# ----------------------------------------------------------------------------------------------
# Borrows are released as they were taken, whatever happened to the array in between.

# key_cols whose second item, when it is fetched, does something to the first one, which is
# borrowed by then; (id, first item, change, outcome of the call).
CHANGES_WHILE_BORROWED = [
    ("strides set to (0,)", "first", "first.strides = (0,)",
     "ValueError: Array must be C-contiguous. Use np.ascontiguousarray() first."),
    ("strides of a view set to (0,)", "first[:]", "item.strides = (0,)",
     "ValueError: Array must be C-contiguous. Use np.ascontiguousarray() first."),
    ("resized without a reference check", "first", "first.resize(2 * N, refcheck=False)",
     "ValueError: Key column 0 length 200000 != values length 100000"),
    ("borrow released through the registry", "first",
     "assert api.release(api.state, first, 0) == 0", "ok"),
]


@pytest.mark.parametrize("item, change, outcome", [row[1:] for row in CHANGES_WHILE_BORROWED],
                         ids=[row[0] for row in CHANGES_WHILE_BORROWED])
def test_borrowed_array_changed_before_the_release(item, change, outcome):
    done = run_script(REGISTRY + f"""
import warnings
import _native
warnings.simplefilter("ignore", DeprecationWarning)  # setting strides, deprecated in NumPy 2.4
N = 100_000
first = np.arange(N, dtype=np.int64) % 13
item = {item}
values = np.arange(N, dtype=np.float64)
_native.groupby_count_i64(values.astype(np.int64), values.astype(np.int64))  # makes the registry
api = registry()

class Columns:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        if i == 1:
            {change}
        if i > 1:
            raise IndexError(i)
        return item if i == 0 else np.zeros(N, dtype=np.int64)

try:
    _native.groupby_multi_sum_f64(Columns(), values)
except ValueError as exc:
    print(f"ValueError: {{exc}}")
else:
    print("ok")
# Nothing is left behind: a write borrow of the array's memory is free to take.
del item
assert api.acquire(api.state, first, 1) == 0
assert api.release(api.state, first, 1) == 0
""")
    assert_clean_exit(done)
    assert done.stdout.strip() == outcome


@pytest.mark.parametrize("target, change", [
    ("keys", "keys.strides = (0,)"),
    ("view", "view.strides = (0,)"),
    ("keys", "api.release(api.state, keys, 0)"),
])
def test_array_changed_by_another_thread_during_a_call(target, change):
    # The change may land before, during or after the computation; no timing ends the process.
    done = run_script(REGISTRY + f"""
import threading, time, warnings
import _native
warnings.simplefilter("ignore", DeprecationWarning)  # setting strides, deprecated in NumPy 2.4
N = 5_000_000
start = np.random.default_rng(1).integers(0, 1_000_000, N)
values = np.ones(N)
_native.groupby_count_i64(start[:100_000].copy(), start[:100_000].copy())
api = registry()
outcomes = []

def call():
    try:
        _native.groupby_sum_f64_sorted({target}, values)
        outcomes.append("ok")
    except ValueError:
        outcomes.append("ValueError")

for delay in (0.0, 0.02, 0.1):
    keys = start.copy()
    view = keys[:]
    thread = threading.Thread(target=call)
    thread.start()
    time.sleep(delay)
    {change}
    thread.join()
print(len(outcomes))
""")
    assert_clean_exit(done)
    assert done.stdout.split() == ["3"]


# ----------------------------------------------------------------------------------------------
# Keys rewritten by another thread while calls run: the results are anyone's guess, but the
# process lives, whichever route lays the rows out by partition.

# (id, key columns A, key columns B): the rewriter copies B, then A again, into the first key
# column, over and over. A single key column is passed as itself, several as a list.
REWRITES = [
    ("hash partitions, one key column",
     "[rng.integers(-2**62, 2**62, N)]", "[rng.integers(-2**62, 2**62, N)]"),
    ("hash partitions, packed tuples",
     "[rng.integers(0, 2**30, N), rng.integers(0, 2**30, N)]",
     "[rng.integers(0, 2**30, N)]"),
    ("hash partitions, tuples too wide to pack",
     "[rng.integers(-2**62, 2**62, N), rng.integers(-2**62, 2**62, N)]",
     "[rng.integers(-2**62, 2**62, N)]"),
    ("slot partitions, one key column, rewrites inside the domain",
     "[rng.integers(0, N // 2, N)]", "[rng.integers(0, N // 2, N)]"),
    ("slot partitions, one key column, rewrites outside the domain",
     "[rng.integers(0, N // 2, N)]", "[rng.integers(0, N // 2, N) + 3 * N]"),
    ("slot partitions, packed tuples, rewrites inside the domain",
     "[rng.integers(0, 1000, N), rng.integers(0, 500, N)]", "[rng.integers(0, 1000, N)]"),
]

REWRITE_WHILE_CALLING = """
import threading, time
import numpy as np, _native
N = 1_000_000
rng = np.random.default_rng(12)
a, b = A_COLUMNS, B_COLUMNS
columns = [c.copy() for c in a]
keys = columns[0] if len(columns) == 1 else columns
prefix = "groupby_" if len(columns) == 1 else "groupby_multi_"
f64, i64 = rng.random(N), rng.integers(-1000, 1000, N)
calls = [(getattr(_native, prefix + name), values) for name, values in
         [("sum_f64", f64), ("max_i64_firstseen_u32", i64), ("count_f64_sorted", f64)]]
settled = getattr(_native, prefix + "count_i64_sorted")(keys, i64)

stop = threading.Event()
def rewrite():
    while not stop.is_set():
        np.copyto(columns[0], b[0])
        np.copyto(columns[0], a[0])
rewriter = threading.Thread(target=rewrite)
rewriter.start()
n_calls, deadline = 0, time.monotonic() + SECONDS
try:
    while time.monotonic() < deadline or n_calls < 3:
        function, values = calls[n_calls % len(calls)]
        function(keys, values)
        n_calls += 1
finally:
    stop.set()
    rewriter.join()
# With the keys settled, the module answers as before.
np.copyto(columns[0], a[0])
again = getattr(_native, prefix + "count_i64_sorted")(keys, i64)
def arrays(result):
    keys, values = result
    return [keys, values] if isinstance(keys, np.ndarray) else [*keys, values]
assert all(np.array_equal(x, y) for x, y in zip(arrays(settled), arrays(again), strict=True))
print("ok")
"""


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("a, b", [row[1:] for row in REWRITES], ids=[row[0] for row in REWRITES])
def test_keys_rewritten_by_another_thread_during_calls(a, b, threads):
    code = (REWRITE_WHILE_CALLING.replace("A_COLUMNS", a).replace("B_COLUMNS", b)
            .replace("SECONDS", "3.0"))
    done = run_script(code, timeout=120, GROUPBY_NUM_THREADS=threads)
    assert_clean_exit(done)
    assert done.stdout.split() == ["ok"]


# ----------------------------------------------------------------------------------------------
# Keys of strided columns, which pack by their stride (alone as a tuple of one, or with other
# columns), rewritten by another thread while calls run: every key a call returns is one its
# column held at some moment. The rewritten rows take keys below the column's range or off its
# stride, which a sample or a pass for the range may miss and a later read then finds. Only the
# last key column is rewritten, so every tuple a call reads is some row's tuple at some moment:
# tuples are checked whole, not column by column.

# (id, key columns of 10^6 rows, the last one's stride), the routes reached through the shape.
# Days of one year: direct slots on a range guessed from a sample. 2000 hundreds among 2*10^6
# codes: too wide for direct slots, too few groups for slot partitions, so per-chunk maps.
# 10^5 of them: slot partitions, on a guess and then on the full range, which fall back to
# hashing. 10^5 sorted ids, about ten rows each, with hundreds: per-chunk runs. 10^5 pairs of
# ids and days of 30 years, 31 bits of codes: hash partitions (key ranges in key order).
STRIDED_REWRITES = [
    ("direct slots on a guess, days", "[19_723 * DAY + DAY * rng.integers(0, 366, N)]", "DAY"),
    ("per-chunk maps, hundreds", "drawn(100 * rng.integers(0, 2 * 10**6, 2000))", "100"),
    ("slot partitions falling back to hashing, hundreds",
     "drawn(100 * rng.integers(0, 2 * 10**6, 10**5))", "100"),
    ("per-chunk runs, pairs of ids and hundreds",
     "(lambda ids: [ids, 100 * (ids % 1000)])(np.sort(rng.integers(0, 10**5, N)))", "100"),
    ("hash partitions, pairs of ids and days",
     "drawn(rng.integers(0, 10**5, 10**5), DAY * rng.integers(0, 10_950, 10**5))", "DAY"),
]

REWRITE_STRIDED_WHILE_CALLING = """
import sys, threading, time
import numpy as np, _native
N = 1_000_000
DAY = 86_400_000_000_000
rng = np.random.default_rng(12)

def drawn(*keys):
    # N rows, each one of the tuples the columns `keys` hold, at random.
    pick = rng.integers(0, len(keys[0]), N)
    return [k[pick] for k in keys]

a, stride = A_COLUMNS, STRIDE
columns = [c.copy() for c in a]
col = columns[-1]
# Rows between the stretches a sample reads, so that it still shows the stride. Eight rounds of
# new keys, each followed by the old ones: at even rows keys below the range, deeper each
# round, at odd rows keys off the stride.
rows = np.arange(300, 308)
old = col[rows].copy()
news = [np.where(rows % 2 == 0, a[-1].min() - stride * (8 * k + rows - 299),
                 old + stride // 2 + stride * k) for k in range(8)]
keys = columns[0] if len(columns) == 1 else columns
prefix = "groupby_" if len(columns) == 1 else "groupby_multi_"
f64, i64 = rng.random(N), rng.integers(-1000, 1000, N)
calls = [(getattr(_native, prefix + name), values) for name, values in
         [("sum_f64", f64), ("max_i64_firstseen_u32", i64), ("count_f64_sorted", f64)]]

# What the last column ever held; for pairs, each (first, last) tuple as first * len(held) plus
# the place of last in held.
held = np.union1d(a[-1], np.concatenate(news))
if len(columns) == 2:
    firsts_held = np.unique(a[0])
    held_tuples = np.unique(np.concatenate([a[0]] + [a[0][rows]] * len(news)) * len(held) +
                            np.searchsorted(held, np.concatenate([a[-1]] + news)))

def ever_held(result_keys):
    if len(columns) == 1:
        return np.isin(result_keys, held)
    first, last = result_keys
    at = np.searchsorted(held, last).clip(0, len(held) - 1)
    ok = (held[at] == last) & np.isin(first, firsts_held)
    return ok & np.isin(np.where(ok, first * len(held) + at, -1), held_tuples)

stop = threading.Event()
def rewrite():
    while not stop.is_set():
        for new in news:
            col[rows] = new
            col[rows] = old
# Short GIL slices: the calling thread gets the GIL back from the rewriter soon, and makes more
# calls in the time.
sys.setswitchinterval(2e-4)
rewriter = threading.Thread(target=rewrite)
rewriter.start()
n_calls, found, deadline = 0, [], time.monotonic() + SECONDS
try:
    while time.monotonic() < deadline or n_calls < 3:
        function, values = calls[n_calls % len(calls)]
        result_keys, _ = function(keys, values)
        held_now = ever_held(result_keys)
        if not held_now.all():
            found.append(f"{function.__name__}: {np.count_nonzero(~held_now)} keys never held")
        n_calls += 1
finally:
    stop.set()
    rewriter.join()
print("\\n".join(found + [f"{len(found)} of {n_calls} calls"]) if found else "ok")
"""


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("a, stride", [row[1:] for row in STRIDED_REWRITES],
                         ids=[row[0] for row in STRIDED_REWRITES])
def test_rewritten_strided_keys_come_back_as_keys_their_rows_held(a, stride, threads):
    code = (REWRITE_STRIDED_WHILE_CALLING.replace("A_COLUMNS", a).replace("STRIDE", stride)
            .replace("SECONDS", "1.5"))
    done = run_script(code, timeout=120, GROUPBY_NUM_THREADS=threads)
    assert_clean_exit(done)
    assert done.stdout.strip() == "ok", done.stdout


# ----------------------------------------------------------------------------------------------
# A fork while another thread is inside a call.

def test_fork_while_another_thread_is_inside_a_call():
    done = run_script("""
import os, signal, threading, time
import numpy as np, _native

rng = np.random.default_rng(5)
big_keys = rng.integers(0, 1000, 2_200_000)
big_values = rng.normal(size=big_keys.size)
keys = rng.integers(-500, 500, 200_000)
values = rng.integers(-9, 9, keys.size)
want = _native.groupby_sum_f64_sorted(keys, values.astype(float))
want_multi = _native.groupby_multi_count_i64_sorted([keys, keys % 3], values)

stop = threading.Event()
def busy():
    while not stop.is_set():
        _native.groupby_sum_f64(big_keys, big_values)
thread = threading.Thread(target=busy)
thread.start()

statuses = []
try:
    for attempt in range(16):
        time.sleep(0.003)  # the other thread is most likely inside its call
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                got = _native.groupby_sum_f64_sorted(keys, values.astype(float))
                got_multi = _native.groupby_multi_count_i64_sorted([keys, keys % 3], values)
                same = (np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
                        and all(np.array_equal(a, b) for a, b in zip(got_multi[0], want_multi[0]))
                        and np.array_equal(got_multi[1], want_multi[1]))
                code = 0 if same else 2
            except RuntimeError as exc:
                code = 3 if "fork" in str(exc) else 4
            os._exit(code)
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                statuses.append("hung")
                break
            time.sleep(0.01)
finally:
    stop.set()
    thread.join()
print(*statuses)
""", timeout=900)
    assert_clean_exit(done)
    assert done.stdout.split() == ["0"] * 16


# ----------------------------------------------------------------------------------------------
# A child forked after the pool started works on the whole pool, from an idle parent and from
# one whose threads are calling. Threads that do work are counted by the CPU time they gain,
# not by what get_thread_count() says.

# Helpers: child() calls and reports the threads that gained CPU time, what
# get_thread_count() says and whether the results were right; fork_child() runs it in a child.
FORKED_CHILD = """
import os, signal, threading, time
import numpy as np, _native

THREADS = int(os.environ["GROUPBY_NUM_THREADS"])
rng = np.random.default_rng(8)
keys = rng.integers(0, 1 << 40, 4_000_000)
values = rng.integers(-1000, 1000, keys.size)
want = _native.groupby_sum_i64_sorted(keys, values)

def cpu_ticks():
    ticks = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        ticks[task] = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks

def child():
    # Calls until as many threads as the pool has gained CPU time, or for a few seconds.
    before, worked, right = cpu_ticks(), 0, True
    deadline = time.monotonic() + 4
    while worked < THREADS and time.monotonic() < deadline:
        got = _native.groupby_sum_i64_sorted(keys, values)
        right = right and all(np.array_equal(a, b) for a, b in zip(got, want))
        after = cpu_ticks()
        worked = sum(after[t] > before.get(t, 0) for t in after)
    return f"{worked},{_native.get_thread_count()},{right}"

def fork_child():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            line = child()
        except BaseException as exc:
            line = f"raised {type(exc).__name__}: {exc}"
        os.write(write, line.encode())
        os._exit(0)
    os.close(write)
    deadline = time.monotonic() + 60
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read)
            return "hung"
        time.sleep(0.01)
    with os.fdopen(read, "rb") as f:
        return f.read().decode()
"""

FORKED_CHILD_POOL = FORKED_CHILD + """
children = [fork_child() for _ in range(2)]  # idle parent

stop = threading.Event()
def call():
    while not stop.is_set():
        _native.groupby_sum_i64_sorted(keys[:1_000_000], values[:1_000_000])
callers = [threading.Thread(target=call) for _ in range(3)]
for thread in callers:
    thread.start()
try:
    for _ in range(4):
        time.sleep(0.05)
        children.append(fork_child())
finally:
    stop.set()
    for thread in callers:
        thread.join()
got = _native.groupby_sum_i64_sorted(keys, values)
print(*children, sep="\\n")
print(_native.get_thread_count(), all(np.array_equal(a, b) for a, b in zip(got, want)))
"""


def test_forked_child_works_on_the_whole_pool():
    done = run_script(FORKED_CHILD_POOL, timeout=600, GROUPBY_NUM_THREADS="4")
    assert_clean_exit(done)
    *children, parent = done.stdout.splitlines()
    assert parent == "4 True"
    assert len(children) == 6
    for line in children:
        fields = line.split(",")  # threads that worked, get_thread_count(), results right
        assert len(fields) == 3 and int(fields[0]) >= 4 and fields[1:] == ["4", "True"], children


# Forks in a row after one that could not stop the workers: one taken on another thread once the
# main thread has called, then more from that thread and from the main thread, with no call in
# the parent between. A child computes on as many threads as get_thread_count() says (the thread
# that gives memory back may gain time too: one more at most); one forked on the main thread
# has the whole pool.
FORKS_IN_A_ROW = FORKED_CHILD + """
children = []
def fork_in_a_row():
    children.extend(fork_child() for _ in range(3))
thread = threading.Thread(target=fork_in_a_row)
thread.start()
thread.join()
children.extend(fork_child() for _ in range(2))
print(*children, sep="\\n")
"""


def test_forks_in_a_row_after_one_that_could_not_stop_the_workers():
    done = run_script(FORKS_IN_A_ROW, timeout=600, GROUPBY_NUM_THREADS="4")
    assert_clean_exit(done)
    children = [line.split(",") for line in done.stdout.splitlines()]
    assert len(children) == 5 and all(len(fields) == 3 for fields in children), children
    for worked, count, right in children:  # threads that worked, get_thread_count(), results
        assert right == "True" and count in ("1", "4"), children
        assert int(count) <= int(worked) <= int(count) + 1, children
    assert [count for _, count, _ in children[3:]] == ["4", "4"], children


# A fork in a process allowed one CPU, with a pool of more threads than that: the workers stop
# (oneTBB's own limit would fall to the one CPU and leave the stop waiting for them) and the
# child works on the whole pool.
def test_fork_with_more_threads_than_cpus():
    cpu = min(os.sched_getaffinity(0))
    code = """
import os
import numpy as np, _native
keys = np.arange(200_000) % 1000
want = _native.groupby_count_i64_sorted(keys, keys)
pid = os.fork()
if pid == 0:
    got = _native.groupby_count_i64_sorted(keys, keys)
    same = all(np.array_equal(a, b) for a, b in zip(got, want))
    os._exit(0 if same and _native.get_thread_count() == 2 else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GROUPBY_")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env | {"GROUPBY_NUM_THREADS": "2"}, timeout=60,
                          preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    assert_clean_exit(done)
    assert done.stdout.split() == ["0"]


# ----------------------------------------------------------------------------------------------
# A worker pool that cannot get its threads: every call and get_thread_count() raise the same
# RuntimeError, every time, and the process goes on.

EVERY_CALL = """
import resource
import numpy as np, _native
N = 100_000
keys = np.arange(N, dtype=np.int64) % 1000
values = {"f64": np.ones(N), "i64": np.ones(N, dtype=np.int64)}
limit = ADDRESS_SPACE_LIMIT
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
texts = set()
for _ in range(2):
    for name in _native.__all__:
        if name == "get_fallback_threshold":
            continue
        function = getattr(_native, name)
        if name == "get_thread_count":
            args = ()
        else:
            key_arg = [keys, keys] if name.startswith("groupby_multi_") else keys
            args = (key_arg, values["f64" if "_f64" in name else "i64"])
        try:
            function(*args)
        except RuntimeError as exc:
            texts.add(str(exc))
        else:
            texts.add(f"{name} ran")
print(len(texts))
print(*texts, sep="\\n")
"""

GiB = 1 << 30

POOL_FAILURES = [
    # (id, environment, address-space limit, start of the reason)
    ("stack of 1 byte", {"GROUPBY_NUM_THREADS": "4", "GROUPBY_STACK_SIZE": "1"}, 0,
     "pthread_attr_setstacksize has failed: Invalid argument"),
    ("stack of 4096 bytes", {"GROUPBY_NUM_THREADS": "4", "GROUPBY_STACK_SIZE": "4096"}, 0,
     "pthread_attr_setstacksize has failed: Invalid argument"),
    ("stacks of 1 TiB", {"GROUPBY_NUM_THREADS": "4", "GROUPBY_STACK_SIZE": str(1 << 40)}, 0,
     "pthread_create has failed: "),
    ("64 stacks of 256 MiB under 6 GiB",
     {"GROUPBY_NUM_THREADS": "64", "GROUPBY_STACK_SIZE": str(256 << 20)}, 6 * GiB,
     "pthread_create has failed: "),
    ("512 stacks of 64 MiB under 8 GiB",
     {"GROUPBY_NUM_THREADS": "512", "GROUPBY_STACK_SIZE": str(64 << 20)}, 8 * GiB,
     "pthread_create has failed: "),
]


@pytest.mark.parametrize("env, limit, reason", [row[1:] for row in POOL_FAILURES],
                         ids=[row[0] for row in POOL_FAILURES])
def test_pool_that_cannot_start_fails_every_call_alike(env, limit, reason):
    if limit and ADDRESS_SANITIZER:
        pytest.skip(NO_ADDRESS_SPACE_CAP)
    done = run_script(EVERY_CALL.replace("ADDRESS_SPACE_LIMIT", str(limit)), **env)
    assert_clean_exit(done)
    count, text = done.stdout.strip().split("\n")
    assert count == "1"
    assert text.startswith(POOL_START + reason), text


@pytest.mark.skipif(ADDRESS_SANITIZER, reason=NO_ADDRESS_SPACE_CAP)
def test_pool_under_an_address_space_limit_that_fits():
    done = run_script("""
import resource
import numpy as np, _native
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
keys = np.arange(1_000_000, dtype=np.int64) % 1000
keys_out, sums = _native.groupby_sum_i64_sorted(keys, keys)
assert np.array_equal(keys_out, np.arange(1000)) and sums[7] == 7 * 1000
print(_native.get_thread_count())
""", GROUPBY_NUM_THREADS="16", GROUPBY_STACK_SIZE=str(64 << 20))
    assert_clean_exit(done)
    assert done.stdout.split() == ["16"]


# A pool started under an address-space limit, with the limit's margin over the process's size
# swept across the range where the start just fits, several children at once. Each child either
# gets right results on all the pool's threads, or raises the one RuntimeError until a retry
# works; none may end. A worker that oneTBB fails to start, or that fails to allocate its state,
# ends the process, and the arena made inside an observer crashed in a window of 1-2 MiB.

CAPPED_START = """
import resource
import numpy as np, _native
N = 100_000
keys = np.arange(N, dtype=np.int64) % 1000
values = np.ones(N, dtype=np.int64)
size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + MARGIN, resource.RLIM_INFINITY))
for _ in range(3):
    try:
        got_keys, sums = _native.groupby_sum_i64_sorted(keys, values)
        right = np.array_equal(got_keys, np.arange(1000)) and (sums == 100).all()
        print(f"{_native.get_thread_count()} threads" if right else "wrong result")
    except RuntimeError as exc:
        print(exc)
"""

MiB = 1 << 20

CAPPED_STARTS = [
    # (id, threads, stack size or None, margins in MiB, whether the pool starts in some)
    ("32 workers", 32, None, range(0, 2601, 40), True),
    ("64 workers", 64, None, range(0, 4801, 80), True),
    ("8 workers with 64 MiB stacks", 8, 64 * MiB, range(380, 1101, 12), True),
    # Where the arena's own start ran out of room, in quarters of a MiB; too tight to start now.
    ("8 workers, arena window", 8, None, [m / 4 for m in range(13 * 4, 22 * 4)], False),
    ("16 workers, arena window", 16, None, [m / 4 for m in range(29 * 4, 38 * 4)], False),
]


@pytest.mark.skipif(ADDRESS_SANITIZER, reason=NO_ADDRESS_SPACE_CAP)
@pytest.mark.parametrize("threads, stack, margins, starts", [row[1:] for row in CAPPED_STARTS],
                         ids=[row[0] for row in CAPPED_STARTS])
def test_pool_started_under_an_address_space_limit_works_or_raises(threads, stack, margins,
                                                                   starts):
    env = {"GROUPBY_NUM_THREADS": str(threads)}
    if stack:
        env["GROUPBY_STACK_SIZE"] = str(stack)

    def start(margin):
        code = CAPPED_START.replace("MARGIN", str(int(margin * MiB)))
        return margin, run_script(code, timeout=120, **env)

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        children = list(pool.map(start, margins))
    started = failed = 0
    for margin, done in children:
        where = f"margin {margin} MiB: {done.stdout!r} {done.stderr[-300:]!r}"
        assert done.returncode == 0 and done.stderr == "", where
        lines = done.stdout.splitlines()
        failures = [line for line in lines if line != f"{threads} threads"]
        # Failures come before any success: a pool that started stays started. Which of the
        # start's mappings the cap stops first may change from one try to the next.
        assert lines[:len(failures)] == failures, where
        assert all(line.startswith(POOL_START) for line in failures), where
        started += len(failures) < len(lines)
        failed += len(failures) > 0
    assert failed > 0
    # The sweep crosses the edge: some children start the pool and some cannot.
    assert (started > 0) == starts, (started, failed)


@pytest.mark.skipif(ADDRESS_SANITIZER, reason=NO_ADDRESS_SPACE_CAP)
def test_failed_start_is_tried_again_by_the_next_call():
    # Too little room for the stacks: the check fails before oneTBB exists, so the next call,
    # with the limit raised, starts the pool; a fork after it works as always.
    done = run_script("""
import os, resource
import numpy as np, _native
keys = np.arange(100_000, dtype=np.int64) % 1000
size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
for _ in range(2):
    try:
        _native.groupby_count_i64(keys, keys)
    except RuntimeError as exc:
        print(exc)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
got_keys, counts = _native.groupby_count_i64_sorted(keys, keys)
assert np.array_equal(got_keys, np.arange(1000)) and (counts == 100).all()
print(_native.get_thread_count())
pid = os.fork()
if pid == 0:
    os._exit(0 if (_native.groupby_count_i64_sorted(keys, keys)[1] == 100).all() else 1)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
""", GROUPBY_NUM_THREADS="8", GROUPBY_STACK_SIZE=str(64 * MiB))
    assert_clean_exit(done)
    lines = done.stdout.splitlines()
    assert len(lines) == 4, lines
    assert lines[0] == lines[1] and lines[0].startswith(POOL_START + "pthread_create has failed: ")
    assert lines[2:] == ["8", "0"]


# ----------------------------------------------------------------------------------------------
# The caller's rounding mode does not reach the integer-to-float conversions.

def test_integer_results_round_to_nearest_under_an_upward_rounding_mode():
    # Upward, 2**53 + 1 would become 2**53 + 2.
    done = run_script("""
import ctypes, ctypes.util
import numpy as np, _native
libm = ctypes.CDLL(ctypes.util.find_library("m"))
FE_UPWARD = 0x800  # x86-64
N = 100_000
keys = np.arange(N, dtype=np.int64)
values = np.full(N, 2**53 + 1, dtype=np.int64)  # every group holds this one value
assert libm.fesetround(FE_UPWARD) == 0
wrong = []
for name in _native.__all__:
    if "_i64" not in name or "_count_" in name or not name.startswith("groupby_"):
        continue
    args = ([keys], values) if name.startswith("groupby_multi_") else (keys, values)
    got = getattr(_native, name)(*args)[1]
    if not (got == 9007199254740992.0).all():
        wrong.append(f"{name}: {sorted(set(got.tolist()))[:3]}")
assert libm.fegetround() == FE_UPWARD
print(len(wrong), *wrong)
""")
    assert_clean_exit(done)
    assert done.stdout.split() == ["0"]


# ----------------------------------------------------------------------------------------------
# A daemon thread's calls that end, or are still running, while the interpreter shuts down.

# (id, the call the daemon thread repeats); the multi-key call returns more than 200000 key
# cells, so its result is filled with the GIL released too.
CALLS_AT_EXIT = [
    ("single key", "_native.groupby_sum_f64_sorted(k, v)"),
    ("multi key", "_native.groupby_multi_mean_f64_firstseen_u64([k % 1000, k], v)"),
]


@pytest.mark.parametrize("call", [row[1] for row in CALLS_AT_EXIT],
                         ids=[row[0] for row in CALLS_AT_EXIT])
def test_daemon_thread_calling_through_interpreter_shutdown(call):
    # The slow __del__ runs in the teardown, after the main thread ended, and gives up the GIL
    # while it sleeps: calls end in it, and one is still running when the process exits.
    done = run_script(f"""
import sys, threading, time, types
import numpy as np, _native
k = np.random.default_rng(0).integers(-2**63, 2**63 - 1, 2_000_000)
v = np.ones(k.size)

class Slow:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

m = types.ModuleType("slowmod")
m.x = Slow()
sys.modules["slowmod"] = m
del m

def loop():
    while True:
        {call}

threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("main done")
""", timeout=60)
    assert_clean_exit(done)
    assert done.stdout.split() == ["main", "done"]


# The process exits, normally or by an uncaught KeyboardInterrupt, at a random moment of the
# calls that two or three daemon threads keep making: state the calls still use must outlive
# the C library's exit handlers. Each exit meets the calls elsewhere, so there are many.
EXIT_DURING_CALLS = """
import random, signal, threading, time
import numpy as np, _native

seed, how = {seed}, "{how}"
k = np.random.default_rng(seed).integers(-2**63, 2**63 - 1, 1_000_000)
few = k % 5000
v = np.ones(k.size)
calls = [
    lambda: _native.groupby_sum_f64_sorted(k, v),
    lambda: _native.groupby_multi_mean_f64_firstseen_u64([few, k], v),
    lambda: _native.groupby_max_i64(few, k),
]

def loop(call):
    while True:
        call()

for call in calls[:2 + seed % 2]:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
time.sleep(random.Random(seed).uniform(0, 0.5))
if how == "interrupt":
    signal.raise_signal(signal.SIGINT)
    time.sleep(60)
"""


def test_exit_while_daemon_threads_are_inside_calls():
    def exit_once(seed, how):
        return run_script(EXIT_DURING_CALLS.format(seed=seed, how=how), timeout=120)

    runs = [(seed, how) for seed in range(12) for how in ("normal", "interrupt")]
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        done = list(ex.map(lambda run: exit_once(*run), runs))
    failed = []
    for (seed, how), d in zip(runs, done):
        # An uncaught KeyboardInterrupt ends the interpreter by SIGINT once it is finalized.
        want = -signal.SIGINT if how == "interrupt" else 0
        # A sanitizer's report may be cut short by the exit, and the status stay clean.
        clean = (d.returncode == want and "Sanitizer" not in d.stderr
                 and "internal fault" not in d.stderr
                 and (how == "normal" or d.stderr.endswith("KeyboardInterrupt\n")))
        if not clean:
            failed.append((seed, how, d.returncode, d.stderr[:2000]))
    assert not failed, failed


# ----------------------------------------------------------------------------------------------
# Scratch kept for the next call goes back to the system once the process stops calling.

@pytest.mark.skipif(ADDRESS_SANITIZER, reason="the sanitizer build keeps no scratch, and "
                    "AddressSanitizer holds freed memory back in its quarantine")
def test_memory_kept_after_a_call_falls_back_when_calls_stop():
    # The C library keeps freed memory of its own, which the calls' smaller buffers come from:
    # one arena, trimmed before each reading, so that only what the module keeps shows (an
    # arena a thread has holds on to pages that a trim does not give back).
    done = run_script("""
import ctypes, time
import numpy as np, _native

trim = ctypes.CDLL("libc.so.6").malloc_trim

def rss():
    trim(0)
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024

def settled(limit, seconds):
    deadline = time.monotonic() + seconds
    while rss() > limit and time.monotonic() < deadline:
        time.sleep(0.05)
    return rss()

k = np.random.default_rng(5).permutation(2_000_000) * -3
v = np.ones(k.size)
# A first call of the same size starts every worker, whose stacks and thread data stay; what
# it kept goes before the reading.
_native.groupby_sum_f64_sorted(k, v)
time.sleep(3)
base = rss()
keys, sums = _native.groupby_sum_f64_sorted(k, v)
del keys, sums
after = rss()
print(base, after, settled(base + (8 << 20), 30))
""", timeout=120, MALLOC_ARENA_MAX="1")
    assert_clean_exit(done)
    base, after, settled = map(int, done.stdout.split())
    # About 30 MiB of scratch and result are kept right after the call; had the first call's
    # stayed, the second would have reused them and nothing would have risen.
    assert after >= base + (16 << 20), (base, after, settled)
    assert settled <= base + (8 << 20), (base, after, settled)
