// The one partitioning routine of the group-by core, for every key kind: rows are laid out
// partition by partition, ascending within each partition, so a fold over a partition sees
// every group's rows in row order and results do not depend on the layout.
//
// Two passes over blocks of kScatterChunkRows rows: count each block's rows per partition,
// then turn the counts into partition-major offsets (block order within a partition) and
// write each row at its block's next offset. Every block owns its offsets, so there are no
// atomics and the layout does not depend on the thread count.
//
// A row's partition is asked for once, in the count pass, and kept (one byte a row); the
// write pass reads only the kept byte. The keys behind `part_of` may be changed by another
// thread during the call, and a row that moved between the passes would be written past its
// block's room, leaving another position unwritten. With the byte, every position is written
// exactly once whatever the keys do. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>

#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "partition/hash.hpp"
#include "pool/pool.hpp"

namespace native::partition {

/// Rows per block: several blocks per thread keep the passes balanced.
inline constexpr std::size_t kScatterChunkRows = 1 << 16;

static_assert(kParts <= 256, "a row's partition is kept in one byte");

/// Lays rows 0..n-1 out by `part_of(row)` (below kParts): calls `part_of` and
/// `emit(pos, row)` once per row, and returns the kParts + 1 offsets where each partition's
/// positions start.
template <class PartOf, class Emit>
Vec<std::uint64_t> scatter_by_partition(std::size_t n, PartOf part_of, Emit emit) {
  const std::size_t m = (n + kScatterChunkRows - 1) / kScatterChunkRows;
  Vec<std::uint64_t> offsets(m * kParts, 0);
  Vec<std::uint8_t> part(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* count = &offsets[c * kParts];
      const std::size_t lo = c * kScatterChunkRows, hi = std::min(n, lo + kScatterChunkRows);
      for (std::size_t i = lo; i < hi; ++i) {
        const auto p = static_cast<std::uint8_t>(part_of(i));
        part[i] = p;
        ++count[p];
      }
    });
  });
  Vec<std::uint64_t> starts(kParts + 1, 0);
  std::uint64_t run = 0;
  for (std::size_t p = 0; p < kParts; ++p) {
    starts[p] = run;
    for (std::size_t c = 0; c < m; ++c) {
      const std::uint64_t count = offsets[c * kParts + p];
      offsets[c * kParts + p] = run;
      run += count;
    }
  }
  starts[kParts] = run;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* next = &offsets[c * kParts];
      const std::size_t lo = c * kScatterChunkRows, hi = std::min(n, lo + kScatterChunkRows);
      for (std::size_t i = lo; i < hi; ++i) emit(next[part[i]]++, i);
    });
  });
  return starts;
}

}  // namespace native::partition
