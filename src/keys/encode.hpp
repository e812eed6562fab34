// Key encoding, the first step of every group-by, and decoding, its mirror after the order
// step: each key column's smallest value, span and common stride, found in one parallel pass,
// and from them the group key of a row as one int64 word; at the end, packed words back into
// key columns.
//
// One column groups on the key itself. Several columns whose codes fit in 64 bits together
// are packed into one unsigned word, column 0 in the high bits, each column as its code: its
// offset from its minimum divided by the column's stride (1 unless every offset shares a
// larger one, as timestamps of whole days or amounts in whole hundreds do). Strides are
// positive, so unsigned order of the word is the signed lexicographic order of the tuple. The
// word is stored with its top bit flipped, so signed order of the stored int64 is that order
// too and the single-key machinery (hashing, key-order sorts) takes it unchanged. A column
// with a stride may go the same way alone, as a tuple of one. Words are computed as rows are
// read; no packed column is ever written. A row read outside its packing's ranges (guessed
// ones, or ones a caller's rewrite of the keys during the call has left) never decodes to a
// tuple no row held: a tuple of one keeps its whole code, which decodes back to its key, and
// wider tuples read as one word that the decode refuses. Spans are unsigned: a column covering
// INT64_MIN..INT64_MAX spans 2^64 - 1 and never packs with another. Runs without the GIL.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/alloc.hpp"

namespace native::keys {

/// The key columns of a call, each an int64 slice with its own length.
using KeyCols = std::span<const std::span<const std::int64_t>>;

inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

/// The key as an unsigned word in the same order (its sign bit flipped), and back.
constexpr std::uint64_t order_word(std::int64_t key) noexcept {
  return static_cast<std::uint64_t>(key) ^ kSignBit;
}
constexpr std::int64_t key_of_order_word(std::uint64_t word) noexcept {
  return static_cast<std::int64_t>(word ^ kSignBit);
}

/// A column's smallest value, max - min as an unsigned number, and a stride that divides every
/// key's offset from the smallest: the codes of a packing are the offsets in strides. The
/// stride is 1 unless a larger one is usable, which `usable_stride` tells. An empty column
/// spans 0.
struct ColumnRange {
  std::int64_t min = 0;
  std::uint64_t span = 0;
  std::uint64_t stride = 1;

