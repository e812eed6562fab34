// The copy of result columns into fresh NumPy arrays. Needs the GIL, except during the fill.
#include "py/handover.hpp"

#include <algorithm>
#include <cstring>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "pool/pool.hpp"

namespace native::py {

bool copy_into_fresh_arrays(std::span<const ColumnSource> cols, std::size_t n,
                            std::vector<PyRef>& out) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  make_room(cols.size() * n * sizeof(std::int64_t));
  std::vector<void*> targets;
  targets.reserve(cols.size());
  for (const ColumnSource& col : cols) {
    // Stored before the test, so on failure `out` ends with an empty PyRef behind the arrays
    // already made.
    out.push_back(PyRef::steal(PyArray_SimpleNew(1, dims, col.npy_type)));
    if (!out.back()) return false;
    targets.push_back(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.back().get())));
  }
  // The data pointers were taken above, so the fill needs no Python call. The guard takes the GIL
  // back on return, and also when the pool call throws.
  GilRelease unlocked;
  auto fill = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      constexpr std::size_t kBytes = sizeof(std::int64_t);
      std::memcpy(static_cast<char*>(targets[c]) + lo * kBytes,
                  static_cast<const char*>(cols[c].data) + lo * kBytes, (hi - lo) * kBytes);
    }
  };
  if (n < kParallelFillMinGroups) {
    if (n != 0) fill(0, n);
  } else {
    // With n = 50000 and 8 threads the grain is 50000 / 64 = 781. The lower bound keeps it
    // positive, as TBB requires. Pieces cover disjoint ranges, so they write without a lock.
    const std::size_t grain =
        std::max<std::size_t>(1, n / (pool::pool_thread_count() * kFillTasksPerThread));
    pool::run_in_pool([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                        [&](const auto& range) { fill(range.begin(), range.end()); });
    });
  }
  return true;
}

}  // namespace native::py
