// Key tuples whose codes do not pack into one word: `FixedKey<N>`, held inline, for N of
// 1..10 key columns (the entry takes no more). Word j of a key is key column j at the row.
// `TupleKeys<W>` reads them from the columns for the group-by core, which groups them like
// one-word keys; a call's tuples are 2..10 wide, one column being its own key or packing
// alone. Keys carry no order: key-tuple order is taken from the flat result. Runs without the
// GIL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/fault.hpp"
#include "common/messages.hpp"
#include "keys/encode.hpp"

namespace native::keys {

/// Key tuple of exactly N columns, held inline and copied by value.
template <int N>
struct FixedKey {
  static_assert(N >= 1 && N <= static_cast<int>(kMaxKeyColumns));
  std::array<std::int64_t, N> words;
  friend bool operator==(const FixedKey&, const FixedKey&) = default;
};

/// The words of a key of any kind; a one-word key is its own single word.
inline std::span<const std::int64_t, 1> key_words(const std::int64_t& key) noexcept {
  return std::span<const std::int64_t, 1>(&key, 1);
}
template <int N>
std::span<const std::int64_t, N> key_words(const FixedKey<N>& key) noexcept {
  return key.words;
}

/// The key tuples of W columns over `cols` (every column as long as the rows); they have no
/// dense domain. All columns must hold every row asked for: the multi-key entry checks lengths.
template <int W>
class TupleKeys {
 public:
  using Key = FixedKey<W>;

  explicit TupleKeys(KeyCols cols) : cols_(cols) {
    NATIVE_CHECK(cols.size() == static_cast<std::size_t>(W), msg::kFaultKeyWidth);
    for (int j = 0; j < W; ++j) data_[j] = cols[j].data();
  }

  std::size_t words_per_key() const noexcept { return cols_.size(); }
  const Domain& domain() const noexcept { return none_; }

  Key operator()(std::size_t row) const {
    Key key;
    for (int j = 0; j < W; ++j) key.words[j] = data_[j][row];
    return key;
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
  std::array<const std::int64_t*, W> data_{};
  Domain none_;
};

}  // namespace native::keys