  /// The largest code: max - min in strides.
  std::uint64_t last_code() const noexcept { return span / stride; }
};

/// Bits that hold every code up to `last_code`: 0 for a column of one value.
inline unsigned span_bits(std::uint64_t last_code) noexcept {
  return static_cast<unsigned>(std::bit_width(last_code));
}

/// The largest number `bits` bits hold.
inline std::uint64_t low_mask(unsigned bits) noexcept {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

/// An offset's code in a fixed stride without a division: with stride = 2^twos * odd,
/// code = rotr(offset * odd^-1 mod 2^64, twos). It is offset / stride for the stride's
/// multiples and above (2^64 - 1) / stride for every other offset (Hacker's Delight, 2nd ed.,
/// 10-17), so a check that codes stay in a range no wider than that checks the stride too.
/// Both steps are bijections of the 64-bit words, so every code has one offset.
class StrideCode {
 public:
  /// Stride 1: the code is the offset.
  StrideCode() = default;
  /// For `stride` >= 1.
  explicit StrideCode(std::uint64_t stride) noexcept;

  std::uint64_t operator()(std::uint64_t offset) const noexcept {
    return std::rotr(offset * inverse_, twos_);
  }

  /// The offset whose code is `code`, for this code's `stride`: code * stride for the codes
  /// of multiples.
  std::uint64_t offset(std::uint64_t code, std::uint64_t stride) const noexcept {
    return std::rotl(code, twos_) * (stride >> twos_);
  }

 private:
  std::uint64_t inverse_ = 1;
  int twos_ = 0;
};

/// `stride` if a column spanning `span` may be coded by it, else 1: every code the codes'
/// width in bits holds must name a multiple of it (see StrideCode), which excludes only
/// spans of 2^63 and more. `stride` must divide `span`; 0 (a column of one value) gives 1.
std::uint64_t usable_stride(std::uint64_t span, std::uint64_t stride) noexcept;

/// Smallest and largest key of `col` and the greatest stride of their offsets that is usable,
/// read in one pass on the pool.
ColumnRange column_range(std::span<const std::int64_t> col);

/// The keys of a domain of dense codes: code(row) - base lies in [0, n_slots) for every row.
/// A domain of zero slots names no dense range (the span did not fit).
struct Domain {
  std::int64_t base = 0;
  std::uint64_t n_slots = 0;
};

/// One key column: the group key is the key.
struct ColumnKeys {
  using Key = std::int64_t;
  std::span<const std::int64_t> col;
  Domain dense;

  std::size_t size() const noexcept { return col.size(); }
  std::size_t words_per_key() const noexcept { return 1; }
  const Domain& domain() const noexcept { return dense; }
  std::int64_t operator()(std::size_t row) const noexcept { return col[row]; }
};

/// A domain for one column's range of keys (its stride aside): the range's slots, unless it
/// spans all 2^64 values.
inline Domain domain_of(const ColumnRange& r) noexcept {
  if (r.span == ~std::uint64_t{0}) return {};
  return {r.min, r.span + 1};
}

/// The key column of a call with its dense range.
inline ColumnKeys encode_column(std::span<const std::int64_t> col) {
  return {col, domain_of(column_range(col))};
}

/// The range and stride of evenly spread stretches of rows, which costs no pass over the column:
/// no larger a range than the column's own, and a stride a row outside the stretches may break.
/// Nothing for a column short enough to read whole.
std::optional<ColumnRange> sample_range(std::span<const std::int64_t> col);

/// A guess at a column's range from its sample_range: widened on each side by 1/64 of its
/// codes and 1, in whole strides. Nothing for a guess reaching past the int64 range. A caller
/// must check every key against the guess, its stride included.
std::optional<ColumnRange> widened(const ColumnRange& sample);

/// The guess for `col`; nothing too for a column short enough to read whole.
std::optional<ColumnRange> sampled_range(std::span<const std::int64_t> col);

/// Whether every key the codes' width in bits holds from `r.min` on lies within int64: a row
/// check by bits (PackedKeys::checked) then lets through only keys that sort after `r.min`.
bool bits_stay_in_int64(const ColumnRange& r) noexcept;

/// A guess at a column's range from its sample_range that keeps the sample's width in bits:
/// the codes that width holds beyond the sample's, split on both sides (moved off the int64
/// ends by whole strides, or with stride 1 where whole strides do not fit). A packing on such
/// guesses is as wide as one on the full ranges whenever the guesses hold. A caller must check
/// every key against the guess, its stride included.
ColumnRange fitted(const ColumnRange& sample);

/// The most key columns a call may have: the tuple arms' widths and the most columns packed.
inline constexpr std::size_t kMaxKeyColumns = 10;

/// Key tuples of up to kMaxColumns columns packed into one word per row.
class PackedKeys {
 public:
  using Key = std::int64_t;
  static constexpr std::size_t kMaxColumns = kMaxKeyColumns;

  /// The packing of `cols` with their `ranges` (strides as usable_stride leaves them), or
  /// nothing when the codes need more than 64 bits together (or the count is outside
  /// 1..kMaxColumns).
  static std::optional<PackedKeys> plan(KeyCols cols, std::span<const ColumnRange> ranges);

  std::size_t size() const noexcept { return n_rows_; }
  std::size_t n_cols() const noexcept { return n_cols_; }
  std::size_t words_per_key() const noexcept { return 1; }
  const Domain& domain() const noexcept { return domain_; }

  /// The key of `row`, as `checked` gives it: ranges read in full miss a key a caller writes
  /// after the read.
  __attribute__((always_inline)) std::int64_t operator()(std::size_t row) const noexcept {
    // A tuple of one is never outside its bits (see checked) and skips the check: per-chunk
    // maps over few keys spend most of their time on the rows' reads.
    if (strided_) {
      if (n_cols_ == 1) return leading_of<true>(row, 1);
      return n_cols_ == 2 ? checked_first<true>(row, 2) : checked_first<true>(row, n_cols_);
    }
    if (n_cols_ == 1) return leading_of<false>(row, 1);
    return n_cols_ == 2 ? checked_first<false>(row, 2) : checked_first<false>(row, n_cols_);
  }

  /// The key of `row`. A row outside the ranges the packing was planned for (a column past
  /// its bits or off its stride) reads as a word past the domain, which routes by slot refuse:
  /// a plan on guessed ranges is checked row by row this way. Codes past their bits would
  /// spill into the next column's and decode to a tuple no row held, so a row with one reads
  /// as the outside word (is_outside), which the decode refuses. A tuple of one has no next
  /// column: it keeps its code whole, past the domain for any row outside it, and the decode
  /// turns it back into the row's key.
  std::int64_t checked(std::size_t row) const noexcept {
    // Pairs, the commonest tuples, get the loop over columns unrolled: 14% less time a row
    // on the direct route. Packings without a stride skip its multiply (see `code`).
    if (strided_) {
      return n_cols_ == 2 ? checked_first<true>(row, 2) : checked_first<true>(row, n_cols_);
    }
    return n_cols_ == 2 ? checked_first<false>(row, 2) : checked_first<false>(row, n_cols_);
  }

  /// Whether `key`, a word of this packing's groups, is the one rows outside the ranges read
  /// as. On ranges read in full, or among groups a route on guessed ones gave, only a caller
  /// rewriting keys during the call puts it there. Never so for a tuple of one, whose every
  /// word is a key.
  bool is_outside(std::int64_t key) const noexcept {
    return n_cols_ > 1 && order_word(key) == outside_word_;
  }

  /// with_checked_rows: every read of a packing is checked.
  template <class F>
  decltype(auto) with_rows(F f) const {
    return with_checked_rows(f);
  }

  /// Calls `f(read)`, where `read(row)` is `checked(row)` with the packing's form chosen once:
  /// for pairs, a copy of the packing whose column count and each column's stride choice are
  /// constants, so that a loop over rows inside `f` keeps its fields in registers, branches on
  /// none of them and multiplies only a column with a stride (a pair on the direct route took
  /// 0.8 of the time).
  template <class F>
  decltype(auto) with_checked_rows(F f) const;

  /// The key of `row` packed from its first `m` columns only: equal to the key in every bit
  /// those columns hold and above.
  std::int64_t leading(std::size_t row, std::size_t m) const noexcept {
    return strided_ ? leading_of<true>(row, m) : leading_of<false>(row, m);
  }

  /// How many leading columns hold bits at `bit` or above.
  std::size_t columns_reaching(unsigned bit) const noexcept {
    std::size_t m = 0;
    while (m < n_cols_ && shifts_[m] + std::bit_width(masks_[m]) > bit) ++m;
    return m;
  }

  /// The tuple of a packed key, column by column into `out`.
  void decode(std::int64_t key, std::int64_t* out) const noexcept {
    const std::uint64_t word = order_word(key);
    for (std::size_t j = 0; j < n_cols_; ++j) {
      out[j] = static_cast<std::int64_t>(codes_[j].offset((word >> shifts_[j]) & masks_[j], strides_[j]) +
                                         mins_[j]);
    }
  }

 private:
  /// Column j's code at `row`; `Strided` when some column of the packing has a stride. The
  /// direct route's fold reloads the packing's fields every row (its table stores might alias
  /// them), so a packing without a stride reads none of the stride's fields.
  template <bool Strided>
  std::uint64_t code(std::size_t j, std::size_t row) const noexcept {
    const std::uint64_t offset = static_cast<std::uint64_t>(cols_[j][row]) - mins_[j];
    if constexpr (Strided) {
      return codes_[j](offset);
    } else {
      return offset;
    }
  }

  template <bool Strided>
  std::int64_t leading_of(std::size_t row, std::size_t m) const noexcept {
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < m; ++j) word |= code<Strided>(j, row) << shifts_[j];
    return key_of_order_word(word);
  }

  /// `checked` of the first `m` columns.
  template <bool Strided>
  std::int64_t checked_first(std::size_t row, std::size_t m) const noexcept {
    std::uint64_t word = 0, outside = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint64_t c = code<Strided>(j, row);
      outside |= c & ~masks_[j];
      word |= c << shifts_[j];
    }
    return key_of_order_word(outside != 0 ? outside_word_ : word);
  }

