// The choice of route, for every key kind (plan_route): direct slots for a narrow dense range;
// else, by one sampled estimate of the groups and runs, per-chunk maps for few groups (handing
// over to partitions when a map outgrows the estimate), per-chunk runs for many in long runs of
// equal keys, else partitions by slot over a dense range a few slots a row wide, by key range
// for key order, or by hash. A range guessed from a sample, sparing the pass for the full
// range, takes only the routes by slot, which check every key (guessed_route). Per-chunk maps
// cost time in proportion to the groups merged, partitioning the same whatever the count: on
// 10 million rows on 8 threads they cross near 60000 groups. The route sets only the speed,
// never the results. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "groupby/direct.hpp"
#include "keys/encode.hpp"
#include "keys/tuple.hpp"
#include "partition/hash.hpp"

namespace native::groupby {

enum class Route { kAuto, kDirect, kChunks, kRuns, kPartitions, kSlotPartitions, kKeyRanges };

/// Whether the keys are one word a row (a key column or packed tuples).
template <class Keys>
inline constexpr bool kOneWord = std::is_same_v<typename Keys::Key, std::int64_t>;

/// Groups from which partitions beat per-chunk maps (see the banner).
inline constexpr std::size_t kManyGroups = 60000;

/// Rows the estimate reads: single rows spread evenly, each at a place of its stretch that
/// varies from stretch to stretch, so keys repeating with the stride do not crowd it. Not
/// stretches of consecutive rows: keys in runs (sorted, or appended key by key) would fill
/// them with a few keys and hide most groups. Inputs up to kWholeRows are counted whole.
inline constexpr std::size_t kSampleRows = 8192;
inline constexpr std::size_t kWholeRows = 131072;

/// Average run length from which many groups take per-chunk runs: a chunk folds each run into
/// one entry, and the entries merge by partitions (chunked.hpp). In every order: sorting the
/// groups afterwards still costs less than partitioning every row.
inline constexpr std::size_t kChunkRunRows = 8;

/// Groups a chunk's map may reach when the estimate chose per-chunk maps: about twice
/// kManyGroups, so only an estimate that missed most of the groups hands the rows over.
inline constexpr std::size_t kChunkMapMaxGroups = std::size_t{1} << 17;
inline constexpr std::size_t kNoGroupLimit = std::numeric_limits<std::size_t>::max();

/// The sample's row `i` of `n_rows` (kWholeRows < n_rows): never the last of its stretch, so
/// the next row is there to read.
inline std::size_t sample_row(std::size_t i, std::size_t n_rows) noexcept {
  const std::size_t stride = n_rows / kSampleRows;
  return i * stride + static_cast<std::size_t>((i * kMixA) >> 32) % (stride - 1);
}

/// A sample's estimate of the groups, whether they are many (partitions beat per-chunk maps on
/// rows in no order), and of the runs of equal keys (never fewer than the groups).
struct GroupEstimate {
  std::size_t groups = 0;
  bool many = false;
  std::size_t runs = 0;
  /// Whether the rows come in runs of equal keys kChunkRunRows long or longer, on average.
  bool in_runs(std::size_t n_rows) const noexcept { return runs * kChunkRunRows <= n_rows; }
};

/// The estimate for `keys(row)`, row < n_rows. Keys seen once and twice in the sample tell how
/// many it missed (the Chao1 bound), so a long tail of rare keys counts too, where the distinct
/// keys alone would see a few thousand groups. Each sampled row is read with the next: the
/// share of rows whose key differs from the next counts the runs, which bound the groups where
/// single rows see every key once (sorted keys). Many: about kManyGroups or more; in an input
/// counted whole, three rows in five distinct. Compiled once per key kind, in route.cpp.
template <class Keys>
GroupEstimate estimate_groups(const Keys& keys, std::size_t n_rows) {
  using Key = typename Keys::Key;
  if (n_rows <= kWholeRows) {
    boost::unordered_flat_set<Key, partition::MapHash<Key>, std::equal_to<>, Allocator<Key>> seen;
    seen.reserve(n_rows);
    std::size_t runs = 1;
    Key last = keys(0);
    for (std::size_t row = 0; row < n_rows; ++row) {
      const Key k = keys(row);
      seen.insert(k);
      runs += !(k == last);
      last = k;
    }
    return {seen.size(), seen.size() * 5 > n_rows * 3, runs};
  }
  // The rows are read first, their loads independent of the map's.
  Vec<Key> sampled(kSampleRows);
  std::size_t run_ends = 0;
  for (std::size_t i = 0; i < kSampleRows; ++i) {
    const std::size_t row = sample_row(i, n_rows);
    sampled[i] = keys(row);
    run_ends += !(sampled[i] == keys(row + 1));
  }
  boost::unordered_flat_map<Key, std::uint32_t, partition::MapHash<Key>, std::equal_to<>,
                            Allocator<std::pair<const Key, std::uint32_t>>>
      times;
  times.reserve(kSampleRows);
  for (const Key& k : sampled) ++times[k];
  std::size_t once = 0, twice = 0;
  for (const auto& [key, n] : times) {
    once += n == 1;
    twice += n == 2;
  }
  const double f1 = static_cast<double>(once), f2 = static_cast<double>(twice);
  const double missed = twice > 0 ? f1 * f1 / (2 * f2) : f1 * (f1 - 1) / 2;
  // At least one run a sampled key.
  const double runs = std::max(static_cast<double>(n_rows) * run_ends / kSampleRows,
                               static_cast<double>(times.size()));
  const double groups = std::min(static_cast<double>(times.size()) + missed, runs);
  return {static_cast<std::size_t>(groups), groups >= static_cast<double>(kManyGroups),
          static_cast<std::size_t>(runs)};
}

#define NATIVE_SAMPLER_INSTANCES(Ext)                                                      \
  Ext template GroupEstimate estimate_groups(const keys::ColumnKeys&, std::size_t);             \
  Ext template GroupEstimate estimate_groups(const keys::PackedKeys&, std::size_t);             \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<2>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<3>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<4>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<5>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<6>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<7>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<8>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<9>&, std::size_t);           \
  Ext template GroupEstimate estimate_groups(const keys::TupleKeys<10>&, std::size_t);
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

