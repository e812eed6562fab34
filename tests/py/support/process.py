"""Reaching into the module from outside: fresh interpreters, the borrow registry, method
definitions and the process's memory use.
"""

from __future__ import annotations

import ctypes
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np


def _address_sanitizer_loaded() -> bool:
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


# Whether this interpreter runs under AddressSanitizer (tools/test.sh --sanitize preloads it).
ADDRESS_SANITIZER = _address_sanitizer_loaded()
# Its shadow memory takes terabytes of address space, so a cap on the address space leaves it
# none to map.
NO_ADDRESS_SPACE_CAP = "AddressSanitizer cannot run under a cap on the address space"


def run_python(code: str, **env: str) -> str:
    """Runs `code` in a fresh interpreter with only the given GROUPBY_ variables set; returns
    its standard output."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("GROUPBY_")}
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


def results_by_thread_count(folder, body: str):
    """get(threads) -> the arrays `out` that `body` fills in a fresh interpreter with that many
    workers, from the arrays `data` saved in folder/in.npz; one run per thread count."""
    runs = {}

    def get(threads):
        if threads not in runs:
            out = folder / f"out{threads}.npz"
            run_python(f"""
import numpy as np, _native
assert _native.get_thread_count() == {threads}
data = np.load({str(folder / "in.npz")!r})
out = {{}}
{textwrap.dedent(body)}
np.savez({str(out)!r}, **out)
""", GROUPBY_NUM_THREADS=str(threads))
            runs[threads] = dict(np.load(out))
        return runs[threads]

    return get


def _multiarray():
    major = int(np.__version__.split(".")[0])
    return importlib.import_module("numpy._core.multiarray" if major >= 2
                                   else "numpy.core.multiarray")


class BorrowRegistry:
    """The process-wide borrow registry, reached as another extension module would: through
    the capsule on NumPy's multiarray module. Its functions are called with the GIL held."""

    _Call = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)

    class _Api(ctypes.Structure):
        pass

    _Api._fields_ = [("version", ctypes.c_uint32), ("size", ctypes.c_uint32),
                     ("state", ctypes.c_void_p), ("acquire", _Call), ("release", _Call)]

    NAME = b"_native_groupby_borrow_registry"

    def __init__(self):
        capsule = getattr(_multiarray(), self.NAME.decode())
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        self._capsule = capsule
        self._api = self._Api.from_address(get_pointer(capsule, self.NAME))
        assert self._api.version == 1

    def acquire_write(self, array):
        return self._api.acquire(self._api.state, array, 1)

    def release_write(self, array):
        return self._api.release(self._api.state, array, 1)


def method_def(function):
    """(flags, raw docstring) of a builtin function, read from its PyMethodDef."""
    definition = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p))
    flags = ctypes.c_int.from_address(definition.value + 2 * ctypes.sizeof(ctypes.c_void_p))
    doc = ctypes.c_char_p.from_address(definition.value + 3 * ctypes.sizeof(ctypes.c_void_p))
    return flags.value, doc.value.decode()


def memory_kib():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {k: int(fields[k].split()[0]) for k in ("VmRSS", "VmPTE")}
