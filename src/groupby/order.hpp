// The order step of every group-by, for every key width: ascending key order or ascending first
// row. Each builds a permutation of the groups, or each group's new place, and moves the key
// columns and values once; many one-word keys are sorted as records of key and value instead.
// Runs without the GIL.
#pragma once

#include <cstdint>

#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"

namespace native::groupby {

/// Ascending key order; nothing to do when the groups already stand so. Below
/// sort::kRadixSortMinLen groups a comparison sort, else a radix sort of one-word keys with
/// their values, or one stable radix pass per key column, last column first.
template <class Out, class Row>
void order_by_key(Grouped<Out, Row>& g);

/// Ascending first row (first rows are distinct, so this is first-appearance order); the
/// first rows go, as they no longer line up with the groups. Nothing moves where the route
/// left the groups so (`row_ordered`, with no first rows: direct slots, and partitions over
/// one-word keys). From sort::kRadixSortMinLen groups whose first rows are dense enough for a
/// bitmap, each group moves straight to its first row's rank; else they are sorted by it.
template <class Out, class Row>
void order_by_first_row(Grouped<Out, Row>& g);

// Compiled once, in order.cpp, for both value types.
#define NATIVE_ORDER_INSTANCES(Ext, Out)                                                   \
  Ext template void order_by_key(Grouped<Out, NoRow>&);                                    \
  Ext template void order_by_first_row(Grouped<Out, std::uint32_t>&);                      \
  Ext template void order_by_first_row(Grouped<Out, std::uint64_t>&);
NATIVE_ORDER_INSTANCES(extern, double)
NATIVE_ORDER_INSTANCES(extern, std::int64_t)

}  // namespace native::groupby
