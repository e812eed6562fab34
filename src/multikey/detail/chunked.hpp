// The few-groups route of the multi-key drivers. Partitioning costs two passes over the rows
// and a scattered third whatever the group count; with few groups, folding contiguous row
// chunks into private maps and merging them pairwise (the lower chunks' map absorbing the
// higher's) is several times faster. Results are the same groups, values and first rows:
// every group is in exactly one final entry; first rows are minima; float sums may differ
// in the last bits, as they may between any two calls. Only fixed-width keys take this route.
// Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <optional>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "agg/agg.hpp"
#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "common/sample.hpp"
#include "dispatch/aggs.hpp"
#include "dispatch/width.hpp"
#include "groupby/chunked.hpp"
#include "partition/hash.hpp"
#include "partition/keys.hpp"
#include "partition/partition.hpp"

namespace native::multikey::detail {

/// Whether the rows hold so many groups that partitioning beats per-chunk maps.
template <int W>
bool many_tuple_groups(partition::KeyCols key_cols, std::size_t n_rows) {
  return many_groups_sampled<partition::FixedKey<W>, partition::FixedKeyHash<W>>(
      n_rows, [&](std::size_t row) {
        partition::FixedKey<W> key;
        for (int c = 0; c < W; ++c) key.words[c] = key_cols[c][row];
        return key;
      });
}

/// A group's state, and its smallest row when Idx is not void.
template <agg::Aggregation Agg, class Idx>
struct ChunkEntry {
  typename Agg::State state;
  Idx first_row;
};
template <agg::Aggregation Agg>
struct ChunkEntry<Agg, void> {
  typename Agg::State state;
};

/// Groups of W key columns by per-chunk maps; with Idx (uint32_t or uint64_t) also each
/// group's smallest row, returned in `first_rows` parallel to the result's groups.
template <agg::Aggregation Agg, int W, class Idx>
partition::MultiKeyResult<typename Agg::Out> groupby_by_chunks(
    partition::KeyCols key_cols, std::span<const typename Agg::Value> values,
    Vec<std::conditional_t<std::is_void_v<Idx>, std::uint64_t, Idx>>* first_rows) {
  using Key = partition::FixedKey<W>;
  using Entry = ChunkEntry<Agg, Idx>;
  using Map = boost::unordered_flat_map<Key, Entry, partition::FixedKeyHash<W>, std::equal_to<>,
                                        Allocator<std::pair<const Key, Entry>>>;
  constexpr bool kWithRows = !std::is_void_v<Idx>;
  const std::size_t n_rows = values.size();
  for (int c = 0; c < W; ++c) NATIVE_CHECK(key_cols[c].size() == n_rows, msg::kFaultRowPastColumn);
  const std::size_t chunk = groupby::chunk_rows(n_rows);
  const std::size_t n_chunks = (n_rows + chunk - 1) / chunk;

  auto fold = [&](Map& map, std::size_t c) {
    const std::size_t lo = c * chunk, hi = std::min(n_rows, lo + chunk);
    for (std::size_t row = lo; row < hi; ++row) {
      Key key;
      for (int j = 0; j < W; ++j) key.words[j] = key_cols[j][row];
      auto [it, inserted] = map.try_emplace(key);
      Agg::update(it->second.state, values[row]);
      if constexpr (kWithRows) {
        // Rows arrive in ascending order within a map, so the first visit is the minimum.
        if (inserted) it->second.first_row = static_cast<Idx>(row);
      }
    }
  };
  auto merge = [](Map& left, Map&& right) {
    if (left.empty()) {
      left = std::move(right);
      return;
    }
    for (const auto& [k, e] : right) {
      auto [it, inserted] = left.try_emplace(k, e);
      if (!inserted) {
        Agg::merge(it->second.state, e.state);
        if constexpr (kWithRows) {
          if (e.first_row < it->second.first_row) it->second.first_row = e.first_row;
        }
      }
    }
    Map().swap(right);
  };
  Map map = groupby::fold_and_merge<Map>(n_chunks, fold, merge);

  partition::MultiKeyResult<typename Agg::Out> result;
  result.n_keys = W;
  result.keys.reserve(map.size() * W);
  result.values.reserve(map.size());
  if constexpr (kWithRows) first_rows->reserve(map.size());
  for (const auto& [k, e] : map) {
    result.keys.insert(result.keys.end(), k.words.begin(), k.words.end());
    result.values.push_back(Agg::finalize(e.state));
    if constexpr (kWithRows) first_rows->push_back(e.first_row);
  }
  return result;
}

}  // namespace native::multikey::detail

