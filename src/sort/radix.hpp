// Radix-sort permutations: stable LSD counting sorts by 8-bit digits that return positions in
// ascending key order and never move the caller's keys. Equal keys keep their input order, so
// a result depends only on the keys (never on the thread count). All three count and scatter
// per chunk on the pool. Runs without the GIL.
#pragma once

#include <cstdint>
#include <span>

#include "common/alloc.hpp"

namespace native::sort {

/// Below this many groups, key order comes from a comparison sort.
inline constexpr std::size_t kRadixSortMinLen = 2048;

using Perm = Vec<std::uint64_t>;

Perm radix_sort_perm_by_u32(std::span<const std::uint32_t> keys);
Perm radix_sort_perm_by_u64(std::span<const std::uint64_t> keys);
/// `indices` reordered by the keys they name, in signed order; every entry must be
/// < keys.size(). Taken by value: they are freed once their sort no longer reads them.
Perm radix_sort_perm_by_i64_for_indices(std::span<const std::int64_t> keys, Perm indices);

}  // namespace native::sort
