// The group-by core: one driver for every key kind -- a key column, tuples packed into one
// word, and tuples too wide to pack. It picks a route per call (route.hpp) and leaves the
// groups in route order. Every route folds each group's rows in ascending row order, the lower
// chunk absorbing the higher, so group membership, counts, integer sums, extremes (zero signs
// included) and first rows are the same on every route and thread count; float sums may vary
// in the last bits. Runs without the GIL.
//
// Words used in src/groupby/, src/partition/ and src/sort/, each in one sense:
//   chunk      a stretch of consecutive rows that one task folds into a table of its own
//              (per-chunk maps, direct slots); chunks merge in row order.
//   run        consecutive rows that hold the same key.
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

/// Runs `route` over `keys`; nothing when it gives up: a route by slot meeting a key outside
/// its domain (or keys with none), per-chunk maps outgrowing `chunk_groups`. Routes by slot
/// over tuples run as per-chunk maps.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> run_route(
    const Keys& keys, std::span<const typename Agg::Value> values, Route route,
    std::size_t chunk_groups) {
  const bool by_slot = route == Route::kDirect || route == Route::kSlotPartitions;
  if constexpr (kOneWord<Keys>) {
    if (by_slot && keys.domain().n_slots == 0) return std::nullopt;
    if (route == Route::kDirect) return group_direct<Agg, Row>(keys, values);
    if (route == Route::kSlotPartitions) return group_partitioned<Agg, Row>(keys, values, route);
  }
  if (route == Route::kPartitions || route == Route::kKeyRanges) {
    return group_partitioned<Agg, Row>(keys, values, route);
  }
  if (route == Route::kRuns) return group_by_runs<Agg, Row>(keys, values, chunk_groups);
  return group_by_chunks<Agg, Row>(keys, values,
                                   route == Route::kChunks ? chunk_groups : kNoGroupLimit);
}

/// Groups the rows by `keys(row)`; `keys.domain()` is their dense range, if any. `route` is
/// named by a caller that fell back already or by a test (named per-chunk maps take every
/// group), else route.hpp chooses it. A route that gives up falls back once, to
/// fallback_route's, which runs to the end. With `key_order` (the caller sorts the groups
/// next), many one-word groups without first rows take key ranges, which leave them sorted.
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
  const Plan plan = route == Route::kAuto ? plan_route<Agg, Row>(keys, n_rows, key_order)
                                          : Plan{route};
  route = plan.route;
  if (auto g = run_route<Agg, Row>(keys, values, route, plan.chunk_groups)) return std::move(*g);
  const Route fallback = fallback_route(keys, n_rows, route, key_order);
  if (auto g = run_route<Agg, Row>(keys, values, fallback, kNoGroupLimit)) return std::move(*g);
  // Only slot partitions over the keys' full range get here, on a key a caller changed
  // during the call; hash partitions never give up.
  return std::move(*group_partitioned<Agg, Row>(keys, values, Route::kPartitions));
}

/// Groups the rows by one key column; `sample` is its sample_range. A range guessed from the
/// sample is tried by slot first (guessed_route), sparing the pass over the column for its
/// range: the fold checks every key against the slots anyway, and a key outside them falls
/// back once, to the route chosen on the full range. A sample too wide for any route by slot
/// spares that pass too: the full range is no narrower. `key_order` as for group_rows.
template <agg::Aggregation Agg, class Row>
Grouped<typename Agg::Out, Row> group_column(std::span<const std::int64_t> col,
                                             const std::optional<keys::ColumnRange>& sample,
                                             std::span<const typename Agg::Value> values,
                                             bool key_order) {
  const std::size_t n_rows = values.size();
  if (!sample) {
    return group_rows<Agg, Row>(keys::encode_column(col), values, Route::kAuto, key_order);
  }
  bool guessed = false;
  if (const auto guess = keys::widened(*sample)) {
    const keys::ColumnKeys on_guess{col, keys::domain_of(*guess)};
    if (const Route route = guessed_route<Agg, Row>(on_guess, n_rows); route != Route::kAuto) {
      if (auto g = run_route<Agg, Row>(on_guess, values, route, kNoGroupLimit)) {
        return std::move(*g);
      }
      guessed = true;
    }
  }
  const keys::ColumnKeys column = slot_routes_may_take<Agg, Row>(n_rows, sample->span)
                                      ? keys::encode_column(col)
                                      : keys::ColumnKeys{col, keys::Domain{}};
  // Fallen back from the guess, the route is named, so that it runs to the end.
  const Route route =
      guessed ? plan_route<Agg, Row>(column, n_rows, key_order).route : Route::kAuto;
  return group_rows<Agg, Row>(column, values, route, key_order);
}

/// The same for tuples packed on column ranges guessed from a sample: the groups and the
/// packing that decodes them, or nothing when the guess takes neither direct slots nor slot
/// partitions. Direct slots take a guess with a margin; slot partitions one as wide in bits as
/// the sample (`fitted`), so that they get the route and table sizes the full ranges would
/// whenever the guess holds. A row outside the guess falls back once, to the full ranges packed
/// and the route chosen there, or to nothing where they do not pack.
template <agg::Aggregation Agg, class Row>
std::optional<std::pair<keys::PackedKeys, Grouped<typename Agg::Out, Row>>> group_sampled_tuples(
    keys::KeyCols key_cols, std::span<const typename Agg::Value> values, bool key_order) {
  const std::size_t n_rows = values.size();
  const auto on_guess = [&](keys::PackedKeys packed, Route route)
      -> std::optional<std::pair<keys::PackedKeys, Grouped<typename Agg::Out, Row>>> {
    // The routes by slot alone: run_route would compile every route for these keys too.
    const keys::CheckedPackedKeys checked{packed};
    auto on_slots = route == Route::kDirect
                 ? group_direct<Agg, Row>(checked, values)
                 : PartitionedGroupBy<Agg, Row, keys::CheckedPackedKeys, SlotParts>(
                       checked, values, SlotParts::of(checked.domain()))
                       .run();
    if (on_slots) return std::pair(std::move(packed), std::move(*on_slots));
    auto full = keys::pack_key_columns(key_cols);
    if (!full) return std::nullopt;
    const Route planned = plan_route<Agg, Row>(*full, n_rows, key_order).route;
    auto g = group_rows<Agg, Row>(*full, values, planned, key_order);
    return std::pair(std::move(*full), std::move(g));
  };
  if (auto packed = keys::pack_sampled_key_columns(key_cols);
      packed && direct_fits<Agg, Row>(n_rows, packed->domain())) {
    return on_guess(std::move(*packed), Route::kDirect);
  }
  auto packed = keys::pack_fitted_key_columns(key_cols);
  if (!packed || direct_fits<Agg, Row>(n_rows, packed->domain()) ||
      guessed_route<Agg, Row>(*packed, n_rows) != Route::kSlotPartitions) {
    return std::nullopt;
  }
  return on_guess(std::move(*packed), Route::kSlotPartitions);
}

}  // namespace native::groupby
