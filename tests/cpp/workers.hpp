// Fixed worker counts for the tests of steps that cut their work by the workers of the pool
// that runs them (a chunk a worker, radix passes of a chunk a worker): such a test sets the
// counts itself, so it checks the same cuts whatever the machine and GROUPBY_NUM_THREADS.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "pool/pool.hpp"

namespace native::test_workers {

/// One worker, three (a chunk left without a partner in pairwise merges) and eight.
inline constexpr int kWorkerCounts[] = {1, 3, 8};

/// Runs `run` on an arena of each of kWorkerCounts workers.
template <class F>
void on_one_and_many_workers(F&& run) {
  for (const int n : kWorkerCounts) {
    SCOPED_TRACE(std::to_string(n) + (n == 1 ? " worker" : " workers"));
    tbb::task_arena arena(n);
    pool::with_arena(arena, run);
  }
}

}  // namespace native::test_workers
