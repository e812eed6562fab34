// Partitions of one-word keys by dense slot, for the slot routes: partition p holds the slots
// [p << shift, (p + 1) << shift) of a key domain, so partitions stand in key order and each
// folds into a table of its own slots. A key outside the domain (a caller rewriting keys
// during the call) lands in the last partition; the word a record carries is read again when
// laid out and may differ by then, so each partition's fold checks every word against its own
// slots. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "keys/encode.hpp"
#include "partition/hash.hpp"

namespace native::partition {

struct SlotParts {
  static constexpr bool kInKeyOrder = true;

  std::uint64_t base;
  unsigned shift;
  std::uint64_t n_slots;  // the domain's

  static SlotParts of(const keys::Domain& domain) noexcept {
    unsigned shift = 0;
    while (((domain.n_slots - 1) >> shift) >= kParts) ++shift;
    return {static_cast<std::uint64_t>(domain.base), shift, domain.n_slots};
  }
  std::size_t slots_per_part() const noexcept { return std::size_t{1} << shift; }
  std::size_t operator()(std::int64_t k) const noexcept {
    return std::min<std::uint64_t>((static_cast<std::uint64_t>(k) - base) >> shift, kParts - 1);
  }
  /// The first word of partition `p`'s slot `lo` and how many slots from it a fold may take,
  /// up to `n`: none past the domain (a partition past it holds only rewritten keys).
  std::pair<std::uint64_t, std::uint64_t> words(std::size_t p, std::uint64_t lo,
                                                std::uint64_t n) const noexcept {
    const std::uint64_t first_slot = (std::uint64_t{p} << shift) + lo;
    return {base + first_slot, first_slot < n_slots ? std::min(n, n_slots - first_slot) : 0};
  }

  /// The leading columns of packed tuples that reach the partition bits: a column wholly
  /// below them never moves a row.
  std::size_t leading_columns(const keys::PackedKeys& packed) const noexcept {
    return packed.columns_reaching(shift);
  }
};

}  // namespace native::partition
