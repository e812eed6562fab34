// Key tuples whose codes do not pack into one word: `FixedKey<N>`, held inline, for N of
// 1..10 key columns, and `CompositeKey` for any other count, inline up to ten words and in
// one exact heap block beyond (no call reaches it: the entry takes 1..10 columns). Word j of
// a key is key column j at the row. `TupleKeys<W>` reads them from the columns for the
// group-by core, which groups them like one-word keys; a call's tuples are 2..10 wide, one
// column being its own key or packing alone. Keys carry no order: key-tuple order is taken
// from the flat result. Runs without the GIL.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "keys/encode.hpp"

namespace native::keys {

/// The width parameter that names the general arm (0 or more than kMaxKeyColumns columns).
inline constexpr int kCompositeArm = 0;

/// Key tuple of exactly N columns, held inline and copied by value.
template <int N>
struct FixedKey {
  static_assert(N >= 1 && N <= static_cast<int>(kMaxKeyColumns));
  std::array<std::int64_t, N> words;
  friend bool operator==(const FixedKey&, const FixedKey&) = default;
};

/// Key tuple of a run-time number of columns, zero included: inline up to kMaxKeyColumns
/// words, else in one heap block of exactly its word count, which the key owns.
class CompositeKey {
 public:
  CompositeKey() = default;
  /// Room for exactly `n_words`; more than kMaxKeyColumns takes the heap block now, so
  /// appending never reallocates.
  explicit CompositeKey(std::size_t n_words) {
    if (n_words > kMaxKeyColumns) {
      NATIVE_CHECK(n_words <= kMaxWords, msg::kFaultCapacityOverflow);
      heap_.reserve(n_words);
    }
  }

  void push_back(std::int64_t w) {
    if (heap_.capacity() != 0) {
      heap_.push_back(w);
    } else {
      NATIVE_CHECK(n_inline_ < kMaxKeyColumns, msg::kFaultCapacityOverflow);
      inline_[n_inline_++] = w;
    }
  }
  std::span<const std::int64_t> words() const noexcept {
    if (heap_.capacity() != 0) return heap_;
    return {inline_.data(), n_inline_};
  }
  std::size_t size() const noexcept { return words().size(); }

  friend bool operator==(const CompositeKey& a, const CompositeKey& b) noexcept {
    // Counts first; where the words live (inline or heap) does not matter.
    const auto wa = a.words(), wb = b.words();
    return wa.size() == wb.size() &&
           (wa.empty() || std::memcmp(wa.data(), wb.data(), wa.size_bytes()) == 0);
  }

 private:
  static constexpr std::size_t kMaxWords = (std::size_t{1} << 60) - 1;
  std::size_t n_inline_ = 0;
  std::array<std::int64_t, kMaxKeyColumns> inline_{};
  Vec<std::int64_t> heap_;
};

/// The CompositeKey of `row` over all columns of `key_cols`, in column order.
inline CompositeKey extract_key(KeyCols key_cols, std::size_t row) {
  CompositeKey key(key_cols.size());
  for (const auto& col : key_cols) {
    NATIVE_CHECK(row < col.size(), msg::kFaultRowPastColumn);
    key.push_back(col[row]);
  }
  return key;
}

namespace detail {
template <int W>
struct KeyOfArm {
  using type = FixedKey<W>;
};
template <>
struct KeyOfArm<kCompositeArm> {
  using type = CompositeKey;
};
}  // namespace detail

/// The key type of arm W: FixedKey<W> for 1..10, CompositeKey for kCompositeArm.
template <int W>
using KeyOf = typename detail::KeyOfArm<W>::type;

/// The words of a key of any kind; a one-word key is its own single word.
inline std::span<const std::int64_t, 1> key_words(const std::int64_t& key) noexcept {
  return std::span<const std::int64_t, 1>(&key, 1);
}
template <int N>
std::span<const std::int64_t, N> key_words(const FixedKey<N>& key) noexcept {
  return key.words;
}
inline std::span<const std::int64_t> key_words(const CompositeKey& key) noexcept {
  return key.words();
}

/// The key tuples of arm W over `cols` (every column as long as the rows); they have no dense
/// domain. All columns must hold every row asked for: the multi-key entry checks lengths.
template <int W>
class TupleKeys {
 public:
  using Key = KeyOf<W>;

  explicit TupleKeys(KeyCols cols) : cols_(cols) {
    if constexpr (W != kCompositeArm) {
      NATIVE_CHECK(cols.size() == static_cast<std::size_t>(W), msg::kFaultKeyWidth);
      for (int j = 0; j < W; ++j) data_[j] = cols[j].data();
    }
  }

  std::size_t words_per_key() const noexcept { return cols_.size(); }
  const Domain& domain() const noexcept { return none_; }

  Key operator()(std::size_t row) const {
    if constexpr (W == kCompositeArm) {
      return extract_key(cols_, row);
    } else {
      Key key;
      for (int j = 0; j < W; ++j) key.words[j] = data_[j][row];
      return key;
    }
  }

  /// Starts loading the words of `row`, which a fold reaches a few rows later.
  void prefetch(std::size_t row) const noexcept {
    for (const auto& col : cols_) {
      // Integer arithmetic: the address is only a hint and never dereferenced here.
      __builtin_prefetch(reinterpret_cast<const void*>(
          reinterpret_cast<std::uintptr_t>(col.data()) + row * sizeof(std::int64_t)));
    }
  }

 private:
  KeyCols cols_;
  std::array<const std::int64_t*, W == kCompositeArm ? 1 : W> data_{};
  Domain none_;
};

}  // namespace native::keys
