// Multi-key group-by over 1..10 key columns (any count in the general arm): the unordered
// driver `radix_groupby_dispatch`, its key-sorted twin and the first-seen drivers
// `radix_groupby_dispatch_firstseen_u32/_u64`, one instance each per aggregation and value
// type. One call: check the columns, encode the keys (tuples packed into one word when their
// spans fit, else the tuples as they stand), group with the core, order, decode. Unordered
// groups come out in an order that varies from call to call; first-seen groups in order of
// their first row, the same on every call. Float sums and means may vary in their last bits
// from call to call; everything else is exact. Runs without the GIL.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "agg/agg.hpp"
#include "common/format.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
#include "dispatch/aggs.hpp"
#include "groupby/groupby.hpp"
#include "keys/encode.hpp"
#include "multikey/packed.hpp"
#include "multikey/result.hpp"
#include "multikey/tuples.hpp"

namespace native::multikey {

using keys::KeyCols;

namespace detail {

/// Where a driver leaves its groups.
enum class Order { kUnordered, kByKey, kFirstSeen };

/// The groups of the tuple routes as a result; their first rows stay behind.
template <class Out, class Row>
MultiKeyResult<Out> as_result(groupby::Grouped<Out, Row>& grouped) {
  MultiKeyResult<Out> result;
  result.n_keys = grouped.words_per_key;
  result.keys = std::move(grouped.groups.keys);
  result.values = std::move(grouped.groups.values);
  return result;
}

/// The tuple routes as the tuples stand, in order O; tests name a route.
template <agg::Aggregation Agg, class Row, Order O>
MultiKeyResult<typename Agg::Out> groupby_tuples(KeyCols key_cols,
                                                 std::span<const typename Agg::Value> values,
                                                 groupby::Route route = groupby::Route::kAuto) {
  auto grouped = group_tuples<Agg, Row>(key_cols, values, route);
  auto result = as_result(grouped);
  if constexpr (O == Order::kByKey) sort_groupby_result(result);
  if constexpr (O == Order::kFirstSeen) {
    if constexpr (std::is_same_v<Row, std::uint32_t>) {
      reorder_result_by_first_seen_u32(result, std::span<const Row>(grouped.first_rows));
    } else {
      reorder_result_by_first_seen_u64(result, std::span<const Row>(grouped.first_rows));
    }
  }
  return result;
}

/// The one multi-key driver. Refusals, in order: a key column of another length than
/// `values`, then more rows than 32-bit first rows can name. Row is groupby::NoRow unless
/// first-seen.
template <agg::Aggregation Agg, class Row, Order O>
Result<MultiKeyResult<typename Agg::Out>> groupby_multi(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  using Out = typename Agg::Out;
  const std::size_t n_rows = values.size();
  for (std::size_t j = 0; j < key_cols.size(); ++j) {
    if (key_cols[j].size() != n_rows) {
      return KernelError{format(msg::kKeyColumnLength, j, key_cols[j].size(), n_rows)};
    }
  }
  if constexpr (std::is_same_v<Row, std::uint32_t>) {
    if (n_rows > std::numeric_limits<std::uint32_t>::max()) return KernelError{msg::kIdx32Limit};
  }
  if (n_rows == 0) {
    MultiKeyResult<Out> empty;
    empty.n_keys = key_cols.size();
    return empty;
  }
  if (auto packed = pack_key_columns(key_cols)) {
    auto grouped = groupby::group_rows<Agg, Row>(*packed, values);
    if constexpr (O == Order::kByKey) groupby::order_by_key(grouped);
    if constexpr (O == Order::kFirstSeen) groupby::order_by_first_row(grouped);
    return decode_groups(*packed, std::move(grouped.groups));
  }
  return groupby_tuples<Agg, Row, O>(key_cols, values);
}

}  // namespace detail

/// Groups the rows of `key_cols` (each as long as `values`) and aggregates `values` per group.
/// The only refusal is a key column of another length than `values`; zero rows give an empty
/// result with n_keys = key_cols.size().
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  return detail::groupby_multi<Agg, groupby::NoRow, detail::Order::kUnordered>(key_cols, values);
}

/// As radix_groupby_dispatch, with the groups in ascending key-tuple order.
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch_sorted(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  return detail::groupby_multi<Agg, groupby::NoRow, detail::Order::kByKey>(key_cols, values);
}

/// As radix_groupby_dispatch, with the groups in ascending order of their first row (the
/// smallest row index of their key tuple), kept as 32-bit indices: refuses more than
/// 2^32 - 1 rows (msg::kIdx32Limit) before any work, after the column-length check.
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch_firstseen_u32(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  return detail::groupby_multi<Agg, std::uint32_t, detail::Order::kFirstSeen>(key_cols, values);
}

/// As radix_groupby_dispatch_firstseen_u32 with 64-bit first rows and no row limit.
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch_firstseen_u64(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  return detail::groupby_multi<Agg, std::uint64_t, detail::Order::kFirstSeen>(key_cols, values);
}

}  // namespace native::multikey

// Explicit instances live in instances_<agg>.cpp, one file per aggregation.
#define NATIVE_MULTIKEY_INSTANCES_FOR(Ext, Policy, V)                                     \
  Ext template Result<MultiKeyResult<Policy<V>::Out>> radix_groupby_dispatch<Policy<V>>(     \
      KeyCols, std::span<const V>);                                                          \
  Ext template Result<MultiKeyResult<Policy<V>::Out>>                                        \
  radix_groupby_dispatch_sorted<Policy<V>>(KeyCols, std::span<const V>);                     \
  Ext template Result<MultiKeyResult<Policy<V>::Out>>                                        \
  radix_groupby_dispatch_firstseen_u32<Policy<V>>(KeyCols, std::span<const V>);              \
  Ext template Result<MultiKeyResult<Policy<V>::Out>>                                        \
  radix_groupby_dispatch_firstseen_u64<Policy<V>>(KeyCols, std::span<const V>);

#define NATIVE_MULTIKEY_INSTANCES(Ext, Policy)                  \
  NATIVE_MULTIKEY_INSTANCES_FOR(Ext, agg::Policy, double)       \
  NATIVE_MULTIKEY_INSTANCES_FOR(Ext, agg::Policy, std::int64_t)

namespace native::multikey {
#define NATIVE_EXTERN_MULTIKEY(word, Policy) NATIVE_MULTIKEY_INSTANCES(extern, Policy)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_MULTIKEY)
#undef NATIVE_EXTERN_MULTIKEY
}  // namespace native::multikey
