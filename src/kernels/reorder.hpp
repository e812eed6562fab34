// Putting a single-key result in a fixed order, in place: ascending key order (comparison sort
// below kRadixSortMinLen groups, parallel radix sort from there on) or ascending first row.
// A reorder gathers both vectors through a permutation into new vectors of exact size.
// Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "sort/radix.hpp"

namespace native::kernels {

/// Group keys and aggregated values, entry g of each describing group g.
template <class Out>
struct SingleKeyResult {
  Vec<std::int64_t> keys;
  Vec<Out> values;
};

/// Replaces both vectors by their entries in `perm` order.
template <class Out>
void apply_permutation(SingleKeyResult<Out>& r, std::span<const std::uint64_t> perm) {
  const std::size_t n = r.keys.size();
  NATIVE_CHECK(r.values.size() == n && perm.size() == n, "reorder: lengths disagree");
  Vec<std::int64_t> keys;
  Vec<Out> values;
  keys.reserve(n);
  values.reserve(n);
  for (std::uint64_t p : perm) {
    NATIVE_CHECK(p < n, "reorder: position out of range");
    keys.push_back(r.keys[p]);
    values.push_back(r.values[p]);
  }
  r.keys = std::move(keys);
  r.values = std::move(values);
}

template <class Out>
void reorder_single_result_by_key(SingleKeyResult<Out>& r) {
  if (r.values.empty()) return;
  const std::size_t n = r.keys.size();
  sort::Perm perm;
  if (n >= sort::kRadixSortMinLen) {
    perm = sort::radix_sort_perm_by_i64_par(r.keys);
  } else {
    perm.resize(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    const auto& keys = r.keys;
    std::sort(perm.begin(), perm.end(), [&](std::uint64_t a, std::uint64_t b) {
      return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    });
  }
  apply_permutation(r, perm);
}

/// Ascending order of `first_rows` (parallel to the groups); `first_rows` is only read.
template <class Idx, class Out>
void reorder_single_result_by_first_seen(SingleKeyResult<Out>& r,
                                         std::span<const Idx> first_rows) {
  if (r.values.empty()) return;
  NATIVE_CHECK(first_rows.size() == r.keys.size(), "reorder: first rows do not match groups");
  sort::Perm perm;
  if constexpr (sizeof(Idx) == 4) {
    perm = sort::radix_sort_perm_by_u32(first_rows);
  } else {
    perm = sort::radix_sort_perm_by_u64(first_rows);
  }
  apply_permutation(r, perm);
}

}  // namespace native::kernels
