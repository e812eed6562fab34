// The per-partition steps of the multi-key drivers: read the rows of one partition through
// the driver's PartitionContext and reduce them in a map private to the step. A key tuple
// lives in exactly one partition, so a step's groups are final and states are never merged.
// `visit_partition_rows` (bounds, key building, value reading) is shared by every order's
// step; `aggregate_partition` is the unordered one, `aggregate_partition_firstseen_u32/_u64`
// also keep each group's smallest row index. Runs without the GIL, on pool workers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "agg/agg.hpp"
#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "partition/partition.hpp"

namespace native::multikey {

/// What a driver lends, read-only, to every partition step of one call.
template <class V>
struct PartitionContext {
  std::span<const std::uint64_t> partition_offsets;
  std::span<const std::uint64_t> partitioned_rows;
  partition::KeyCols key_cols;
  std::span<const V> values;
};

/// One partition's (key, finalized value) pairs in its map's order.
template <class Key, class Out>
using Groups = Vec<std::pair<Key, Out>>;

/// The private map of one partition step of arm W: hashed with its own fresh seed, never
/// with the partition hash, whose low bits all its keys share.
template <int W, class Mapped>
using PartitionMap =
    boost::unordered_flat_map<partition::KeyOf<W>, Mapped, partition::KeyHashOf<W>,
                              std::equal_to<>,
                              Allocator<std::pair<const partition::KeyOf<W>, Mapped>>>;

namespace detail {

/// Rows a step looks ahead to prefetch: their key words and values are scattered over the
/// columns, so each read would otherwise wait for memory.
inline constexpr std::size_t kPrefetchRows = 16;

inline void prefetch_word(const void* base, std::uint64_t index) noexcept {
  // Integer arithmetic: a look-ahead address is only a hint and never dereferenced here.
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   index * sizeof(std::uint64_t)));
}

}  // namespace detail

/// The positions [start, end) of partition p in partitioned_rows, bounds-checked.
template <class V>
std::pair<std::size_t, std::size_t> partition_range(const PartitionContext<V>& ctx,
                                                    std::size_t p) {
  NATIVE_CHECK(p < ctx.partition_offsets.size() && p + 1 < ctx.partition_offsets.size(),
               msg::kFaultPartitionRange);
  const std::size_t start = ctx.partition_offsets[p];
  const std::size_t end = ctx.partition_offsets[p + 1];
  NATIVE_CHECK(start <= end && end <= ctx.partitioned_rows.size(), msg::kFaultPartitionRange);
  return {start, end};
}

/// Whether a step fetches each row's value. A policy whose update ignores the value says so
/// with `static constexpr bool reads_value = false` and is spared a scattered read per row;
/// its rows are still checked against the value column.
template <class Agg>
constexpr bool kReadsValue = [] {
  if constexpr (requires { Agg::reads_value; }) {
    return static_cast<bool>(Agg::reads_value);
  } else {
    return true;
  }
}();

/// Calls visit(key, value, row) for each row at positions [start, end) of partitioned_rows,
/// in stored order. Arm W reads the first W key columns (the general arm all of them); a
/// CompositeKey is handed over as an rvalue the visitor may keep. When ReadsValue is false
/// the visitor must ignore the value it is given.
template <int W, bool ReadsValue, class V, class Visit>
void visit_partition_rows(const PartitionContext<V>& ctx, std::size_t start, std::size_t end,
                          Visit&& visit) {
  const partition::KeyCols cols = ctx.key_cols;
  std::size_t row_limit = ctx.values.size();
  if constexpr (W != partition::kCompositeArm) {
    NATIVE_CHECK(cols.size() >= static_cast<std::size_t>(W), msg::kFaultTooFewKeyColumns);
    for (int j = 0; j < W; ++j) row_limit = std::min(row_limit, cols[j].size());
  } else {
    for (const auto& col : cols) row_limit = std::min(row_limit, col.size());
  }
  const std::uint64_t* rows = ctx.partitioned_rows.data();
  const V* values = ctx.values.data();
  for (std::size_t i = start; i < end; ++i) {
    if (i + detail::kPrefetchRows < end) {
      const std::uint64_t ahead = rows[i + detail::kPrefetchRows];
      if constexpr (W != partition::kCompositeArm) {
        for (int j = 0; j < W; ++j) detail::prefetch_word(cols[j].data(), ahead);
      }
      if constexpr (ReadsValue) detail::prefetch_word(values, ahead);
    }
    const std::uint64_t r = rows[i];
    // One test against the shortest column covers every key column and the values.
    NATIVE_CHECK(r < row_limit, msg::kFaultRowPastColumn);
    const V v = ReadsValue ? values[r] : V{};
    if constexpr (W != partition::kCompositeArm) {
      partition::FixedKey<W> key;
      for (int j = 0; j < W; ++j) key.words[j] = cols[j][r];
      visit(key, v, r);
    } else {
      visit(partition::extract_key(cols, r), v, r);
    }
  }
}

