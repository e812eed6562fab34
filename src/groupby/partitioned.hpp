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
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "groupby/chunked.hpp"
#include "groupby/direct.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

inline constexpr int kPartBits = 10;
inline constexpr std::size_t kParts = std::size_t{1} << kPartBits;
/// Rows per scatter chunk: several chunks per thread keep the passes balanced.
inline constexpr std::size_t kScatterChunkRows = 1 << 16;

/// Partitions by the top bits of a seeded hash: any keys.
struct HashParts {
  std::uint64_t seed;
  std::size_t operator()(std::int64_t k) const noexcept {
    return static_cast<std::size_t>(hash_word(seed, static_cast<std::uint64_t>(k)) >>
                                    (64 - kPartBits));
  }
};

/// Partitions by the high bits of a key's dense slot: partition p holds slots
/// [p << shift, (p + 1) << shift), so partitions stand in key order. A key outside the domain
/// (a caller changing the keys during the call) lands in the last partition, whose fold
/// notices it.
struct SlotParts {
  std::uint64_t base;
  unsigned shift;
  static SlotParts of(const keys::Domain& domain) noexcept {
    unsigned shift = 0;
    while (((domain.n_slots - 1) >> shift) >= kParts) ++shift;
    return {static_cast<std::uint64_t>(domain.base), shift};
  }
  std::size_t slots_per_part() const noexcept { return std::size_t{1} << shift; }
  std::size_t operator()(std::int64_t k) const noexcept {
    return std::min<std::uint64_t>((static_cast<std::uint64_t>(k) - base) >> shift, kParts - 1);
  }
};

/// Rows of one call laid out partition by partition, ascending rows within a partition.
template <class V, class Row>
struct PartitionedRows {
  Vec<std::int64_t> keys;
  Vec<V> values;
  Vec<Row> rows;  // filled only when Row keeps rows
  Vec<std::uint64_t> starts;  // kParts + 1 offsets
};

template <class V, class Row, class Keys, class PartOf>
PartitionedRows<V, Row> scatter_by_partition(const Keys& keys, std::span<const V> values,
                                             PartOf part_of) {
  const std::size_t n = values.size();
  const std::size_t m = (n + kScatterChunkRows - 1) / kScatterChunkRows;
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
      for (std::size_t i = lo; i < hi; ++i) ++h[part_of(keys(i))];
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
        const std::uint64_t pos = off[part_of(k)]++;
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
    const auto rows = scatter_by_partition<typename Agg::Value, Row>(
        keys, values, HashParts{cached_hash_seeds()[2]});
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

/// Groups a dense domain too wide for per-run tables: rows are scattered by the high bits of
/// their slot, then each partition folds into a small table of its own slots. Groups come
/// out in key order. Nothing when a key fell outside the domain (see group_direct).
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_by_slot_partitions(
    const Keys& keys, std::span<const typename Agg::Value> values) {
  using Table = DirectTable<Agg, Row>;
  const keys::Domain& domain = keys.domain();
  const SlotParts parts = SlotParts::of(domain);
  const std::size_t part_slots = parts.slots_per_part();
  Vec<Table> tables(kParts);
  Vec<std::uint64_t> base(kParts + 1, 0);
  Vec<std::uint8_t> outside(kParts, 0);
  {
    const auto rows = scatter_by_partition<typename Agg::Value, Row>(keys, values, parts);
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        if (rows.starts[p] == rows.starts[p + 1]) return;
        Table table(part_slots);
        const std::uint64_t first_slot = std::uint64_t{p} << parts.shift;
        for (std::uint64_t i = rows.starts[p]; i < rows.starts[p + 1]; ++i) {
          const std::uint64_t s =
              static_cast<std::uint64_t>(rows.keys[i]) - parts.base - first_slot;
          if (s >= part_slots || first_slot + s >= domain.n_slots) [[unlikely]] {
            outside[p] = 1;
            return;
          }
          Row row{};
          if constexpr (kKeepsRows<Row>) row = rows.rows[i];
          table.take(s, rows.values[i], row);
        }
        std::uint64_t groups = 0;
        for (std::uint64_t w : table.present) groups += static_cast<std::uint64_t>(std::popcount(w));
        base[p + 1] = groups;
        tables[p] = std::move(table);
      });
    });
  }
  for (std::uint8_t o : outside) {
    if (o != 0) return std::nullopt;
  }
  for (std::size_t p = 0; p < kParts; ++p) base[p + 1] += base[p];
  Grouped<typename Agg::Out, Row> out;
  out.resize(base[kParts]);
  out.key_ordered = true;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
      if (tables[p].present.empty()) return;
      std::uint64_t g = base[p];
      const std::uint64_t first_key = parts.base + (std::uint64_t{p} << parts.shift);
      for_each_present(tables[p], 0, part_slots, [&](std::size_t s) {
        out.template put<Agg>(g++, static_cast<std::int64_t>(first_key + s), tables[p].entries[s]);
      });
      tables[p] = Table();
    });
  });
  return out;
}

}  // namespace native::groupby
