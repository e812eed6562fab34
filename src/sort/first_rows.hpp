// First-seen order without a comparison sort: first rows are distinct (each row is in one
// group), so a group's place in first-seen order is its first row's rank among all first
// rows, read off a bitmap of them. No Python here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "common/alloc.hpp"

namespace native::sort {

/// Bitmap words per group up to which first-seen order comes from ranks in a bitmap of the
/// first rows rather than from a sort: past it the first rows are too sparse to pay for it.
inline constexpr std::size_t kBitmapWordsPerGroup = 8;

/// The rank of each first row among all of them.
class FirstRowRanks {
 public:
  /// False when the first rows are too sparse for a bitmap or two of them are equal.
  template <class Idx>
  bool build(std::span<const Idx> first_rows) {
    const std::uint64_t max_row = *std::max_element(first_rows.begin(), first_rows.end());
    const std::size_t n_words = static_cast<std::size_t>(max_row / 64) + 1;
    if (n_words / kBitmapWordsPerGroup > first_rows.size()) return false;
    bits_.assign(n_words, 0);
    for (const Idx row : first_rows) {
      const std::uint64_t bit = std::uint64_t{1} << (row % 64);
      if ((bits_[row / 64] & bit) != 0) return false;
      bits_[row / 64] |= bit;
    }
    before_.resize(n_words);
    std::uint64_t acc = 0;
    for (std::size_t w = 0; w < n_words; ++w) {
      before_[w] = acc;
      acc += static_cast<std::uint64_t>(std::popcount(bits_[w]));
    }
    return true;
  }
  std::uint64_t rank(std::uint64_t row) const noexcept {
    const std::uint64_t below = bits_[row / 64] & ((std::uint64_t{1} << (row % 64)) - 1);
    return before_[row / 64] + static_cast<std::uint64_t>(std::popcount(below));
  }

 private:
  Vec<std::uint64_t> bits_;
  Vec<std::uint64_t> before_;  // set bits in the words before each word
};

}  // namespace native::sort
