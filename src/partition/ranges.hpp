// Partitions of one-word keys by key range, for key-ordered output: partition p holds the keys
// between splitters p - 1 and p, so every key of partition p is below every key of partition
// p + 1, equal keys share a partition, and each partition's groups can be sorted alone and
// written straight after those of the partition before.
//
// The splitters are quantiles of a sample of the keys, so skewed keys still balance. A table
// over the sample's range, in kRangeBins equal bins, gives each bin the splitters inside it;
// most bins hold none, so a row's partition is a subtraction, a shift and one table load, and
// a binary search over the few splitters of its bin otherwise. Keys outside the sample's range
// take the end bins, whose searches reach every splitter beyond them: the partition is always
// the count of splitters at or below the key, a pure, ascending function of the key.
// Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/alloc.hpp"
#include "keys/encode.hpp"
#include "partition/hash.hpp"

namespace native::partition {

/// Bins of the table that finds a key's splitters: 4096 two-byte entries stay in the first
/// level cache beside the scatter, and few keys share a bin with a splitter.
inline constexpr int kRangeBinBits = 12;
inline constexpr std::size_t kRangeBins = std::size_t{1} << kRangeBinBits;

/// Sample keys per partition: the splitters fall within a few percent of the quantiles.
inline constexpr std::size_t kRangeSamplePerPart = 16;

class RangeParts {
 public:
  static constexpr bool kInKeyOrder = true;

  /// Splitters from a sample of `n` keys (key(row) for row < n): short stretches of consecutive
  /// rows spread evenly over the input, cheap to read, and many enough that keys sorted or
  /// clustered by row still give splitters all over their range.
  template <class KeyOfRow>
  static RangeParts of(std::size_t n, KeyOfRow key) {
    constexpr std::size_t kStretchRows = 8, kSample = kParts * kRangeSamplePerPart;
    Vec<std::int64_t> sample;
    sample.reserve(kSample);
    if (n <= kSample) {
      for (std::size_t row = 0; row < n; ++row) sample.push_back(key(row));
    } else {
      const std::size_t stretches = kSample / kStretchRows, stride = n / stretches;
      for (std::size_t r = 0; r < stretches; ++r) {
        for (std::size_t j = 0; j < kStretchRows; ++j) sample.push_back(key(r * stride + j));
      }
    }
    return RangeParts(std::move(sample));
  }

  /// Splitters from `sample`, keys as signed words (any order; it is sorted here).
  explicit RangeParts(Vec<std::int64_t> sample) {
    std::sort(sample.begin(), sample.end());
    if (sample.empty()) sample.push_back(0);
    for (std::size_t j = 0; j < kParts - 1; ++j) {
      splitters_[j] = keys::order_word(sample[(j + 1) * sample.size() / kParts]);
    }
    lo_ = keys::order_word(sample.front());
    const std::uint64_t span = keys::order_word(sample.back()) - lo_;
    shift_ = 0;
    while ((span >> shift_) >= kRangeBins) ++shift_;
    // Bin b covers [lo + (b << shift), lo + ((b + 1) << shift)); bin 0 reaches down to 0 and
    // the last bin up to the largest word.
    for (std::size_t b = 0; b < kRangeBins; ++b) {
      const unsigned __int128 from = lo_ + (static_cast<unsigned __int128>(b) << shift_);
      const unsigned __int128 to = from + (std::uint64_t{1} << shift_);
      const std::size_t first = b == 0 ? 0 : count_below(from);
      const std::size_t end = b + 1 == kRangeBins ? kParts - 1 : count_below(to);
      bins_[b] = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(end - first)};
    }
  }

  /// The partition of `key`: how many splitters are at or below it.
  std::size_t operator()(std::int64_t key) const noexcept {
    const std::uint64_t w = keys::order_word(key);
    const std::uint64_t bin =
        w < lo_ ? 0 : std::min<std::uint64_t>((w - lo_) >> shift_, kRangeBins - 1);
    // The splitters of the bin at or below w, by halving without branches: a crowded bin
    // is searched at every row, and which way each step goes cannot be predicted.
    const Bin b = bins_[bin];
    std::size_t at = b.first, len = b.count;
    while (len > 1) {
      const std::size_t half = len / 2;
      at = splitters_[at + half - 1] <= w ? at + half : at;
      len -= half;
    }
    return at + (len == 1 && splitters_[at] <= w ? 1 : 0);
  }

 private:
  struct Bin {
    std::uint8_t first;  // splitters below the bin
    std::uint8_t count;  // splitters inside it
  };

  std::size_t count_below(unsigned __int128 w) const noexcept {
    return static_cast<std::size_t>(
        std::lower_bound(splitters_.begin(), splitters_.end(), w,
                         [](std::uint64_t s, unsigned __int128 x) { return s < x; }) -
        splitters_.begin());
  }

  std::array<std::uint64_t, kParts - 1> splitters_{};
  std::array<Bin, kRangeBins> bins_{};
  std::uint64_t lo_ = 0;
  unsigned shift_ = 0;
};

}  // namespace native::partition
