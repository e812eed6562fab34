"""Names and limits of the module as the tests see them: the 82 function names in module
table order, the axes they are built from, and the row and cell limits the functions keep.
"""

from __future__ import annotations

import numpy as np

I64_MIN = int(np.iinfo(np.int64).min)
I64_MAX = int(np.iinfo(np.int64).max)
MIN_ROWS = 100_000
DIRECT_MAX_CELLS = 200_000  # the most groups x key columns handed over without a copy
HUGE_ROWS = 2**32

AGGS = ("sum", "mean", "min", "max", "count")
DTYPES = ("f64", "i64")
ORDERS = ("", "_sorted", "_firstseen_u32", "_firstseen_u64")

# Module table order of the 82 functions: the single-key unordered block runs sum, mean, min,
# max over f64 and i64, then count; the key-sorted and first-seen blocks run all five over f64,
# then over i64, first-seen names in _u32, _u64 pairs. The multi-key blocks repeat the pattern.
_UNORDERED = [f"{a}_{t}" for t in DTYPES for a in AGGS[:4]] + [f"count_{t}" for t in DTYPES]
_SORTED = [f"{a}_{t}_sorted" for t in DTYPES for a in AGGS]
_FIRSTSEEN = [f"{a}_{t}_firstseen_{w}" for t in DTYPES for a in AGGS for w in ("u32", "u64")]
SINGLE_KEY_NAMES = [f"groupby_{s}" for s in _UNORDERED + _SORTED + _FIRSTSEEN]
MULTI_KEY_NAMES = [f"groupby_multi_{s}" for s in _UNORDERED + _SORTED + _FIRSTSEEN]
INFO_NAMES = ["get_fallback_threshold", "get_thread_count"]
ALL_NAMES = SINGLE_KEY_NAMES + MULTI_KEY_NAMES + INFO_NAMES


def parse_name(name: str) -> tuple[str, str, str]:
    """(aggregation, value dtype, order suffix) of a single-key or multi-key function name."""
    agg, dtype, *rest = name.removeprefix("groupby_").removeprefix("multi_").split("_", 2)
    return agg, dtype, ("_" + rest[0]) if rest else ""
