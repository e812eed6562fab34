// Key tuples too wide to pack into one word go through the group-by core as they stand:
// FixedKey<W> for 1..10 columns, CompositeKey for any other count. The arm is picked once
// per call. Runs without the GIL.
#pragma once

#include <cstdint>
#include <span>

#include "agg/agg.hpp"
#include "dispatch/aggs.hpp"
#include "dispatch/width.hpp"
#include "groupby/groupby.hpp"
#include "keys/tuple.hpp"

namespace native::multikey::detail {

/// Calls f.template operator()<W>() with the arm for `n_keys` columns: W = n_keys for 1..10,
/// keys::kCompositeArm for any other count.
template <class F>
decltype(auto) with_key_arm(std::size_t n_keys, F&& f) {
  constexpr int kMaxWidth = static_cast<int>(keys::kMaxKeyColumns);
  if (n_keys >= 1 && n_keys <= keys::kMaxKeyColumns) {
    return with_width<1, kMaxWidth>(static_cast<int>(n_keys), f);
  }
  return f.template operator()<keys::kCompositeArm>();
}

/// The tuples of `key_cols` (each as long as `values`) grouped by the core; tests name a
/// route. Row is groupby::NoRow, or the type of the first rows to keep.
template <agg::Aggregation Agg, class Row>
groupby::Grouped<typename Agg::Out, Row> group_tuples(
    keys::KeyCols key_cols, std::span<const typename Agg::Value> values,
    groupby::Route route = groupby::Route::kAuto) {
  return with_key_arm(key_cols.size(), [&]<int W>() {
    return groupby::group_rows<Agg, Row>(keys::TupleKeys<W>(key_cols), values, route);
  });
}

}  // namespace native::multikey::detail

// The tuple routes of every aggregation, value type and row type are compiled once, in the
// instances_<agg>_<order>.cpp files, for the drivers and for the tests.
#define NATIVE_TUPLES_INSTANCE(Ext, Agg, V, Row)                        \
  Ext template groupby::Grouped<Agg<V>::Out, Row> group_tuples<Agg<V>, Row>( \
      keys::KeyCols, std::span<const V>, groupby::Route);
#define NATIVE_TUPLES_INSTANCES(Ext, Agg, Row)  \
  NATIVE_TUPLES_INSTANCE(Ext, Agg, double, Row) \
  NATIVE_TUPLES_INSTANCE(Ext, Agg, std::int64_t, Row)

namespace native::multikey::detail {
#define NATIVE_EXTERN_TUPLES(word, Agg)                     \
  NATIVE_TUPLES_INSTANCES(extern, agg::Agg, groupby::NoRow) \
  NATIVE_TUPLES_INSTANCES(extern, agg::Agg, std::uint32_t)  \
  NATIVE_TUPLES_INSTANCES(extern, agg::Agg, std::uint64_t)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_TUPLES)
#undef NATIVE_EXTERN_TUPLES
}  // namespace native::multikey::detail
