// The group-by core: one driver for every key kind -- a key column, tuples packed into one
// word, and tuples too wide to pack. It picks a route per call (route.hpp; a sample of the
// column or of packed tuples may try a route by slot first, and per-chunk maps that meet more
// groups than the sample promised hand over to partitions) and leaves the groups in route
// order. Every route folds each group's rows in ascending row order, the lower chunk absorbing
// the higher, so group membership, counts, integer sums, extremes (zero signs included) and
// first rows are the same on every route and thread count; float sums may vary in the last
// bits. Runs without the GIL.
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

/// Groups the rows by `keys(row)`; `keys.domain()` is their dense range, if any. Tests name a
/// route; a dense route over keys outside the domain falls back to a hash route, and per-chunk
/// maps chosen from a sample that missed most of the groups hand over to partitions. With
/// `key_order` (the caller sorts the groups next), many one-word groups without first rows
/// take partitions by key range instead of by hash, which leave them sorted.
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
  if (route == Route::kAuto) {
    route = choose_route<Agg, Row>(keys, n_rows);
    if (route == Route::kChunks) {
      if (auto g = group_by_chunks<Agg, Row>(keys, values, kChunkMapMaxGroups)) {
        return std::move(*g);
      }
      route = many_groups_route(keys, n_rows);
    }
    if (route == Route::kPartitions && key_order) route = Route::kKeyRanges;
  }
  if constexpr (kOneWord<Keys>) {
    const bool dense = keys.domain().n_slots != 0;
    if (route == Route::kDirect && dense) {
      if (auto direct = group_direct<Agg, Row>(keys, values)) return std::move(*direct);
    }
    if (route == Route::kSlotPartitions && dense) {
      if (auto g = group_by_slot_partitions<Agg, Row>(keys, values)) return std::move(*g);
      route = key_order ? Route::kKeyRanges : Route::kPartitions;
    }
    if constexpr (!kKeepsRows<Row>) {
      if (route == Route::kKeyRanges) return group_by_key_ranges<Agg>(keys, values);
    }
  }
  if (route == Route::kKeyRanges) route = Route::kPartitions;
  if (route == Route::kPartitions) return group_by_partitions<Agg, Row>(keys, values);
  return std::move(*group_by_chunks<Agg, Row>(keys, values, kNoGroupLimit));
}

/// Groups the rows by one key column. A narrow range seen in a sample of the column is tried
/// on direct slots at once, or for many groups on slot partitions, which spares the pass that
/// reads the whole column for its range: the fold checks every key against the slots anyway,
/// and a key outside them sends the call to the column's full range and the route it chooses
/// (`key_order` as for group_rows). A sample already too wide for any route by slot spares
/// that pass too: the full range is no narrower.
template <agg::Aggregation Agg, class Row>
Grouped<typename Agg::Out, Row> group_column(std::span<const std::int64_t> col,
                                             std::span<const typename Agg::Value> values,
                                             bool key_order) {
  const auto sample = keys::sample_range(col);
  if (!sample) {
    return group_rows<Agg, Row>(keys::encode_column(col), values, Route::kAuto, key_order);
  }
  if (const auto guess = keys::widened(*sample)) {
    const keys::ColumnKeys sampled{col, keys::domain_of(*guess)};
    if (direct_fits<Agg, Row>(values.size(), sampled.domain())) {
      if (auto g = group_direct<Agg, Row>(sampled, values)) return std::move(*g);
    } else if (slot_partitions_fit(values.size(), sampled.domain().n_slots) &&
               many_groups_sampled(sampled, values.size())) {
      if (auto g = group_by_slot_partitions<Agg, Row>(sampled, values)) return std::move(*g);
    }
  }
  const keys::ColumnKeys column = slot_routes_may_take<Agg, Row>(values.size(), sample->span)
                                      ? keys::encode_column(col)
                                      : keys::ColumnKeys{col, keys::Domain{}};
  return group_rows<Agg, Row>(column, values, Route::kAuto, key_order);
}

/// The same for tuples packed on column ranges guessed from a sample, which spares a pass over
/// every key column for its range: their groups and the packing that decodes them, or nothing
/// when a row falls outside the guess or the guess takes neither direct slots nor slot
/// partitions. Direct slots take a guess with a margin; slot partitions one as wide in bits as
/// the sample (`fitted`), so that they take the route and table sizes the full ranges would
/// give whenever the guess holds. The fold checks every row against the guess.
template <agg::Aggregation Agg, class Row>
std::optional<std::pair<keys::PackedKeys, Grouped<typename Agg::Out, Row>>> group_sampled_tuples(
    keys::KeyCols key_cols, std::span<const typename Agg::Value> values) {
  const std::size_t n_rows = values.size();
  if (auto packed = keys::pack_sampled_key_columns(key_cols);
      packed && direct_fits<Agg, Row>(n_rows, packed->domain())) {
    if (auto g = group_direct<Agg, Row>(keys::CheckedPackedKeys{*packed}, values)) {
      return std::pair(std::move(*packed), std::move(*g));
    }
    return std::nullopt;
  }
  auto packed = keys::pack_fitted_key_columns(key_cols);
  if (!packed || direct_fits<Agg, Row>(n_rows, packed->domain()) ||
      !slot_partitions_fit(n_rows, packed->domain().n_slots) ||
      !many_groups_sampled(*packed, n_rows)) {
    return std::nullopt;
  }
  if (auto g = group_by_slot_partitions<Agg, Row>(keys::CheckedPackedKeys{*packed}, values)) {
    return std::pair(std::move(*packed), std::move(*g));
  }
  return std::nullopt;
}

}  // namespace native::groupby
