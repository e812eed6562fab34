// The call's plan (plan_call), for every key kind: how it reads its keys, on which range, by
// which route, on how many threads and chunks, and what runs when the route gives up. Direct
// slots for a narrow dense range; else, by one sampled estimate of the groups and runs,
// per-chunk maps for few groups (giving their rows up to partitions when a map outgrows the
// estimate), per-chunk runs for many in long runs of equal keys, else partitions by slot over
// a dense range a few slots a row wide, by key range for key order, or by hash (plan_route).
// A range guessed from samples, sparing the pass for the full range, takes only the routes by
// slot, which check every key; one that gives up re-plans on the full range. Samples are taken
// once a call (CallSamples). Per-chunk maps cost time in proportion to the groups merged,
// partitioning the same whatever the count: on 10 million rows on 8 threads they cross near
// 60000 groups. The plan sets only the speed, never the results. Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "dispatch/width.hpp"
#include "groupby/direct.hpp"
#include "groupby/grouped.hpp"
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
/// varies from stretch to stretch, so keys repeating with the spacing do not crowd it. Not
/// stretches of consecutive rows: keys in runs (sorted, or appended key by key) would fill
/// them with a few keys and hide most groups. Inputs up to kWholeRows are counted whole.
inline constexpr std::size_t kSampleRows = 8192;
inline constexpr std::size_t kWholeRows = 131072;

/// Average run length from which many groups take per-chunk runs: a chunk folds each run into
/// one entry, and the entries merge by shares (chunked.hpp). In every order: sorting the
/// groups afterwards still costs less than partitioning every row.
inline constexpr std::size_t kChunkRunRows = 8;

/// Groups a chunk's map may reach when the estimate chose per-chunk maps: about twice
/// kManyGroups, so only an estimate that missed most of the groups gives the rows up.
inline constexpr std::size_t kChunkMapMaxGroups = std::size_t{1} << 17;
inline constexpr std::size_t kNoGroupLimit = std::numeric_limits<std::size_t>::max();

