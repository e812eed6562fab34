"""Helpers shared by the benchmarks: timing, the streaming-read floor, per-call peak memory,
table formatting.

Memory is measured in a process forked from a helper ("zygote") that was itself forked
before any engine ran a query, so no thread pool or allocator cache of an earlier case is
inherited. In the measuring process the input frame is built and a small warm-up call is run,
then the kernel's peak-RSS counter is reset (/proc/self/clear_refs, "5") and one full call is
made; the figure is VmHWM minus VmRSS just before the call. Linux only; elsewhere memory is
reported as n/a. Nothing in tests/ imports this file.
"""

from __future__ import annotations

import ctypes
import gc
import math
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Optional

import numpy as np

_MIB = 1024.0 * 1024.0


# ------------------------------------------------------------------------------------------
# Resident memory


def _status_kib(field: str) -> Optional[int]:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def rss_bytes() -> Optional[int]:
    kib = _status_kib("VmRSS")
    return None if kib is None else kib * 1024


def peak_bytes() -> Optional[int]:
    kib = _status_kib("VmHWM")
    return None if kib is None else kib * 1024


def reset_peak() -> bool:
    """Sets the peak-RSS counter of this process to its current RSS (Linux >= 4.0)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def malloc_trim() -> None:
    """Hands free glibc heap pages back to the OS, so RSS reflects live data."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def memory_probe_available() -> bool:
    return hasattr(os, "fork") and rss_bytes() is not None and reset_peak()


# ------------------------------------------------------------------------------------------
# Timing


def timed(fn: Callable[[], object]) -> tuple[float, object]:
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def min_seconds(fns: list[Callable[[], object]], repeats: int) -> list[float]:
    """Least wall time of each function over `repeats` rounds that call them in turn, so load
    that comes and goes falls on all of them alike; the minima are what it disturbs least.
    Results are dropped between calls, gc is off."""
    times: list[list[float]] = [[] for _ in fns]
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeats):
            for fn, got in zip(fns, times):
                dt, out = timed(fn)
                del out
                got.append(dt)
    finally:
        gc.enable()
    return [min(got) for got in times]


def repeats_for(first_seconds: float, wanted: int, floor: int = 3, budget: float = 2.5) -> int:
    """Fewer repeats for slow calls (at least `floor`), so one slow engine cannot eat the run."""
    if first_seconds <= 0:
        return wanted
    return max(floor, min(wanted, int(budget / first_seconds)))


# ------------------------------------------------------------------------------------------
# Floor: one parallel streaming read of the inputs, in C++

_FLOOR_SOURCE = Path(__file__).resolve().with_name("floor.cpp")
_FLOOR_LIBRARY = _FLOOR_SOURCE.parent.parent / "build" / "bench" / "floor.so"


def build_floor() -> Path:
    """Compiles bench/floor.cpp into a library of its own when the library is missing or
    older than the source; the module is not involved. Returns the library's path."""
    lib, src = _FLOOR_LIBRARY, _FLOOR_SOURCE
    if lib.exists() and lib.stat().st_mtime >= src.stat().st_mtime:
        return lib
    lib.parent.mkdir(parents=True, exist_ok=True)
    tmp = lib.with_name(f"floor.{os.getpid()}.so")
    # The module's own optimisation flags, so the floor is compiled no better than it.
    cmd = [os.environ.get("CXX", "c++"), "-std=c++20", "-O3", "-fno-fast-math", "-shared",
           "-fPIC", "-pthread", str(src), "-o", str(tmp)]
    print("building the floor: " + " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True)
    os.replace(tmp, lib)  # never a half-written library at the path
    return lib


class StreamingRead:
    """Reads every 8-byte word of the given columns once on `n_threads` threads: the least any
    group-by of those columns has to do, on the same cores (bench/floor.cpp).

    Each task reads one contiguous run of rows of all the columns, as the group-by kernels do;
    a few tasks per thread let the others take over the share of a thread slowed by other load.
    The threads are kept between reads; ctypes releases the GIL during a read.
    """

    def __init__(self, n_threads: int, tasks_per_thread: int = 4):
        self.n_threads = n_threads
        self._n_tasks = n_threads * tasks_per_thread
        lib = ctypes.CDLL(str(build_floor()))
        lib.floor_open.restype = ctypes.c_void_p
        lib.floor_open.argtypes = [ctypes.c_uint]
        lib.floor_read.restype = ctypes.c_uint64
        lib.floor_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t]
        lib.floor_close.restype = None
        lib.floor_close.argtypes = [ctypes.c_void_p]
        self._lib = lib
        self._reader = lib.floor_open(n_threads)
        if not self._reader:
            raise RuntimeError(f"the floor could not start {n_threads} threads")

    def __call__(self, cols: list) -> int:
        n_rows = len(cols[0])
        for col in cols:
            # The library walks raw words: a strided or narrower column would be misread.
            if col.dtype.itemsize != 8 or not col.flags.c_contiguous or len(col) != n_rows:
                raise ValueError("the floor reads contiguous 8-byte columns of one length")
        ptrs = (ctypes.c_void_p * len(cols))(*(col.ctypes.data for col in cols))
        return self._lib.floor_read(self._reader, ptrs, len(cols), n_rows, self._n_tasks)

    def close(self) -> None:
        if self._reader:
            self._lib.floor_close(self._reader)
            self._reader = None


