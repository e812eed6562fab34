// The many-groups route of the single-key kernels. Per-chunk maps merged pairwise cost time in
// proportion to the groups, and the last merges run on few threads; with hundreds of
// thousands of groups that dominates. Here rows are first scattered by a hash of their key
// into kParts partitions (stable: ascending rows within each partition), then each partition
// is folded by one task into its own map. Every group lives in one partition and sees its rows
// in ascending order, so results, ties and first rows equal those of the per-chunk route.
//
// Hash bits: the partition is the top kPartBits of a hash under process seed 2; each
// partition's map hashes with its own fresh seed, so its bits are independent of the
// partition. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include <oneapi/tbb/parallel_for.h>

#include "agg/agg.hpp"
#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "common/sample.hpp"
#include "pool/pool.hpp"

namespace native::kernels {

inline constexpr int kPartBits = 10;
inline constexpr std::size_t kParts = std::size_t{1} << kPartBits;
/// Rows per scatter chunk: several chunks per thread keep the passes balanced.
inline constexpr std::size_t kScatterChunkRows = 1 << 16;

namespace detail {

/// Whether `keys` hold so many groups that partitioning beats per-chunk maps.
inline bool many_groups(std::span<const std::int64_t> keys) {
  return many_groups_sampled<std::int64_t, KeyHash>(keys.size(),
                                                    [&](std::size_t row) { return keys[row]; });
}

inline std::size_t part_of(std::uint64_t seed, std::int64_t k) noexcept {
  return static_cast<std::size_t>(hash_word(seed, static_cast<std::uint64_t>(k)) >>
                                  (64 - kPartBits));
}

}  // namespace detail

/// Rows of one call laid out partition by partition, ascending rows within a partition.
template <class V, bool WithRows>
struct PartitionedRows {
  Vec<std::int64_t> keys;
  Vec<V> values;
  Vec<std::uint64_t> rows;  // filled only WithRows
  Vec<std::uint64_t> starts;  // kParts + 1 offsets
};

template <class V, bool WithRows>
PartitionedRows<V, WithRows> scatter_by_partition(std::span<const std::int64_t> keys,
                                                  std::span<const V> values) {
  const std::size_t n = std::min(keys.size(), values.size());
  const std::size_t m = (n + kScatterChunkRows - 1) / kScatterChunkRows;
  const std::uint64_t seed = cached_hash_seeds()[2];
  PartitionedRows<V, WithRows> out;
  out.keys.resize(n);
  out.values.resize(n);
  if constexpr (WithRows) out.rows.resize(n);
  out.starts.assign(kParts + 1, 0);
  Vec<std::uint64_t> offsets(m * kParts, 0);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* h = &offsets[c * kParts];
      const std::size_t lo = c * kScatterChunkRows, hi = std::min(n, lo + kScatterChunkRows);
      for (std::size_t i = lo; i < hi; ++i) ++h[detail::part_of(seed, keys[i])];
    });
  });
  // Partition-major, chunk order within a partition: keeps rows ascending per partition.
  std::uint64_t run = 0;
  for (std::size_t p = 0; p < kParts; ++p) {
    out.starts[p] = run;
    for (std::size_t c = 0; c < m; ++c) {
      const std::uint64_t count = offsets[c * kParts + p];
      offsets[c * kParts + p] = run;
      run += count;
    }
  }
  out.starts[kParts] = run;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* off = &offsets[c * kParts];
      const std::size_t lo = c * kScatterChunkRows, hi = std::min(n, lo + kScatterChunkRows);
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t pos = off[detail::part_of(seed, keys[i])]++;
        out.keys[pos] = keys[i];
        out.values[pos] = values[i];
        if constexpr (WithRows) out.rows[pos] = i;
      }
    });
  });
  return out;
}

/// Folds each partition into its own map with `fold(map, key, value, row)`, then hands the
/// maps, in partition order, to `emit(maps)`.
template <class Map, class V, bool WithRows, class Fold>
Vec<Map> fold_partitions(const PartitionedRows<V, WithRows>& rows, Fold fold) {
  Vec<Map> maps(kParts);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
      Map& map = maps[p];
      for (std::uint64_t i = rows.starts[p]; i < rows.starts[p + 1]; ++i) {
        if constexpr (WithRows) {
          fold(map, rows.keys[i], rows.values[i], rows.rows[i]);
        } else {
          fold(map, rows.keys[i], rows.values[i], 0);
        }
      }
    });
  });
  return maps;
}

/// Copies every map's entries, in partition order, through `put(index, key, mapped)`.
template <class Map, class Put>
std::size_t concat_maps(Vec<Map>& maps, Put put_sized) {
  Vec<std::uint64_t> base(maps.size() + 1, 0);
  for (std::size_t p = 0; p < maps.size(); ++p) base[p + 1] = base[p] + maps[p].size();
  auto put = put_sized(base.back());
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, maps.size(), [&](std::size_t p) {
      std::uint64_t g = base[p];
      for (const auto& [k, e] : maps[p]) put(g++, k, e);
      Map().swap(maps[p]);
    });
  });
  return base.back();
}

}  // namespace native::kernels