  /// `checked` of a pair, column j coded as code<Strided_j>. Inlined by force, here and in
  /// CheckedPair: the compiler called them out of line once the routes read every packing
  /// through them, and the direct route's fold on pairs took 1.3 times as long.
  template <bool Strided0, bool Strided1>
  __attribute__((always_inline)) std::int64_t checked_pair(std::size_t row) const noexcept {
    const std::uint64_t c0 = code<Strided0>(0, row), c1 = code<Strided1>(1, row);
    const std::uint64_t outside = (c0 & ~masks_[0]) | (c1 & ~masks_[1]);
    const std::uint64_t word = c0 << shifts_[0] | c1 << shifts_[1];
    return key_of_order_word(outside != 0 ? outside_word_ : word);
  }

  /// `checked_pair`, on a copy of the packing a loop may keep to itself.
  template <bool Strided0, bool Strided1>
  struct CheckedPair;

  std::size_t n_cols_ = 0;
  std::size_t n_rows_ = 0;
  std::array<const std::int64_t*, kMaxColumns> cols_{};
  std::array<std::uint64_t, kMaxColumns> mins_{};
  std::array<std::uint64_t, kMaxColumns> masks_{};
  std::array<unsigned, kMaxColumns> shifts_{};
  std::array<StrideCode, kMaxColumns> codes_{};
  std::array<std::uint64_t, kMaxColumns> strides_{};
  bool strided_ = false;
  Domain domain_;
  // The word rows outside the ranges read as, before the top bit flips: just past the domain.
  // A packing without a domain has no word to spare, and takes one few tuples pack into.
  std::uint64_t outside_word_ = 0;
};