# ------------------------------------------------------------------------------------------
# Memory probes through a clean fork server


class MemoryProbe:
    """Measures the peak RSS growth of one call in a fresh fork of a clean process.

    Construct it after the data exist and before any engine has run (thread pools do not
    survive fork). `jobs` maps a key to a pair (setup(n_rows) -> ctx, run(ctx)); setup is run
    for `warm_rows` and then for `n_rows`, and only the second run is measured. A batch runs
    `parallel` measuring processes at a time: each figure is a per-process peak, so running
    them side by side changes the wall time, not the figures. Call it when nothing is timed.
    """

    def __init__(self, jobs: dict, n_rows: int, warm_rows: int, parallel: int = 4,
                 timeout: float = 600.0):
        self._jobs = jobs
        self._n_rows = n_rows
        self._warm_rows = warm_rows
        self._parallel = max(1, parallel)
        self._timeout = timeout
        req_r, req_w = os.pipe()
        resp_r, resp_w = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(req_w)
            os.close(resp_r)
            self._serve(req_r, resp_w)
            os._exit(0)
        os.close(req_r)
        os.close(resp_w)
        self._pid = pid
        self._req = os.fdopen(req_w, "w")
        self._resp = os.fdopen(resp_r, "r")

    def measure_many(self, keys: list[str]) -> dict[str, Optional[int]]:
        """Peak growth in bytes per key; None where the measuring process failed."""
        keys = list(dict.fromkeys(keys))
        self._req.write("".join(k + "\n" for k in keys) + "\n")
        self._req.flush()
        out: dict[str, Optional[int]] = {}
        for line in self._resp:
            line = line.rstrip("\n")
            if not line:
                break
            key, _, value = line.rpartition("\t")
            out[key] = int(value) if value != "-" else None
        return out

    def close(self) -> None:
        try:
            self._req.close()
        finally:
            os.waitpid(self._pid, 0)

    # --- inside the fork server ---

    def _serve(self, req_fd: int, resp_fd: int) -> None:
        with os.fdopen(req_fd, "r") as req, os.fdopen(resp_fd, "w") as resp:
            batch: list[str] = []
            for line in req:
                key = line.rstrip("\n")
                if key:
                    batch.append(key)
                    continue
                for k, value in self._run_batch(batch).items():
                    resp.write(f"{k}\t{'-' if value is None else value}\n")
                resp.write("\n")
                resp.flush()
                batch = []

    def _run_batch(self, keys: list[str]) -> dict[str, Optional[int]]:
        results: dict[str, Optional[int]] = {}
        pending = list(keys)
        running: dict[int, tuple[str, int, float, list[bytes]]] = {}  # fd -> key, pid, t0, out
        while pending or running:
            while pending and len(running) < self._parallel:
                key = pending.pop(0)
                fd, pid = self._spawn(key)
                running[fd] = (key, pid, time.monotonic(), [])
            ready, _, _ = select.select(list(running), [], [], 1.0)
            for fd in ready:
                data = os.read(fd, 64)
                if data:
                    running[fd][3].append(data)
                    continue
                key, pid, _, chunks = running.pop(fd)
                os.close(fd)
                _, status = os.waitpid(pid, 0)
                text = b"".join(chunks).decode()
                results[key] = int(text) if status == 0 and text else None
            for fd, (key, pid, t0, _) in list(running.items()):
                if time.monotonic() - t0 > self._timeout:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    os.close(fd)
                    del running[fd]
                    results[key] = None
        return results

    def _spawn(self, key: str) -> tuple[int, int]:
        r, w = os.pipe()
        pid = os.fork()
        if pid != 0:
            os.close(w)
            return r, pid
        os.close(r)
        code = 1
        try:
            setup, run = self._jobs[key]
            warm = setup(self._warm_rows)
            run(warm)
            del warm
            ctx = setup(self._n_rows)
            gc.collect()
            malloc_trim()
            if reset_peak():
                base = rss_bytes()
                out = run(ctx)
                peak = peak_bytes()
                del out
                if base is not None and peak is not None:
                    os.write(w, str(max(0, peak - base)).encode())
                    code = 0
        except BaseException as exc:  # report and leave; the parent shows n/a
            print(f"memory probe {key}: {exc!r}", file=sys.stderr, flush=True)
        finally:
            os._exit(code)


# ------------------------------------------------------------------------------------------
# Formatting


def fmt_ms(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.1f}" if ms < 1000 else f"{ms:.0f}"


def fmt_ratio(peer: Optional[float], ours: Optional[float]) -> str:
    if peer is None or ours is None or ours <= 0:
        return "-"
    return f"{peer / ours:.2f}x"


def fmt_mib(n_bytes: Optional[int]) -> str:
    if n_bytes is None:
        return "n/a"
    mib = n_bytes / _MIB
    return f"{mib:.1f}" if mib < 10 else f"{mib:.0f}"


def geomean(xs: list[float]) -> Optional[float]:
    xs = [x for x in xs if x and x > 0 and math.isfinite(x)]
    if not xs:
        return None
    return math.exp(sum(math.log(x) for x in xs) / len(xs))
