// Multi-key group-by over 1..10 key columns (any count in the general arm): the unordered
// driver `radix_groupby_dispatch`, its key-sorted twin and the first-seen drivers
// `radix_groupby_dispatch_firstseen_u32/_u64`, one instance each per aggregation and value
// type. Tuples whose spans fit one word take the packed route through the single-key core;
// the others take the tuple routes, with the fixed-width arms FixedKey<1..10> and the
// CompositeKey arm. Unordered groups come out in an order that varies from call to call;
// first-seen groups in order of their first row, the same on every call. Float sums and
// means may vary in their last bits from call to call; everything else is exact.
// Runs without the GIL.
#pragma once

#include <cstdint>
#include <span>

#include "agg/agg.hpp"
#include "common/result.hpp"
#include "dispatch/aggs.hpp"
#include "multikey/detail/chunked.hpp"
#include "multikey/detail/driver.hpp"
#include "multikey/detail/partition_step.hpp"
#include "multikey/packed.hpp"
#include "partition/partition.hpp"

namespace native::multikey {

using partition::KeyCols;
using partition::MultiKeyResult;

/// Groups the rows of `key_cols` (each as long as `values`) and aggregates `values` per group.
/// The only refusal is a key column of another length than `values`; zero rows give an empty
/// result with n_keys = key_cols.size().
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  if (auto packed = detail::pack_key_columns(key_cols, values.size())) {
    return detail::groupby_packed<Agg, groupby::NoRow, detail::PackedOrder::kUnordered>(
        *packed, values);
  }
  if (auto few = detail::try_groupby_by_chunks<Agg, void>(key_cols, values)) {
    return std::move(*few);
  }
  return detail::groupby_by_partitions<detail::Unordered<Agg>>(key_cols, values);
}

/// As radix_groupby_dispatch, with the groups in ascending key-tuple order.
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch_sorted(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  if (auto packed = detail::pack_key_columns(key_cols, values.size())) {
    return detail::groupby_packed<Agg, groupby::NoRow, detail::PackedOrder::kByKey>(*packed,
                                                                                   values);
  }
  auto result = radix_groupby_dispatch<Agg>(key_cols, values);
  if (result.ok()) partition::sort_groupby_result(result.value());
  return result;
}

namespace detail {
/// First-seen order with Idx first rows: packed tuples through the core, else the tuple
/// routes. Past the row limit of Idx the partitioned driver reports the refusal.
template <agg::Aggregation Agg, class Idx>
Result<MultiKeyResult<typename Agg::Out>> groupby_first_seen(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  const bool admitted = !FirstSeen<Agg, Idx>::check_row_count(values.size());
  if (auto packed = admitted ? pack_key_columns(key_cols, values.size()) : std::nullopt) {
    return groupby_packed<Agg, Idx, PackedOrder::kFirstSeen>(*packed, values);
  }
  if (auto few = try_groupby_by_chunks<Agg, Idx>(key_cols, values)) return std::move(*few);
  return groupby_by_partitions<FirstSeen<Agg, Idx>>(key_cols, values);
}
}  // namespace detail

/// As radix_groupby_dispatch, with the groups in ascending order of their first row (the
/// smallest row index of their key tuple), kept as 32-bit indices: refuses more than
/// 2^32 - 1 rows (msg::kIdx32Limit) before any work, after the column-length check.
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch_firstseen_u32(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  return detail::groupby_first_seen<Agg, std::uint32_t>(key_cols, values);
}

/// As radix_groupby_dispatch_firstseen_u32 with 64-bit first rows and no row limit.
template <agg::Aggregation Agg>
Result<MultiKeyResult<typename Agg::Out>> radix_groupby_dispatch_firstseen_u64(
    KeyCols key_cols, std::span<const typename Agg::Value> values) {
  return detail::groupby_first_seen<Agg, std::uint64_t>(key_cols, values);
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
