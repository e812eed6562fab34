// The many-groups route. Per-chunk maps merged pairwise cost time in proportion to the groups,
// and the last merges run on few threads; with hundreds of thousands of groups that dominates.
// Here rows are first scattered by a hash of their key into kParts partitions (stable:
// ascending rows within each partition), then each partition is folded by one task into its
// own map. Every group lives in one partition and sees its rows in ascending order, so
// results, ties and first rows equal those of the per-chunk route.
//
// Hash bits: the partition is the top kPartBits of a hash under process seed 2; each
// partition's map hashes with its own fresh seed, so its bits are independent of the
// partition. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "groupby/chunked.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

inline constexpr int kPartBits = 10;
inline constexpr std::size_t kParts = std::size_t{1} << kPartBits;
/// Rows per scatter chunk: several chunks per thread keep the passes balanced.
inline constexpr std::size_t kScatterChunkRows = 1 << 16;

namespace detail {
inline std::size_t part_of(std::uint64_t seed, std::int64_t k) noexcept {
  return static_cast<std::size_t>(hash_word(seed, static_cast<std::uint64_t>(k)) >>
                                  (64 - kPartBits));
}
}  // namespace detail

/// Rows of one call laid out partition by partition, ascending rows within a partition.
template <class V, class Row>
struct PartitionedRows {
  Vec<std::int64_t> keys;
  Vec<V> values;
  Vec<Row> rows;  // filled only when Row keeps rows
  Vec<std::uint64_t> starts;  // kParts + 1 offsets
};

template <class V, class Row, class Keys>
PartitionedRows<V, Row> scatter_by_partition(const Keys& keys, std::span<const V> values) {
  const std::size_t n = values.size();
  const std::size_t m = (n + kScatterChunkRows - 1) / kScatterChunkRows;
  const std::uint64_t seed = cached_hash_seeds()[2];
  PartitionedRows<V, Row> out;
  out.keys.resize(n);
  out.values.resize(n);
  if constexpr (kKeepsRows<Row>) out.rows.resize(n);
  out.starts.assign(kParts + 1, 0);
  Vec<std::uint64_t> offsets(m * kParts, 0);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* h = &offsets[c * kParts];
      const std::size_t lo = c * kScatterChunkRows, hi = std::min(n, lo + kScatterChunkRows);
      for (std::size_t i = lo; i < hi; ++i) ++h[detail::part_of(seed, keys(i))];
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
        const std::int64_t k = keys(i);
        const std::uint64_t pos = off[detail::part_of(seed, k)]++;
        out.keys[pos] = k;
        out.values[pos] = values[i];
        if constexpr (kKeepsRows<Row>) out.rows[pos] = row_as<Row>(i);
      }
    });
  });
  return out;
}

/// Groups by hash partitions; groups come out in partition order, then map order.
template <agg::Aggregation Agg, class Row, class Keys>
Grouped<typename Agg::Out, Row> group_by_partitions(
    const Keys& keys, std::span<const typename Agg::Value> values) {
  using Map = EntryMap<Agg, Row>;
  Vec<Map> maps(kParts);
  {
    const auto rows = scatter_by_partition<typename Agg::Value, Row>(keys, values);
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        Map& map = maps[p];
        for (std::uint64_t i = rows.starts[p]; i < rows.starts[p + 1]; ++i) {
          auto [it, inserted] = map.try_emplace(rows.keys[i]);
          if (inserted) {
            Row row{};
            if constexpr (kKeepsRows<Row>) row = rows.rows[i];
            it->second.start(rows.values[i], row);
          } else {
            it->second.add(rows.values[i]);
          }
        }
      });
    });
  }
  Vec<std::uint64_t> base(kParts + 1, 0);
  for (std::size_t p = 0; p < kParts; ++p) base[p + 1] = base[p] + maps[p].size();
  Grouped<typename Agg::Out, Row> out;
  out.resize(base[kParts]);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
      std::uint64_t g = base[p];
      for (const auto& [k, e] : maps[p]) out.template put<Agg>(g++, k, e);
      Map().swap(maps[p]);
    });
  });
  return out;
}

}  // namespace native::groupby
