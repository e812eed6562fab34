// The result of every multi-key group-by and its orderings (key tuple, first row): the
// groups' key tuples row-major beside one value per group. Runs without the GIL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/alloc.hpp"

namespace native::multikey {

/// `n_keys` words per group in `keys`, row-major, and one value per group; the group count is
/// values.size(). `order` is never set by a driver.
template <class Out>
struct MultiKeyResult {
  Vec<std::int64_t> keys;
  Vec<Out> values;
  std::optional<Vec<std::uint64_t>> order;
  std::uint64_t n_keys = 0;
};

// Instances exist for double and std::int64_t values.

/// Orders the groups by key tuple, ascending, words compared as signed, column 0 first;
/// leaves `order` absent. Comparison sort below sort::kRadixSortMinLen groups, else one
/// parallel radix pass per column, last column first.
template <class Out>
void sort_groupby_result(MultiKeyResult<Out>& result);

/// Orders the groups by ascending `first_rows` (one per group, all distinct); a count of
/// first rows other than the group count is a fault, even with no groups.
template <class Out>
void reorder_result_by_first_seen_u32(MultiKeyResult<Out>& result,
                                      std::span<const std::uint32_t> first_rows);
template <class Out>
void reorder_result_by_first_seen_u64(MultiKeyResult<Out>& result,
                                      std::span<const std::uint64_t> first_rows);

/// The order of groups a and b of `result` below the radix threshold: key words as signed,
/// column 0 first, then the smaller group index.
template <class Out>
bool compare_group_keys(const MultiKeyResult<Out>& result, std::uint64_t a, std::uint64_t b);

extern template void sort_groupby_result(MultiKeyResult<double>&);
extern template void sort_groupby_result(MultiKeyResult<std::int64_t>&);
extern template void reorder_result_by_first_seen_u32(MultiKeyResult<double>&,
                                                      std::span<const std::uint32_t>);
extern template void reorder_result_by_first_seen_u32(MultiKeyResult<std::int64_t>&,
                                                      std::span<const std::uint32_t>);
extern template void reorder_result_by_first_seen_u64(MultiKeyResult<double>&,
                                                      std::span<const std::uint64_t>);
extern template void reorder_result_by_first_seen_u64(MultiKeyResult<std::int64_t>&,
                                                      std::span<const std::uint64_t>);
extern template bool compare_group_keys(const MultiKeyResult<double>&, std::uint64_t,
                                        std::uint64_t);
extern template bool compare_group_keys(const MultiKeyResult<std::int64_t>&, std::uint64_t,
                                        std::uint64_t);

}  // namespace native::multikey
