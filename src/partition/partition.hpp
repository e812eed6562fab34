// Multi-key partitioning: the key types, the partition hash, the two parallel passes that lay
// the rows out in kNumPartitions partitions (hash-and-count, then scatter), and the orderings
// of a finished multi-key result (key tuple, first row).
//
// Layout invariants after `partition_rows`: partition_offsets ascends from 0 to n_rows; the
// rows of partition p are partitioned_rows[offsets[p] .. offsets[p+1]), each row exactly once,
// in an order that varies from call to call (so nothing downstream may depend on it); cursor p
// equals offsets[p+1]. Each pass counts per piece into a local table and touches a shared
// counter once per partition per piece, with a relaxed fetch_add (per-row atomics on shared
// counters measured ten times slower); the pool's completion of a pass orders its writes for
// the next step. Runs without the GIL.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "partition/hash.hpp"
#include "partition/keys.hpp"
#include "pool/pool.hpp"

namespace native::partition {

/// The result of every multi-key driver: `n_keys` words per group in `keys`, row-major, and
/// one value per group; the group count is values.size(). `order` is never set by a driver.
template <class Out>
struct MultiKeyResult {
  Vec<std::int64_t> keys;
  Vec<Out> values;
  std::optional<Vec<std::uint64_t>> order;
  std::uint64_t n_keys = 0;
};

/// Smallest piece of a pass: below it the 1024-counter flush costs more than the rows.
inline constexpr std::size_t kPassGrainRows = std::size_t{1} << 14;
/// Rows the scatter pass counts, reserves and writes at a time: their hashes (512 KiB) are
/// still in L2 on the second read, and each partition gets runs of whole cache lines.
inline constexpr std::size_t kScatterBlockRows = std::size_t{1} << 16;

/// What the hash-and-count pass reads and counts into. The arm's key count is
/// key_cols.size() in the general arm and W (at most key_cols.size()) in arm W.
struct HashPassContext {
  KeyCols key_cols;
  std::span<std::uint64_t> partition_counts;
};

/// What the scatter pass reads and writes. `partitioned_rows` has row_hashes.size() slots.
struct ScatterContext {
  std::span<const std::uint64_t> row_hashes;
  std::span<std::uint64_t> partition_cursors;
  std::uint64_t* partitioned_rows;
};

namespace detail {
using PartitionTable = std::array<std::uint64_t, kNumPartitions>;

/// Adds a piece's counts to the shared counters; each slot's old value comes back in `local`.
inline void reserve_in_shared(PartitionTable& local, std::span<std::uint64_t> shared) noexcept {
  for (std::size_t p = 0; p < kNumPartitions; ++p) {
    if (local[p] != 0) {
      local[p] = std::atomic_ref<std::uint64_t>(shared[p]).fetch_add(local[p],
                                                                     std::memory_order_relaxed);
    }
  }
}

/// The row hash of arm W; the caller has checked the bounds for the whole piece.
template <int W>
struct RowHasher {
  RowHasher(KeyCols key_cols, PartitionHashKeys keys) : keys_(keys) {
    for (int j = 0; j < W; ++j) cols_[j] = key_cols[j].data();
  }
  std::uint64_t operator()(std::size_t row) const noexcept {
    std::uint64_t s = keys_.hash_init;
    for (int j = 0; j < W; ++j) s = partition_hash_step(s, cols_[j][row]);
    return partition_hash_finish(s, keys_.hash_pad);
  }
  PartitionHashKeys keys_;
  std::array<const std::int64_t*, W> cols_;
};

template <>
struct RowHasher<kCompositeArm> {
  RowHasher(KeyCols key_cols, PartitionHashKeys keys) : key_cols_(key_cols), keys_(keys) {}
  std::uint64_t operator()(std::size_t row) const noexcept {
    std::uint64_t s = keys_.hash_init;
    for (const auto& col : key_cols_) s = partition_hash_step(s, col[row]);
    return partition_hash_finish(s, keys_.hash_pad);
  }
  KeyCols key_cols_;
  PartitionHashKeys keys_;
};
}  // namespace detail

/// Pass 1: row_hashes[i] = partition hash of row i over the arm's columns, and
/// partition_counts[p] += the rows whose hash has p in its low 10 bits. Runs on the pool.
template <int W>
void hash_rows_into_partitions(const HashPassContext& ctx, std::span<std::uint64_t> row_hashes) {
  if constexpr (W != kCompositeArm) {
    NATIVE_CHECK(ctx.key_cols.size() >= static_cast<std::size_t>(W), msg::kFaultTooFewKeyColumns);
  }
  NATIVE_CHECK(ctx.partition_counts.size() == kNumPartitions, msg::kFaultPartitionTables);
  const std::size_t n_rows = row_hashes.size();
  const std::size_t n_cols = W == kCompositeArm ? ctx.key_cols.size() : std::size_t(W);
  const detail::RowHasher<W> hash_row(ctx.key_cols, partition_hash_keys());
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_rows, kPassGrainRows),
                      [&](const tbb::blocked_range<std::size_t>& piece) {
                        // One test per column per piece covers every row of the piece.
                        for (std::size_t j = 0; j < n_cols; ++j) {
                          NATIVE_CHECK(piece.end() <= ctx.key_cols[j].size(),
                                       msg::kFaultRowPastColumn);
                        }
                        detail::PartitionTable local{};
                        for (std::size_t i = piece.begin(); i < piece.end(); ++i) {
                          const std::uint64_t h = hash_row(i);
                          row_hashes[i] = h;
                          ++local[h & kPartitionMask];
                        }
                        detail::reserve_in_shared(local, ctx.partition_counts);
                      });
  });
}