namespace native::multikey::detail {

/// The result by per-chunk maps when the call has 1..10 key columns of `values`' length, at
/// least one row (and, for Idx = uint32_t, at most 2^32 - 1 rows) and few groups; otherwise
/// nothing, and the partitioned driver (with its checks and texts) takes the call. With Idx
/// the groups come back in first-seen order.
template <agg::Aggregation Agg, class Idx>
std::optional<partition::MultiKeyResult<typename Agg::Out>> try_groupby_by_chunks(
    partition::KeyCols key_cols, std::span<const typename Agg::Value> values) {
  const std::size_t n_rows = values.size();
  const std::size_t n_keys = key_cols.size();
  if (n_rows == 0 || n_keys < 1 || n_keys > partition::kMaxKeyColumns) return std::nullopt;
  if constexpr (std::is_same_v<Idx, std::uint32_t>) {
    if ((static_cast<std::uint64_t>(n_rows) >> 32) != 0) return std::nullopt;
  }
  for (const auto& col : key_cols) {
    if (col.size() != n_rows) return std::nullopt;
  }
  return with_width<1, static_cast<int>(partition::kMaxKeyColumns)>(
      static_cast<int>(n_keys),
      [&]<int W>() -> std::optional<partition::MultiKeyResult<typename Agg::Out>> {
        if (many_tuple_groups<W>(key_cols, n_rows)) return std::nullopt;
        if constexpr (std::is_void_v<Idx>) {
          return groupby_by_chunks<Agg, W, void>(key_cols, values, nullptr);
        } else {
          Vec<Idx> first_rows;
          auto result = groupby_by_chunks<Agg, W, Idx>(key_cols, values, &first_rows);
          if constexpr (std::is_same_v<Idx, std::uint32_t>) {
            partition::reorder_result_by_first_seen_u32(result, first_rows);
          } else {
            partition::reorder_result_by_first_seen_u64(result, first_rows);
          }
          return result;
        }
      });
}

}  // namespace native::multikey::detail

// The few-groups route of every aggregation, order (Idx: void for unordered) and value type is
// compiled once, in the instances_<agg>_<order>.cpp files, for the public drivers.
#define NATIVE_CHUNKED_INSTANCE(Ext, Agg, V, Idx)                    \
  Ext template std::optional<partition::MultiKeyResult<Agg<V>::Out>> \
  try_groupby_by_chunks<Agg<V>, Idx>(partition::KeyCols, std::span<const V>);
#define NATIVE_CHUNKED_INSTANCES(Ext, Agg, Idx)  \
  NATIVE_CHUNKED_INSTANCE(Ext, Agg, double, Idx) \
  NATIVE_CHUNKED_INSTANCE(Ext, Agg, std::int64_t, Idx)

namespace native::multikey::detail {
#define NATIVE_EXTERN_CHUNKED(word, Agg)                    \
  NATIVE_CHUNKED_INSTANCES(extern, agg::Agg, void)          \
  NATIVE_CHUNKED_INSTANCES(extern, agg::Agg, std::uint32_t) \
  NATIVE_CHUNKED_INSTANCES(extern, agg::Agg, std::uint64_t)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_CHUNKED)
#undef NATIVE_EXTERN_CHUNKED
}  // namespace native::multikey::detail
