// The group-by core: the routes run for every key kind -- a key column, tuples packed into one
// word, and tuples too wide to pack -- as the call's plan says (route.hpp), with its fallbacks;
// the groups stay in route order. Every route folds each group's rows in ascending row order, the lower
// chunk absorbing the higher, so group membership, counts, integer sums, extremes (zero signs
// included) and first rows are the same on every route and thread count; float sums may vary
// in the last bits. Runs without the GIL.
//
// Words used in src/groupby/, src/partition/ and src/sort/, each in one sense:
//   plan       a call's key form, range, route, chunk limit, threads, chunks and fallback,
//              made in one place (plan_call) and carried out by the driver.
//   key form   how a call reads its keys: a column, on its full range or a guessed one, packed
//              into one word on guessed, fitted or full ranges, or tuples as they stand.
//   guess      a range read from samples (keys::sample_range), sparing a pass over the column;
//              only routes by slot take one, as they check every key.
//   fallback   what runs when a route gives up: another route run to the end, or on a guess,
//              a re-plan on the full range.
//   chunk      a stretch of consecutive rows that one task folds into a table of its own
//              (per-chunk maps, direct slots); chunks merge in row order.
//   run        consecutive rows that hold the same key.
//   share      one of the per-chunk merge's 2^kMergeShareBits sets of keys by hash, merged by
//              one task: fewer than the scatter's partitions, as it holds entries, not rows.
//   block      the scatter's kScatterBlockRows consecutive rows, counted and written by one
//              task in ascending rows; the hot keys' tables are kept a block.
//   partition  the records of the rows whose key maps to one of kParts parts (by hash, key
//              range or slot), laid out by the scatter and folded by one task.
//   slice      the records of a slot partition whose slots share their next bits, folded into
//              a table small enough to stay in cache.
//   window     a stretch of first rows whose groups the first-seen merge places at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "groupby/chunked.hpp"
#include "groupby/direct.hpp"
#include "groupby/grouped.hpp"
#include "groupby/partitioned.hpp"
#include "groupby/route.hpp"

namespace native::groupby {

/// Runs `route` over `keys`, cut into the plan's chunks; nothing when it gives up: a route by
/// slot meeting a key outside its domain (or keys with none), per-chunk maps outgrowing
/// `chunk_groups`. Routes by slot over tuples run as per-chunk maps.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> run_route(
    const Keys& keys, std::span<const typename Agg::Value> values, Route route,
    std::size_t chunk_groups, const Plan& plan) {
  const bool by_slot = route == Route::kDirect || route == Route::kSlotPartitions;
  if constexpr (kOneWord<Keys>) {
    if (by_slot && keys.domain().n_slots == 0) return std::nullopt;
    if (route == Route::kDirect) return group_direct<Agg, Row>(keys, values, plan.chunks);
    if (route == Route::kSlotPartitions) return group_partitioned<Agg, Row>(keys, values, route);
  }
  if constexpr (requires { Keys::kGuessedRange; }) {
    // Keys on a guessed range are planned for the routes by slot alone: the others, compiled
    // for them too, cost a twelfth of the build.
    return std::nullopt;
  } else {
    if (route == Route::kPartitions || route == Route::kKeyRanges) {
      return group_partitioned<Agg, Row>(keys, values, route);
    }
    if (route == Route::kRuns) {
      return group_by_runs<Agg, Row>(keys, values, chunk_groups, plan.chunks);
    }
    return group_by_chunks<Agg, Row>(keys, values,
                                     route == Route::kChunks ? chunk_groups : kNoGroupLimit,
                                     plan.chunks);
  }
}

/// Groups the rows by `keys(row)` as `plan` says: its route, and when that gives up its
/// fallback and last resort, each run to the end. Nothing when the plan re-plans instead (its
/// keys read a guessed range); never otherwise, as fallbacks and last resorts run to the end.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_rows(
    const Keys& keys, std::span<const typename Agg::Value> values, const Plan& plan) {
  auto g = run_route<Agg, Row>(keys, values, plan.route, plan.chunk_groups, plan);
  if (g || plan.replans()) return g;
  g = run_route<Agg, Row>(keys, values, plan.fallback, kNoGroupLimit, plan);
  if (g || plan.last_resort == Route::kAuto) return g;
  return run_route<Agg, Row>(keys, values, plan.last_resort, kNoGroupLimit, plan);
}

/// Groups the rows by `keys(row)` over their full range (`keys.domain()`), by `route`, or where
/// it is kAuto by plan_route's; for tests and benchmarks. `key_order` as for plan_call.
template <agg::Aggregation Agg, class Row, class Keys>
Grouped<typename Agg::Out, Row> group_rows(const Keys& keys,
                                           std::span<const typename Agg::Value> values,
                                           Route route = Route::kAuto, bool key_order = false) {
  const std::size_t n_rows = values.size();
  if (n_rows == 0) {
    Grouped<typename Agg::Out, Row> none;
    none.resize(0, keys.words_per_key());
    return none;
  }
  const Plan plan = route == Route::kAuto
                        ? plan_route<Agg, Row>(keys, n_rows, key_order)
                        : named_route(keys, n_rows, key_order, route, with_work({}, n_rows));
  return std::move(*group_rows<Agg, Row>(keys, values, plan));
}

}  // namespace native::groupby
