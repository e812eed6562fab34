// The group-by core: one driver for every key kind -- a key column, tuples packed into one
// word, and tuples too wide to pack. It picks a route once per call -- direct slots when the
// keys' dense range is narrow, else per-chunk maps for few groups, else partitions (by slot
// over a dense range, by hash otherwise) -- and then puts the groups in the order asked for.
// Every route folds each group's rows in ascending row order, the lower run absorbing the
// higher, so group membership, counts, integer sums, extremes (zero signs included) and first
// rows are the same on every route and thread count; float sums may vary in the last bits.
// Runs without the GIL.
#pragma once

#include <cstdint>
#include <span>

#include "common/sample.hpp"
#include "dispatch/aggs.hpp"
#include "groupby/chunked.hpp"
#include "groupby/direct.hpp"
#include "groupby/grouped.hpp"
#include "groupby/partitioned.hpp"
#include "groupby/reorder.hpp"
#include "keys/encode.hpp"
#include "partition/hash.hpp"

namespace native::groupby {

enum class Route { kAuto, kDirect, kChunks, kPartitions, kSlotPartitions };

/// The route for many groups: partitions by slot when the range's one table fits the hash
/// routes' memory, else by hash.
template <agg::Aggregation Agg, class Row, class Keys>
Route many_groups_route(const Keys& keys, std::size_t n_rows) {
  return dense_tables_fit<Agg, Row>(n_rows, keys.domain(), 1) ? Route::kSlotPartitions
                                                             : Route::kPartitions;
}

/// The route `group_rows` takes for these keys when left to choose: direct slots for a narrow
/// dense range; else, by the sampled group count, per-chunk maps for few groups, and for many
/// partitions.
template <agg::Aggregation Agg, class Row, class Keys>
Route choose_route(const Keys& keys, std::size_t n_rows) {
  using Key = typename Keys::Key;
  if (direct_fits<Agg, Row>(n_rows, keys.domain())) return Route::kDirect;
  const bool many = many_groups_sampled<Key, partition::MapHash<Key>>(
      n_rows, [&](std::size_t row) { return keys(row); });
  return many ? many_groups_route<Agg, Row>(keys, n_rows) : Route::kChunks;
}

/// Groups the rows by `keys(row)`; `keys.domain()` is their dense range, if any. Tests name a
/// route; a dense route over keys outside the domain falls back to a hash route, and per-chunk
/// maps chosen from a sample that missed most of the groups hand over to partitions.
template <agg::Aggregation Agg, class Row, class Keys>
Grouped<typename Agg::Out, Row> group_rows(const Keys& keys,
                                           std::span<const typename Agg::Value> values,
                                           Route route = Route::kAuto) {
  const std::size_t n_rows = values.size();
  if (n_rows == 0) {
    Grouped<typename Agg::Out, Row> none;
    none.resize(0, keys.words_per_key());
    return none;
  }
  if (route == Route::kAuto) {
    route = choose_route<Agg, Row>(keys, n_rows);
    if (route == Route::kChunks) {
      if (auto g = group_by_chunks<Agg, Row>(keys, values, kChunkMapMaxGroups)) {
        return std::move(*g);
      }
      route = many_groups_route<Agg, Row>(keys, n_rows);
    }
  }
  if constexpr (kOneWord<Keys>) {
    const bool dense = keys.domain().n_slots != 0;
    if (route == Route::kDirect && dense) {
      if (auto direct = group_direct<Agg, Row>(keys, values)) return std::move(*direct);
    }
    if (route == Route::kSlotPartitions && dense) {
      if (auto g = group_by_slot_partitions<Agg, Row>(keys, values)) return std::move(*g);
      route = Route::kPartitions;
    }
  }
  if (route == Route::kPartitions) return group_by_partitions<Agg, Row>(keys, values);
  return std::move(*group_by_chunks<Agg, Row>(keys, values, kNoGroupLimit));
}

/// Ascending key order; the direct route already left them so.
template <class Out, class Row>
void order_by_key(Grouped<Out, Row>& g) {
  static_assert(!kKeepsRows<Row>, "key order drops first rows");
  NATIVE_CHECK(g.words_per_key == 1, msg::kFaultKeyWidth);
  if (!g.key_ordered) reorder_single_result_by_key(g.groups);
  g.key_ordered = true;
}

/// Ascending first row.
template <class Out, class Row>
void order_by_first_row(Grouped<Out, Row>& g) {
  NATIVE_CHECK(g.words_per_key == 1, msg::kFaultKeyWidth);
  reorder_single_result_by_first_seen<Row>(g.groups, g.first_rows);
  g.key_ordered = false;
}

}  // namespace native::groupby

// The core's instances for one-word keys are compiled once, in groupby/instances_<agg>.cpp,
// for the single-key kernels, the multi-key drivers and the tests.
#define NATIVE_GROUP_ROWS_FOR(Ext, Agg, V, Row)                                              \
  Ext template Grouped<Agg<V>::Out, Row> group_rows<Agg<V>, Row, keys::ColumnKeys>(          \
      const keys::ColumnKeys&, std::span<const V>, Route);                                   \
  Ext template Grouped<Agg<V>::Out, Row> group_rows<Agg<V>, Row, keys::PackedKeys>(          \
      const keys::PackedKeys&, std::span<const V>, Route);
#define NATIVE_GROUP_ROWS_INSTANCES(Ext, Agg)                  \
  NATIVE_GROUP_ROWS_FOR(Ext, Agg, double, NoRow)               \
  NATIVE_GROUP_ROWS_FOR(Ext, Agg, double, std::uint32_t)       \
  NATIVE_GROUP_ROWS_FOR(Ext, Agg, double, std::uint64_t)       \
  NATIVE_GROUP_ROWS_FOR(Ext, Agg, std::int64_t, NoRow)         \
  NATIVE_GROUP_ROWS_FOR(Ext, Agg, std::int64_t, std::uint32_t) \
  NATIVE_GROUP_ROWS_FOR(Ext, Agg, std::int64_t, std::uint64_t)

namespace native::groupby {
#define NATIVE_EXTERN_GROUP_ROWS(word, Agg) NATIVE_GROUP_ROWS_INSTANCES(extern, agg::Agg)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_GROUP_ROWS)
#undef NATIVE_EXTERN_GROUP_ROWS
}  // namespace native::groupby