/// The unordered step for partition p: one (key, finalized value) pair per key tuple of the
/// partition. An empty partition returns at once, without a map. Float sums add a group's
/// values in the scatter's row order, which varies from call to call, so their last bits may.
template <agg::Aggregation Agg, int W>
Groups<partition::KeyOf<W>, typename Agg::Out> aggregate_partition(
    const PartitionContext<typename Agg::Value>& ctx, std::size_t p) {
  using Key = partition::KeyOf<W>;
  const auto [start, end] = partition_range(ctx, p);
  if (start == end) return {};
  PartitionMap<W, typename Agg::State> map;
  visit_partition_rows<W, kReadsValue<Agg>>(
      ctx, start, end, [&](auto&& key, typename Agg::Value v, std::uint64_t) {
        // A new key is stored with init and then takes its own row.
        auto& state = map.try_emplace(std::forward<decltype(key)>(key)).first->second;
        Agg::update(state, v);
      });
  Groups<Key, typename Agg::Out> groups;
  // Group counts stay 64-bit: one partition may hold more than 2^32 groups (one key tuple
  // per row, or every row in one partition).
  groups.reserve(std::max<std::size_t>(4, map.size()));
  // Map keys are const: a FixedKey copies as cheaply as it moves, and only a CompositeKey of
  // more than ten words (never reached from Python) pays an allocation per group.
  for (const auto& [key, state] : map) groups.emplace_back(key, Agg::finalize(state));
  return groups;
}

/// What a first-seen step returns: its groups in map order and, at the same positions, each
/// group's first row (its smallest row index). Idx is std::uint32_t or std::uint64_t.
template <class Key, class Out, class Idx>
struct PartitionOutput {
  Groups<Key, Out> groups;
  Vec<Idx> first_rows;
};

namespace detail {
/// A first-seen group's running state and smallest row so far.
template <agg::Aggregation Agg, class Idx>
struct FirstSeenEntry {
  typename Agg::State state;
  Idx first_row;
};
}  // namespace detail

/// The first-seen step for partition p: one (key, finalized value) pair per key tuple of the
/// partition, with the tuple's smallest row index. An empty partition returns at once, without
/// a map. Rows arrive in the scatter's order, which varies from call to call, so the first row
/// is the minimum over the group's rows, never the row met first. Idx = std::uint32_t keeps
/// the low 32 bits of each row, exact under the 32-bit driver's row limit. Float sums add in
/// the scatter's order, so their last bits may vary from call to call.
template <agg::Aggregation Agg, int W, class Idx>
PartitionOutput<partition::KeyOf<W>, typename Agg::Out, Idx> aggregate_partition_firstseen(
    const PartitionContext<typename Agg::Value>& ctx, std::size_t p) {
  static_assert(std::is_same_v<Idx, std::uint32_t> || std::is_same_v<Idx, std::uint64_t>);
  const auto [start, end] = partition_range(ctx, p);
  if (start == end) return {};
  // State and first row sit in the map entry beside the key: a slot into side vectors cost a
  // fifth more time per row in this step. No group number, so no bound on a partition's groups.
  PartitionMap<W, detail::FirstSeenEntry<Agg, Idx>> map;
  visit_partition_rows<W, kReadsValue<Agg>>(
      ctx, start, end, [&](auto&& key, typename Agg::Value v, std::uint64_t r) {
        const Idx row = static_cast<Idx>(r);
        // A new key is stored with init and its row; a key found stays with the caller and
        // is dropped there.
        const auto [it, is_new] = map.try_emplace(std::forward<decltype(key)>(key));
        auto& entry = it->second;
        if (is_new || row < entry.first_row) entry.first_row = row;
        Agg::update(entry.state, v);
      });
  PartitionOutput<partition::KeyOf<W>, typename Agg::Out, Idx> out;
  out.groups.reserve(map.size());
  out.first_rows.reserve(map.size());
  // Map keys are const, so a CompositeKey is copied out (an allocation per group only above
  // ten words, never reached from Python); a FixedKey copies as cheaply as it moves.
  for (const auto& [key, entry] : map) {
    out.groups.emplace_back(key, Agg::finalize(entry.state));
    out.first_rows.push_back(entry.first_row);
  }
  return out;
}

/// The first-seen step of the 32-bit driver: first rows as std::uint32_t.
template <agg::Aggregation Agg, int W>
PartitionOutput<partition::KeyOf<W>, typename Agg::Out, std::uint32_t>
aggregate_partition_firstseen_u32(const PartitionContext<typename Agg::Value>& ctx,
                                  std::size_t p) {
  return aggregate_partition_firstseen<Agg, W, std::uint32_t>(ctx, p);
}

/// The first-seen step of the 64-bit driver: first rows as std::uint64_t.
template <agg::Aggregation Agg, int W>
PartitionOutput<partition::KeyOf<W>, typename Agg::Out, std::uint64_t>
aggregate_partition_firstseen_u64(const PartitionContext<typename Agg::Value>& ctx,
                                  std::size_t p) {
  return aggregate_partition_firstseen<Agg, W, std::uint64_t>(ctx, p);
}

}  // namespace native::multikey