/// The sample's row `i` of `n_rows` (kWholeRows < n_rows): never the last of its stretch, so
/// the next row is there to read.
inline std::size_t sample_row(std::size_t i, std::size_t n_rows) noexcept {
  const std::size_t spacing = n_rows / kSampleRows;
  return i * spacing + static_cast<std::size_t>((i * kMixA) >> 32) % (spacing - 1);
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
/// (run_route takes hash partitions where key ranges do not apply), else hash partitions.
template <class Keys>
Route many_groups_route(const Keys& keys, std::size_t n_rows, bool key_order) {
  if (slot_partitions_fit(n_rows, keys.domain().n_slots)) return Route::kSlotPartitions;
  return key_order ? Route::kKeyRanges : Route::kPartitions;
}

/// Whether a route by slot may take keys whose range spans at least `span`: past it, no range
/// as wide or wider is taken by one.
template <agg::Aggregation Agg, class Row>
bool slot_routes_may_take(std::size_t n_rows, std::uint64_t span, Chunks chunks) {
  const keys::Domain at_least = keys::domain_of(keys::ColumnRange{0, span});
  return direct_fits<Agg, Row>(n_rows, at_least, chunks) ||
         slot_partitions_fit(n_rows, at_least.n_slots);
}

/// The route for one key form and what runs when it gives up, with the call's threads and
/// chunks, which the routes cut their work by.
struct Plan {
  Route route = Route::kAuto;
  /// Groups a chunk's map (or runs a chunk) may reach before the route gives up.
  std::size_t chunk_groups = kNoGroupLimit;
  /// Runs to the end when the route gives up; kAuto: re-plan on the full range (the route ran
  /// on a guessed one).
  Route fallback = Route::kAuto;
  /// Runs when the fallback gives up too, as slot partitions do on a key a caller rewrote
  /// during the call; kAuto: none, the fallback never gives up.
  Route last_resort = Route::kAuto;
  std::size_t threads = 1;
  Chunks chunks{};

  bool replans() const noexcept { return fallback == Route::kAuto; }
};

/// A plan's threads and chunks for `n_rows` rows: the pool's.
inline Plan with_work(Plan plan, std::size_t n_rows) {
  plan.threads = pool::pool_thread_count();
  plan.chunks = Chunks::of(n_rows, plan.threads);
  return plan;
}

/// `route`'s fallback over keys on their full range: many groups' route after per-chunk maps
/// or runs, hash partitions (or key ranges) after slot partitions, per-chunk maps without a
/// limit after direct slots; then hash partitions where slot partitions give up.
template <class Keys>
Plan with_fallback(Plan plan, const Keys& keys, std::size_t n_rows, bool key_order) {
  switch (plan.route) {
    case Route::kChunks:
    case Route::kRuns:
      plan.fallback = many_groups_route(keys, n_rows, key_order);
      break;
    case Route::kSlotPartitions:
      plan.fallback = key_order ? Route::kKeyRanges : Route::kPartitions;
      break;
    default:
      plan.fallback = Route::kChunks;
  }
  plan.last_resort = plan.fallback == Route::kSlotPartitions ? Route::kPartitions : Route::kAuto;
  return plan;
}

/// The route for keys over their full range, the estimate (`estimate()`) taken only where the
/// range leaves a choice; `work` carries the call's threads and chunks. Per-chunk runs may
/// reach a run every other row before they give up: the estimate promised far fewer.
template <agg::Aggregation Agg, class Row, class Keys, class Estimate>
Plan plan_route(const Keys& keys, std::size_t n_rows, bool key_order, Plan work,
                Estimate estimate) {
  const auto planned = [&](Route route, std::size_t chunk_groups = kNoGroupLimit) {
    work.route = route;
    work.chunk_groups = chunk_groups;
    return with_fallback(work, keys, n_rows, key_order);
  };
  if (direct_fits<Agg, Row>(n_rows, keys.domain(), work.chunks)) return planned(Route::kDirect);
  const GroupEstimate e = estimate();
  if (!e.many) return planned(Route::kChunks, kChunkMapMaxGroups);
  const Route many = many_groups_route(keys, n_rows, key_order);
  if (many != Route::kSlotPartitions && e.in_runs(n_rows)) {
    return planned(Route::kRuns, work.chunks.rows / 2);
  }
  return planned(many);
}

/// The same with its own estimate, on the pool's threads.
template <agg::Aggregation Agg, class Row, class Keys>
Plan plan_route(const Keys& keys, std::size_t n_rows, bool key_order) {
  return plan_route<Agg, Row>(keys, n_rows, key_order, with_work({}, n_rows),
                              [&] { return estimate_groups(keys, n_rows); });
}

/// The route by slot for keys on a guessed range, or kAuto for none: only routes by slot check
/// every key against the range. The estimate (`estimate()`) is taken only where slot partitions
/// fit.
template <agg::Aggregation Agg, class Row, class Keys, class Estimate>
Route route_on_guess(const Keys& guessed, std::size_t n_rows, Chunks chunks, Estimate estimate) {
  if (direct_fits<Agg, Row>(n_rows, guessed.domain(), chunks)) return Route::kDirect;
  if (slot_partitions_fit(n_rows, guessed.domain().n_slots) && estimate().many) {
    return Route::kSlotPartitions;
  }
  return Route::kAuto;
}

/// `route` named over keys on their full range (by a test, or on a re-plan): no chunk limit,
/// so that it runs to the end unless the keys leave it (a key outside the slots).
template <class Keys>
Plan named_route(const Keys& keys, std::size_t n_rows, bool key_order, Route route, Plan work) {
  work.route = route;
  work.chunk_groups = kNoGroupLimit;
  return with_fallback(work, keys, n_rows, key_order);
}

// ------------------------------------------------------------------------------------------
// The call's plan

/// How a call reads its keys.
enum class KeyForm {
  kColumn,         // a key column on its full range, or on none where no route by slot takes it
  kColumnOnGuess,  // a key column on a range widened from its sample
  kPackedOnGuess,  // columns packed on ranges widened from their samples, every row checked
  kPackedFitted,   // columns packed on fitted ranges (keys::fitted), every row checked
  kPacked,         // columns packed on their full ranges
  kTuples,         // the columns as they stand, W of them
};

/// What a plan is made for: a call's first plan, its re-plan on the full ranges once a route
/// on a guessed range gave up, or its tuples as they stand once packed words would not decode
/// (a caller rewrote keys during the call) or the full ranges do not pack.
enum class Stage { kFirst, kFullRange, kTuples };

/// What a call learns from samples, each asked once: every column's sample_range, and the one
/// key column's estimate of its groups, which its keys give alike on any range.
class CallSamples {
 public:
  explicit CallSamples(keys::KeyCols key_cols) : n_cols_(key_cols.size()) {
    for (std::size_t j = 0; j < n_cols_; ++j) ranges_[j] = keys::sample_range(key_cols[j]);
  }
  keys::Samples ranges() const noexcept { return std::span(ranges_).first(n_cols_); }
  GroupEstimate column_estimate(const keys::ColumnKeys& column, std::size_t n_rows) {
    if (!estimate_) estimate_ = estimate_groups(column, n_rows);
    return *estimate_;
  }

 private:
  std::size_t n_cols_;
  std::array<std::optional<keys::ColumnRange>, keys::kMaxKeyColumns> ranges_;
  std::optional<GroupEstimate> estimate_;
};

/// A call's plan: its key form with the keys it reads (the column and its domain, or the
/// packing, or the width of its tuples) and the plan of their route.
struct CallPlan {
  KeyForm form = KeyForm::kColumn;
  keys::ColumnKeys column;
  std::optional<keys::PackedKeys> packed;
  std::size_t width = 1;
  Plan plan;

  const keys::Domain& domain() const noexcept {
    return packed ? packed->domain() : column.domain();
  }
};

/// The plan for a call grouping `values.size()` rows by `key_cols` (Row: one-word keys' first
/// rows; tuples have no domain, which alone Row sizes). At Stage::kFirst, a range guessed from
/// samples is tried by slot first, sparing the pass over the columns for their full ranges: the
/// fold checks every key against the slots anyway, and a key outside them re-plans at
/// Stage::kFullRange, whose named route runs to the end. A key column whose sample shows a
/// stride packs by it, as a tuple of one, where its codes may take a route by slot; past that
/// its keys group as well as their codes would. Tuples pack on guesses only for a route by
/// slot: direct slots on a guess with a margin, slot partitions on one as wide in bits as the
/// samples (fitted), so that they get the route and table sizes the full ranges would whenever
/// the guess holds. A sample too wide for any route by slot spares the pass too: the full range
/// is no narrower.
template <agg::Aggregation Agg, class Row>
CallPlan plan_call(keys::KeyCols key_cols, std::size_t n_rows, bool key_order,
                   CallSamples& samples, Stage stage) {
  const Plan work = with_work({}, n_rows);
  const std::size_t n_cols = key_cols.size();
  const keys::Samples sampled = samples.ranges();
  const auto& sample = sampled[0];
  CallPlan call;
  // The plan on the full range; a re-plan names its route, so that it runs to the end.
  const auto on_full_range = [&](const auto& keys, auto estimate) {
    const Plan plan = plan_route<Agg, Row>(keys, n_rows, key_order, work, estimate);
    return stage == Stage::kFullRange ? named_route(keys, n_rows, key_order, plan.route, work)
                                      : plan;
  };
  if (stage == Stage::kTuples) {
    call.form = KeyForm::kTuples;
    call.width = n_cols;
    call.plan = with_width<2, static_cast<int>(keys::kMaxKeyColumns)>(
        static_cast<int>(n_cols), [&]<int W>() {
          const keys::TupleKeys<W> tuples(key_cols);
          return plan_route<Agg, Row>(tuples, n_rows, key_order, work,
                                      [&] { return estimate_groups(tuples, n_rows); });
        });
    return call;
  }
  const bool one_column =
      n_cols == 1 && (!sample || sample->stride == 1 ||
                      !slot_routes_may_take<Agg, Row>(n_rows, sample->last_code(), work.chunks));
  if (one_column) {
    const auto estimate = [&] { return samples.column_estimate(call.column, n_rows); };
    if (!sample) {
      call.column = keys::encode_column(key_cols[0]);
      call.plan = plan_route<Agg, Row>(call.column, n_rows, key_order, work, estimate);
      return call;
    }
    if (stage == Stage::kFirst) {
      if (const auto guess = keys::widened(*sample)) {
        call.form = KeyForm::kColumnOnGuess;
        call.column = {key_cols[0], keys::domain_of(*guess)};
        call.plan = work;
        call.plan.route = route_on_guess<Agg, Row>(call.column, n_rows, work.chunks, estimate);
        if (call.plan.route != Route::kAuto) return call;
      }
    }
    call.form = KeyForm::kColumn;
    call.column = slot_routes_may_take<Agg, Row>(n_rows, sample->span, work.chunks)
                      ? keys::encode_column(key_cols[0])
                      : keys::ColumnKeys{key_cols[0], keys::Domain{}};
    call.plan = on_full_range(call.column, estimate);
    return call;
  }
  if (stage == Stage::kFirst) {
    if (auto packed = keys::pack_sampled_key_columns(key_cols, sampled);
        packed && direct_fits<Agg, Row>(n_rows, packed->domain(), work.chunks)) {
      call.form = KeyForm::kPackedOnGuess;
      call.packed = std::move(packed);
      call.plan = work;
      call.plan.route = Route::kDirect;
      return call;
    }
    if (auto packed = keys::pack_fitted_key_columns(key_cols, sampled);
        packed && route_on_guess<Agg, Row>(*packed, n_rows, work.chunks, [&] {
          return estimate_groups(*packed, n_rows);
        }) == Route::kSlotPartitions) {
      call.form = KeyForm::kPackedFitted;
      call.packed = std::move(packed);
      call.plan = work;
      call.plan.route = Route::kSlotPartitions;
      return call;
    }
  }
  call.packed = keys::pack_key_columns(key_cols);
  if (!call.packed) return plan_call<Agg, Row>(key_cols, n_rows, key_order, samples, Stage::kTuples);
  call.form = KeyForm::kPacked;
  call.plan = on_full_range(*call.packed, [&] { return estimate_groups(*call.packed, n_rows); });
  return call;
}

}  // namespace native::groupby
