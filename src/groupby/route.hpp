// The choice of route, once per call: direct slots for a narrow dense range; else, by the
// sampled group count, per-chunk maps for few groups (which hand over to partitions when a
// map outgrows what the sample promised), and for many, partitions by slot over a dense range
// a few slots a row wide, else by hash. Per-chunk maps cost time in
// proportion to the groups merged, partitioning the same whatever the group count; on 10
// million rows on 8 threads the two cross near the estimate's threshold of 60000 groups. The
// route only sets the speed: every route gives the same results. Runs without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/alloc.hpp"
#include "groupby/direct.hpp"
#include "keys/encode.hpp"
#include "keys/tuple.hpp"
#include "partition/hash.hpp"

namespace native::groupby {

enum class Route { kAuto, kDirect, kChunks, kPartitions, kSlotPartitions, kKeyRanges };

/// Whether the keys are one word a row (a key column or packed tuples).
template <class Keys>
inline constexpr bool kOneWord = std::is_same_v<typename Keys::Key, std::int64_t>;

/// Groups from which partitions beat per-chunk maps (see the top of this file).
inline constexpr std::size_t kManyGroups = 60000;

/// True when the rows hold about kManyGroups groups or more, or, in inputs smaller than the
/// sample, when three rows in five are distinct. The estimate counts keys in evenly spread
/// runs of consecutive rows, which are cheap to read; inputs no larger than twice the sample
/// are counted whole. Keys seen once and twice in the sample tell how many it missed (the
/// Chao1 bound), so a long tail of rare keys counts too: a tenth of the rows each a key of its
/// own, say, which the distinct keys alone would take for a few thousand groups. Compiled once
/// per key kind, in route.cpp.
template <class Keys>
bool many_groups_sampled(const Keys& keys, std::size_t n_rows) {
  using Key = typename Keys::Key;
  constexpr std::size_t kRuns = 64, kRunRows = 1024, kSample = kRuns * kRunRows;
  if (n_rows <= 2 * kSample) {
    boost::unordered_flat_set<Key, partition::MapHash<Key>, std::equal_to<>, Allocator<Key>> seen;
    seen.reserve(n_rows);
    for (std::size_t row = 0; row < n_rows; ++row) seen.insert(keys(row));
    return seen.size() * 5 > n_rows * 3;
  }
  boost::unordered_flat_map<Key, std::uint32_t, partition::MapHash<Key>, std::equal_to<>,
                            Allocator<std::pair<const Key, std::uint32_t>>>
      times;
  times.reserve(kSample);
  const std::size_t stride = n_rows / kRuns;
  for (std::size_t r = 0; r < kRuns; ++r) {
    for (std::size_t j = 0; j < kRunRows; ++j) ++times[keys(r * stride + j)];
  }
  // Three fifths of the sample distinct: about kManyGroups groups or more.
  if (times.size() * 5 > kSample * 3) return true;
  std::size_t once = 0, twice = 0;
  for (const auto& [key, n] : times) {
    once += n == 1;
    twice += n == 2;
  }
  const double f1 = static_cast<double>(once), f2 = static_cast<double>(twice);
  const double missed = twice > 0 ? f1 * f1 / (2 * f2) : f1 * (f1 - 1) / 2;
  return static_cast<double>(times.size()) + missed >= static_cast<double>(kManyGroups);
}

#define NATIVE_SAMPLER_INSTANCES(Ext)                                                      \
  Ext template bool many_groups_sampled(const keys::ColumnKeys&, std::size_t);             \
  Ext template bool many_groups_sampled(const keys::PackedKeys&, std::size_t);             \
  Ext template bool many_groups_sampled(const keys::TupleKeys<2>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<3>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<4>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<5>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<6>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<7>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<8>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<9>&, std::size_t);           \
  Ext template bool many_groups_sampled(const keys::TupleKeys<10>&, std::size_t);
NATIVE_SAMPLER_INSTANCES(extern)

/// Slots of a dense range per input row up to which many groups take slot partitions. Each
/// partition holds a table only while it folds, so the range's width costs clearing, not
/// memory; up to here clearing costs less than hashing the keys, and key order comes free.
inline constexpr std::uint64_t kSlotPartitionSlotsPerRow = 4;

/// Whether many groups over `slots` slots take slot partitions.
inline bool slot_partitions_fit(std::size_t n_rows, std::uint64_t slots) noexcept {
  return slots != 0 &&
         static_cast<unsigned __int128>(n_rows) * kSlotPartitionSlotsPerRow >= slots;
}

/// The route for many groups: partitions by slot over a dense range at most
/// kSlotPartitionSlotsPerRow slots a row wide, else by hash.
template <class Keys>
Route many_groups_route(const Keys& keys, std::size_t n_rows) {
  return slot_partitions_fit(n_rows, keys.domain().n_slots) ? Route::kSlotPartitions
                                                             : Route::kPartitions;
}

/// Whether a route by slot may take keys whose range spans at least `span`: past it, no range
/// as wide or wider is taken by one.
template <agg::Aggregation Agg, class Row>
bool slot_routes_may_take(std::size_t n_rows, std::uint64_t span) {
  const keys::Domain at_least = keys::domain_of(keys::ColumnRange{0, span});
  return direct_fits<Agg, Row>(n_rows, at_least) ||
         slot_partitions_fit(n_rows, at_least.n_slots);
}

/// The route `group_rows` takes for these keys when left to choose.
template <agg::Aggregation Agg, class Row, class Keys>
Route choose_route(const Keys& keys, std::size_t n_rows) {
  if (direct_fits<Agg, Row>(n_rows, keys.domain())) return Route::kDirect;
  return many_groups_sampled(keys, n_rows) ? many_groups_route(keys, n_rows)
                                           : Route::kChunks;
}

}  // namespace native::groupby