template <bool Strided0, bool Strided1>
struct PackedKeys::CheckedPair {
  PackedKeys packing;
  __attribute__((always_inline)) std::int64_t operator()(std::size_t row) const noexcept {
    return packing.checked_pair<Strided0, Strided1>(row);
  }
};

template <class F>
decltype(auto) PackedKeys::with_checked_rows(F f) const {
  if (n_cols_ == 2) {
    // A stride on one column only, as (id, timestamp) pairs have, spares the other's
    // multiply: 0.85 to 0.9 of the time on the direct route.
    if (strides_[0] != 1) {
      return strides_[1] != 1 ? f(CheckedPair<true, true>{*this})
                              : f(CheckedPair<true, false>{*this});
    }
    return strides_[1] != 1 ? f(CheckedPair<false, true>{*this})
                            : f(CheckedPair<false, false>{*this});
  }
  return f([this](std::size_t row) { return (*this)(row); });
}

/// Reads a packing planned on guessed ranges through its row check.
struct CheckedPackedKeys {
  using Key = std::int64_t;
  /// Its range is a guess: only the routes by slot, which check every key, may take it.
  static constexpr bool kGuessedRange = true;
  const PackedKeys& packed;
  std::size_t size() const noexcept { return packed.size(); }
  std::size_t words_per_key() const noexcept { return 1; }
  const Domain& domain() const noexcept { return packed.domain(); }
  std::int64_t operator()(std::size_t row) const noexcept { return packed.checked(row); }
  /// PackedKeys::with_checked_rows.
  template <class F>
  decltype(auto) with_rows(F f) const {
    return packed.with_checked_rows(f);
  }
};

/// The packing of `key_cols` (each as long as the rows), their ranges read on the pool, or
/// nothing: a column count outside 1..kMaxKeyColumns, or codes too wide for one word.
std::optional<PackedKeys> pack_key_columns(KeyCols key_cols);

/// Each key column's sample_range, taken once a call and read by every guess made from it.
using Samples = std::span<const std::optional<ColumnRange>>;

/// The packing of `key_cols` on ranges guessed from their `samples` (widened, whose bits stay
/// in int64), or nothing: no such guess for some column, or codes too wide for one word. Rows
/// must be read with `checked`.
std::optional<PackedKeys> pack_sampled_key_columns(KeyCols key_cols, Samples samples);

/// The same on fitted guesses: nothing for a column short enough to read whole, or codes too
/// wide for one word.
std::optional<PackedKeys> pack_fitted_key_columns(KeyCols key_cols, Samples samples);

/// The tuples of the packed words in `keys` (one column on entry), one key column each on
/// return, decoded on the pool; the words' column becomes the first key column. False when a
/// word was the outside word (PackedKeys::is_outside): the columns then hold no result.
[[nodiscard]] bool decode_columns(const PackedKeys& packed, std::vector<Vec<std::int64_t>>& keys);

}  // namespace native::keys
