// The one per-group entry of every route: an aggregation state and, for first-seen order, the
// group's smallest row. Rows reach an entry in ascending order within a chunk, so `add` leaves
// the first row `start` set; `absorb` takes a later chunk's entry for the same group (ties of
// min and max keep the receiver's value, from the earlier rows). No Python here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "agg/agg.hpp"

namespace native::groupby {

/// The row type of an entry that keeps no first row.
struct NoRow {};

template <class Row>
inline constexpr bool kKeepsRows = !std::is_same_v<Row, NoRow>;

template <agg::Aggregation Agg, class Row>
struct GroupEntry {
  using Value = typename Agg::Value;
  typename Agg::State state{};
  [[no_unique_address]] Row first_row{};

  /// A new group from its first row.
  void start(Value v, Row row) noexcept {
    state = agg::first_state<Agg>(v);
    first_row = row;
  }
  /// A later row of the group, in the same chunk.
  void add(Value v) noexcept { Agg::update(state, v); }
  /// The same group's entry from a later chunk.
  void absorb(const GroupEntry& later) noexcept {
    Agg::merge(state, later.state);
    if constexpr (kKeepsRows<Row>) first_row = std::min(first_row, later.first_row);
  }
};

/// `row` as the entry's row type (rows fit Row: first-seen kernels check the limit first).
template <class Row>
Row row_as(std::size_t row) noexcept {
  if constexpr (kKeepsRows<Row>) {
    return static_cast<Row>(row);
  } else {
    (void)row;
    return {};
  }
}

}  // namespace native::groupby
