// First-seen order without a comparison sort: first rows are distinct (each row is in one
// group), so a group's place in first-seen order is its first row's rank among all first
// rows, read off a bitmap of them; and a partition's few groups fall into buckets of rows
// about one apiece. No Python here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "common/alloc.hpp"

namespace native::sort {

/// A group's first row and its slot in a table, in the width of rows: 32-bit rows mean fewer
/// than 2^32 rows, and so fewer slots in a partition.
template <class Row>
struct RowAndSlot {
  Row row;
  Row slot;
};

/// Entries this many or fewer in one bucket are sorted by insertion.
inline constexpr std::size_t kBucketInsertionMax = 16;

/// The `n` entries `for_each(f)` passes to f, by ascending row (entries of any type with a
/// `row` of type Row); `for_each` is called three times and must pass the same entries each
/// time. Rows spread evenly, as the first rows of a partition's groups do, fall about one to
/// a bucket, so the entries go straight to their buckets and one insertion pass finishes;
/// rows crowded into one bucket cost a comparison sort of each bucket instead, never more.
template <class Row, class Entry = RowAndSlot<Row>, class ForEach>
Vec<Entry> by_row(std::size_t n, ForEach for_each) {
  Vec<Entry> out(n);
  if (n == 0) return out;
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for_each([&](const Entry& e) {
    lo = std::min<std::uint64_t>(lo, e.row);
    hi = std::max<std::uint64_t>(hi, e.row);
  });
  // Buckets of 2^shift rows, at most n of them.
  unsigned shift = 0;
  while (((hi - lo) >> shift) >= n) ++shift;
  const std::size_t n_buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  const auto bucket = [&](const Entry& e) {
    return static_cast<std::size_t>((std::uint64_t{e.row} - lo) >> shift);
  };
  // Entries before each bucket; once they are placed, before each next bucket.
  Vec<std::size_t> at(n_buckets + 1, 0);
  for_each([&](const Entry& e) { ++at[bucket(e) + 1]; });
  std::size_t most = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    most = std::max(most, at[b + 1]);
    at[b + 1] += at[b];
  }
  for_each([&](const Entry& e) { out[at[bucket(e)]++] = e; });
  const auto by_row = [](const auto& x, const auto& y) { return x.row < y.row; };
  if (most > kBucketInsertionMax) {
    std::size_t from = 0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(from),
                out.begin() + static_cast<std::ptrdiff_t>(at[b]), by_row);
      from = at[b];
    }
    return out;
  }
  // No entry stands more than a small bucket from its place: one insertion pass finishes.
  for (std::size_t i = 1; i < n; ++i) {
    const Entry e = out[i];
    std::size_t j = i;
    for (; j > 0 && e.row < out[j - 1].row; --j) out[j] = out[j - 1];
    out[j] = e;
  }
  return out;
}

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
    std::uint64_t run = 0;
    for (std::size_t w = 0; w < n_words; ++w) {
      before_[w] = run;
      run += static_cast<std::uint64_t>(std::popcount(bits_[w]));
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