/// The route for many groups: slot partitions where they fit, else key ranges for `key_order`
/// (group_rows takes hash partitions where key ranges do not apply), else hash partitions.
template <class Keys>
Route many_groups_route(const Keys& keys, std::size_t n_rows, bool key_order) {
  if (slot_partitions_fit(n_rows, keys.domain().n_slots)) return Route::kSlotPartitions;
  return key_order ? Route::kKeyRanges : Route::kPartitions;
}

/// Whether a route by slot may take keys whose range spans at least `span`: past it, no range
/// as wide or wider is taken by one.
template <agg::Aggregation Agg, class Row>
bool slot_routes_may_take(std::size_t n_rows, std::uint64_t span) {
  const keys::Domain at_least = keys::domain_of(keys::ColumnRange{0, span});
  return direct_fits<Agg, Row>(n_rows, at_least) ||
         slot_partitions_fit(n_rows, at_least.n_slots);
}

/// A route, and for per-chunk maps the groups a chunk's map may reach before they hand over.
struct Plan {
  Route route = Route::kAuto;
  std::size_t chunk_groups = kNoGroupLimit;
};

/// The plan for keys over their full range, the estimate taken only where the range leaves a
/// choice. Per-chunk runs may reach a run every other row before they hand over: the estimate
/// promised far fewer.
template <agg::Aggregation Agg, class Row, class Keys>
Plan plan_route(const Keys& keys, std::size_t n_rows, bool key_order) {
  if (direct_fits<Agg, Row>(n_rows, keys.domain())) return {Route::kDirect};
  const GroupEstimate estimate = estimate_groups(keys, n_rows);
  if (!estimate.many) return {Route::kChunks, kChunkMapMaxGroups};
  const Route many = many_groups_route(keys, n_rows, key_order);
  if (many != Route::kSlotPartitions && estimate.in_runs(n_rows)) {
    return {Route::kRuns, Chunks::of(n_rows).rows / 2};
  }
  return {many};
}

/// The route by slot for keys on a range guessed from a sample, or kAuto for none: the caller
/// then reads the full range.
template <agg::Aggregation Agg, class Row, class Keys>
Route guessed_route(const Keys& guessed, std::size_t n_rows) {
  if (direct_fits<Agg, Row>(n_rows, guessed.domain())) return Route::kDirect;
  if (slot_partitions_fit(n_rows, guessed.domain().n_slots) &&
      estimate_groups(guessed, n_rows).many) {
    return Route::kSlotPartitions;
  }
  return Route::kAuto;
}

/// The one route that a route giving up (`failed`) hands the rows over to.
template <class Keys>
Route fallback_route(const Keys& keys, std::size_t n_rows, Route failed, bool key_order) {
  switch (failed) {
    case Route::kChunks:
    case Route::kRuns:
      return many_groups_route(keys, n_rows, key_order);
    case Route::kSlotPartitions:
      return key_order ? Route::kKeyRanges : Route::kPartitions;
    default:
      return Route::kChunks;
  }
}

}  // namespace native::groupby
