// The single-key kernels: encode the key column (its range), group with the core, order.
// Groups of the unordered kernel come out in route order (key order on the direct route, map
// order otherwise), which varies from call to call. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "agg/agg.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
#include "groupby/groupby.hpp"
#include "keys/encode.hpp"

namespace native::groupby {

/// The key column of a call with its dense range.
inline keys::ColumnKeys encode_column(std::span<const std::int64_t> keys) {
  return {keys, keys::domain_of(keys::column_range(keys))};
}

/// Unordered group-by of one key column (rows past the shorter input are ignored).
template <agg::Aggregation Agg>
SingleKeyResult<typename Agg::Out> parallel_groupby(std::span<const std::int64_t> keys,
                                                    std::span<const typename Agg::Value> values) {
  const std::size_t n = std::min(keys.size(), values.size());
  const auto k = encode_column(keys.first(n));
  return group_rows<Agg, NoRow>(k, values.first(n)).groups;
}

/// Group-by of one key column in ascending key order.
template <agg::Aggregation Agg>
SingleKeyResult<typename Agg::Out> parallel_groupby_sorted(
    std::span<const std::int64_t> keys, std::span<const typename Agg::Value> values) {
  const std::size_t n = std::min(keys.size(), values.size());
  const auto k = encode_column(keys.first(n));
  auto grouped = group_rows<Agg, NoRow>(k, values.first(n));
  order_by_key(grouped);
  return std::move(grouped.groups);
}

/// Group-by of one key column in order of first appearance; Idx is uint32_t or uint64_t.
template <agg::Aggregation Agg, class Idx>
Result<SingleKeyResult<typename Agg::Out>> parallel_groupby_firstseen(
    std::span<const std::int64_t> keys, std::span<const typename Agg::Value> values) {
  const std::size_t n_rows = keys.size();
  if (values.size() != n_rows) return KernelError{msg::kKernelLengthMismatch};
  if constexpr (sizeof(Idx) == 4) {
    if ((static_cast<std::uint64_t>(n_rows) >> 32) != 0) return KernelError{msg::kIdx32Limit};
  }
  const auto k = encode_column(keys);
  auto grouped = group_rows<Agg, Idx>(k, values);
  order_by_first_row(grouped);
  return std::move(grouped.groups);
}

}  // namespace native::groupby