/// Pass 2: writes every row index into its partition's slice, claiming positions from the
/// cursors, which start at the partition offsets and end at the next ones. Runs on the pool.
void scatter_rows_to_partitions(const ScatterContext& ctx);

/// A row-sized vector; large ones sit on huge pages where the OS has them (see Allocator).
template <class T>
using RowVec = Vec<T>;

/// The partition arrays of one call, declared in allocation order; they are destroyed in
/// reverse order (partitioned_rows first, partition_counts last).
struct PartitionLayout {
  Vec<std::uint64_t> partition_counts;      // kNumPartitions
  RowVec<std::uint64_t> row_hashes;         // n_rows
  Vec<std::uint64_t> partition_offsets;     // kNumPartitions + 1
  Vec<std::uint64_t> partition_cursors;     // kNumPartitions
  RowVec<std::uint64_t> partitioned_rows;   // n_rows
};

/// Running sum of the counts into offsets, then the cursor copy; on the calling thread.
void form_partition_offsets(PartitionLayout& layout);

/// Both passes for arm W over `n_rows` >= 1 rows; every used key column must hold n_rows.
template <int W>
PartitionLayout partition_rows(KeyCols key_cols, std::size_t n_rows) {
  PartitionLayout layout;
  layout.partition_counts.assign(kNumPartitions, 0);
  // Both row arrays are written in full by their pass, so they skip a zeroing pass.
  layout.row_hashes.resize(n_rows);
  hash_rows_into_partitions<W>(HashPassContext{key_cols, layout.partition_counts},
                               layout.row_hashes);
  form_partition_offsets(layout);
  layout.partitioned_rows.resize(n_rows);
  scatter_rows_to_partitions(ScatterContext{layout.row_hashes, layout.partition_cursors,
                                            layout.partitioned_rows.data()});
  return layout;
}

// ------------------------------------------------------------------------------------------
// Result ordering. Instances exist for double and std::int64_t values.

/// Orders the groups by key tuple, ascending, words compared as signed, column 0 first;
/// leaves `order` absent. Comparison sort below sort::kRadixSortMinLen groups, else one
/// parallel radix pass per column, last column first.
template <class Out>
void sort_groupby_result(MultiKeyResult<Out>& result);

/// Orders the groups by ascending `first_rows` (one per group, all distinct); a count of
/// first rows other than the group count is a fault, even with no groups.
template <class Out>
void reorder_result_by_first_seen_u32(MultiKeyResult<Out>& result,
                                      std::span<const std::uint32_t> first_rows);
template <class Out>
void reorder_result_by_first_seen_u64(MultiKeyResult<Out>& result,
                                      std::span<const std::uint64_t> first_rows);

/// The order of groups a and b of `result` below the radix threshold: key words as signed,
/// column 0 first, then the smaller group index.
template <class Out>
bool compare_group_keys(const MultiKeyResult<Out>& result, std::uint64_t a, std::uint64_t b);

extern template void sort_groupby_result(MultiKeyResult<double>&);
extern template void sort_groupby_result(MultiKeyResult<std::int64_t>&);
extern template void reorder_result_by_first_seen_u32(MultiKeyResult<double>&,
                                                      std::span<const std::uint32_t>);
extern template void reorder_result_by_first_seen_u32(MultiKeyResult<std::int64_t>&,
                                                      std::span<const std::uint32_t>);
extern template void reorder_result_by_first_seen_u64(MultiKeyResult<double>&,
                                                      std::span<const std::uint64_t>);
extern template void reorder_result_by_first_seen_u64(MultiKeyResult<std::int64_t>&,
                                                      std::span<const std::uint64_t>);
extern template bool compare_group_keys(const MultiKeyResult<double>&, std::uint64_t,
                                        std::uint64_t);
extern template bool compare_group_keys(const MultiKeyResult<std::int64_t>&, std::uint64_t,
                                        std::uint64_t);

}  // namespace native::partition

// Both passes are compiled once per arm, in partition.cpp, for the drivers of every
// aggregation and for the tests.
#define NATIVE_PARTITION_ROWS_INSTANCE(Ext, W) \
  Ext template PartitionLayout partition_rows<W>(KeyCols, std::size_t);
#define NATIVE_PARTITION_ROWS_INSTANCES(Ext)         \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, kCompositeArm) \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 1)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 2)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 3)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 4)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 5)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 6)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 7)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 8)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 9)             \
  NATIVE_PARTITION_ROWS_INSTANCE(Ext, 10)

namespace native::partition {
static_assert(kMaxKeyColumns == 10, "NATIVE_PARTITION_ROWS_INSTANCES lists arms 1..10");
NATIVE_PARTITION_ROWS_INSTANCES(extern)
}  // namespace native::partition
