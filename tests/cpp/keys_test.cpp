// Key encoding and decoding: column ranges, the packing of several columns into one word (its
// order and its leading columns) and the decode of packed words back into columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "keys/encode.hpp"

namespace native::keys {
namespace {

using Column = std::vector<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::vector<std::span<const std::int64_t>> spans_of(const std::vector<Column>& cols) {
  return {cols.begin(), cols.end()};
}

// ------------------------------------------------------------------------------------------
// Encoding

TEST(ColumnRange, SpansAreUnsignedAndStridesCommon) {
  constexpr std::int64_t k2_62 = std::int64_t{1} << 62;
  constexpr std::int64_t kDay = 86'400'000'000'000;  // in nanoseconds
  struct Case {
    std::vector<std::int64_t> keys;
    std::int64_t min;
    std::uint64_t span;
    std::uint64_t n_slots;  // 0: no dense domain
    std::uint64_t stride;
  };
  const Case cases[] = {
      {{5, 5, 5}, 5, 0, 1, 1},  // one value: one code
      {{-3, 7, 0}, -3, 10, 11, 1},
      {{kMin, kMax}, kMin, ~std::uint64_t{0}, 0, ~std::uint64_t{0}},  // 2^64 values: no domain
      {{kMin, kMax, 0}, kMin, ~std::uint64_t{0}, 0, 1},
      {{kMin, kMax - 1}, kMin, ~std::uint64_t{0} - 1, ~std::uint64_t{0}, ~std::uint64_t{0} - 1},
      {{kMax, kMax - 2}, kMax - 2, 2, 3, 2},
      {{0, kMin}, kMin, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1,
       std::uint64_t{1} << 63},
      {{kMin, 0, kMin + k2_62, k2_62}, kMin, 3 * (std::uint64_t{1} << 62),
       3 * (std::uint64_t{1} << 62) + 1, std::uint64_t{1} << 62},
      // Differences from the first key both ways, all negative keys.
      {{-100, -400, -1000, -700}, -1000, 900, 901, 300},
      {{20 * kDay, 19 * kDay, 19'723 * kDay, 100 * kDay}, 19 * kDay, 19'704 * kDay,
       19'704 * kDay + 1, kDay},
      {{kMax, kMax - 6, kMax - 9}, kMax - 9, 9, 10, 3},
      // Stride 3 over 2^62 codes would need 63 bits, which also hold codes of non-multiples:
      // the stride goes unused.
      {{kMin, kMin + 3, k2_62}, kMin, 3 * (std::uint64_t{1} << 62),
       3 * (std::uint64_t{1} << 62) + 1, 1},
  };
  for (const auto& c : cases) {
    const auto r = column_range(c.keys);
    EXPECT_EQ(r.min, c.min) << c.keys[0];
    EXPECT_EQ(r.span, c.span) << c.keys[0];
    EXPECT_EQ(domain_of(r).n_slots, c.n_slots) << c.keys[0];
    EXPECT_EQ(r.stride, c.stride) << c.keys[0];
    // A packing of the column alone gives each key its code and decodes it back.
    const std::span<const std::int64_t> col(c.keys);
    const auto packed = PackedKeys::plan(KeyCols(&col, 1), std::span(&r, 1));
    ASSERT_TRUE(packed.has_value());
    for (std::size_t row = 0; row < c.keys.size(); ++row) {
      const std::uint64_t offset = static_cast<std::uint64_t>(c.keys[row]) - c.min;
      EXPECT_EQ(order_word((*packed)(row)), offset / c.stride);
      std::int64_t back = 0;
      packed->decode((*packed)(row), &back);
      EXPECT_EQ(back, c.keys[row]);
    }
  }
}

TEST(ColumnRange, StrideOverManyRowsAndTheRowsThatBreakIt) {
  // Rows enough for several tasks of the range pass; multiples of 100 from -10^6 on, then one
  // row anywhere that is a multiple of 50 only, or of nothing.
  const std::size_t n_rows = 300'000;
  Column keys(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    keys[i] = -1'000'000 + 100 * static_cast<std::int64_t>((i * 7919) % 20'001);
  }
  EXPECT_EQ(column_range(keys).stride, 100u);
  for (std::size_t row : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, n_rows - 1}) {
    SCOPED_TRACE(row);
    Column broken = keys;
    broken[row] += 50;
    EXPECT_EQ(column_range(broken).stride, 50u);
    broken[row] += 1;
    EXPECT_EQ(column_range(broken).stride, 1u);
  }
}

TEST(StrideCode, MultiplesGetTheirQuotientOthersLandAboveItAndEveryCodeInverts) {
  const std::uint64_t all = ~std::uint64_t{0};
  for (std::uint64_t stride : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                               std::uint64_t{100}, std::uint64_t{86'400'000'000'000},
                               std::uint64_t{1} << 62, std::uint64_t{3} << 62,
                               std::uint64_t{1} << 63, all - 1, all}) {
    SCOPED_TRACE(stride);
    const StrideCode code(stride);
    const std::uint64_t last = all / stride;
    for (std::uint64_t q : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, last / 2,
                            last - 1, last}) {
      if (q > last) continue;
      EXPECT_EQ(code(q * stride), q);
      EXPECT_EQ(code.offset(q, stride), q * stride);
      for (std::uint64_t r : {std::uint64_t{1}, stride / 2, stride - 1}) {
        if (r == 0 || r >= stride || q * stride > all - r) continue;
        EXPECT_GT(code(q * stride + r), last) << q << " + " << r;
        EXPECT_EQ(code.offset(code(q * stride + r), stride), q * stride + r) << q << " + " << r;
      }
    }
  }
}

TEST(SampledRange, WidensTheSampledRangeAndStopsAtTheInt64Ends) {
  // 200000 rows: long enough to be sampled. Keys 0..999 cycled: the sampled runs of rows
  // together see the whole range.
  Column keys(200000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::int64_t>(i % 1000);
  const auto guess = sampled_range(keys);
  ASSERT_TRUE(guess.has_value());
  EXPECT_EQ(guess->min, -(999 / 64 + 1));
  EXPECT_EQ(guess->span, 999u + 2 * (999 / 64 + 1));
  EXPECT_EQ(guess->stride, 1u);

  // The same keys times -7, plus 5: the margins in whole strides.
  Column strided(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) strided[i] = keys[i] * -7 + 5;
  const auto guess7 = sampled_range(strided);
  ASSERT_TRUE(guess7.has_value());
  EXPECT_EQ(guess7->min, 5 - 999 * 7 - (999 / 64 + 1) * 7);
  EXPECT_EQ(guess7->span, (999u + 2 * (999 / 64 + 1)) * 7);
  EXPECT_EQ(guess7->stride, 7u);

  EXPECT_FALSE(sampled_range(std::span(keys).first(1000)).has_value());  // read whole instead
  for (std::int64_t edge : {kMin, kMax}) {
    const Column at_edge(keys.size(), edge);
    EXPECT_FALSE(sampled_range(at_edge).has_value()) << edge;
  }
}

TEST(SampledRange, FittedGuessesKeepTheSampleWidthInBits) {
  const std::uint64_t third = ~std::uint64_t{0} / 3;  // 3 codes of it fill 64 bits
  struct Case {
    ColumnRange sample, want;
  };
  const Case cases[] = {
      {{7, 0}, {7, 0}},                      // one value: no room
      {{0, 999}, {-12, 1023}},               // 24 values of room, half below
      {{0, 1023}, {0, 1023}},                // a whole power of two
      {{-5, 1024}, {-5 - 1023 / 2, 2047}},   // one past it: the next width
      {{kMin, 999}, {kMin, 1023}},           // off the low end
      {{kMax - 999, 999}, {kMax - 1023, 1023}},  // off the high end
      {{kMin, ~std::uint64_t{0}}, {kMin, ~std::uint64_t{0}}},
      // In strides: the room in codes, moved off the ends by whole strides.
      {{0, 999 * 3, 3}, {-12 * 3, 1023 * 3, 3}},
      {{kMin + 1, 999 * 3, 3}, {kMin + 1, 1023 * 3, 3}},
      {{kMax - 999 * 3 - 1, 999 * 3, 3}, {kMax - 999 * 3 - 1 - 24 * 3, 1023 * 3, 3}},
      // Two codes of a third of 2^64 from one past INT64_MIN: no whole strides fit, so none.
      {{kMin + 1, 2 * third, third}, {kMin, ~std::uint64_t{0}, 1}},
  };
  for (const auto& c : cases) {
    const ColumnRange got = fitted(c.sample);
    EXPECT_EQ(got.min, c.want.min) << c.sample.min << " + " << c.sample.span;
    EXPECT_EQ(got.span, c.want.span) << c.sample.min << " + " << c.sample.span;
    EXPECT_EQ(got.stride, c.want.stride) << c.sample.min << " + " << c.sample.span;
    EXPECT_EQ(span_bits(got.last_code()), span_bits(c.sample.span / got.stride));
    EXPECT_TRUE(bits_stay_in_int64(got));
  }
}

TEST(PackedKeys, CheckedRowsOutsideThePlannedRangesFallPastTheDomain) {
  const Column a = {0, 3, -1, 2, 4}, b = {10, 11, 10, 12, 11};
  const std::vector<Column> cols = {a, b};
  const auto spans = spans_of(cols);
  // Planned for a in [0, 3] and b in [10, 13]: rows 2 (a = -1) and 4 (a = 4) lie outside.
  const std::vector<ColumnRange> ranges = {{0, 3}, {10, 3}};
  const auto packed = PackedKeys::plan(spans, ranges);
  ASSERT_TRUE(packed.has_value());
  const Domain& d = packed->domain();
  for (std::size_t row = 0; row < a.size(); ++row) {
    const auto s = static_cast<std::uint64_t>(packed->checked(row)) - static_cast<std::uint64_t>(d.base);
    if (row == 2 || row == 4) {
      EXPECT_EQ(s, d.n_slots) << row;
    } else {
      EXPECT_EQ(packed->checked(row), (*packed)(row)) << row;
      EXPECT_LT(s, d.n_slots) << row;
    }
  }
}

TEST(PackedKeys, CheckedRowsOffTheirStrideFallPastTheDomain) {
  // Planned for a in {0, 10, 20, 30} and b in {-5, -3, -1}: rows 1 and 2 lie off a stride,
  // row 3 past a's codes (code 4 of stride 10, in 2 bits).
  const Column a = {10, 15, 10, 40, 0}, b = {-3, -3, -4, -1, -5};
  const std::vector<Column> cols = {a, b};
  const auto spans = spans_of(cols);
  const std::vector<ColumnRange> ranges = {{0, 30, 10}, {-5, 4, 2}};
  const auto packed = PackedKeys::plan(spans, ranges);
  ASSERT_TRUE(packed.has_value());
  const Domain& d = packed->domain();
  EXPECT_EQ(d.n_slots, (3u << 2 | 2u) + 1);
  for (std::size_t row = 0; row < a.size(); ++row) {
    const auto s = static_cast<std::uint64_t>(packed->checked(row)) -
                   static_cast<std::uint64_t>(d.base);
    if (row >= 1 && row <= 3) {
      EXPECT_EQ(s, d.n_slots) << row;
    } else {
      EXPECT_EQ(packed->checked(row), (*packed)(row)) << row;
      EXPECT_LT(s, d.n_slots) << row;
    }
  }
}

TEST(PackedKeys, ATupleOfOneDecodesEveryRowBackToItsKey) {
  // Planned for multiples of `stride` in [min, min + span]; every other row lies outside (off
  // the stride, below, above within the code's bits and past them, the int64 ends) and its
  // word past the domain, yet decodes to its key: a caller rewriting a key gets it back.
  struct Case {
    ColumnRange range;
    Column col;
    std::size_t n_inside;  // the first rows
  };
  constexpr std::int64_t kDay = 86'400'000'000'000;
  const std::vector<Case> cases = {
      {{-700, 900, 100}, {-700, 200, 0, -650, -800, 300, 1500, 10'000, kMin, kMax}, 3},
      {{19'723 * kDay, 365 * kDay, kDay},
       {19'723 * kDay, 20'088 * kDay, 19'723 * kDay + 1, 19'000 * kDay, 30'000 * kDay, kMin,
        kMax},
       2},
      {{0, 3 * (std::int64_t{1} << 61), std::int64_t{1} << 61},
       {0, 3 * (std::int64_t{1} << 61), 1, -(std::int64_t{1} << 61), kMin, kMax},
       2},
      {{5, 6, 1}, {5, 11, 8, 4, 12, 100, kMin, kMax}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.stride);
    const std::vector<Column> cols = {c.col};
    const auto packed = PackedKeys::plan(spans_of(cols), std::span(&c.range, 1));
    ASSERT_TRUE(packed.has_value());
    const Domain& d = packed->domain();
    std::vector<Vec<std::int64_t>> words(1);
    for (std::size_t row = 0; row < c.col.size(); ++row) {
      const std::int64_t key = (*packed)(row);
      EXPECT_EQ(packed->checked(row), key) << row;
      const auto s = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(d.base);
      EXPECT_EQ(s < d.n_slots, row < c.n_inside) << row;
      EXPECT_FALSE(packed->is_outside(key)) << row;
      words[0].push_back(key);
    }
    ASSERT_TRUE(decode_columns(*packed, words));
    EXPECT_EQ(std::vector<std::int64_t>(words[0].begin(), words[0].end()), c.col);
  }
}

TEST(PackedKeys, RowsReadInAFormChosenOnceAreTheCheckedRows) {
  // Pairs without a stride, with one on either column or both, three columns, and a pair
  // whose codes fill all 64 bits (no domain), each with rows outside its plan or off its
  // stride (`outside`), which read as the outside word; the others decode to their keys.
  struct Case {
    std::vector<Column> cols;
    std::vector<ColumnRange> ranges;
    std::vector<std::size_t> outside;
  };
  constexpr std::int64_t kDay = 86'400'000'000'000;
  constexpr std::int64_t k32 = std::int64_t{1} << 32;
  const std::vector<Case> cases = {
      {{{0, 3, 1}, {10, 13, 12}}, {{0, 3}, {10, 3}}, {}},
      {{{0, 3, -1, 2, 4}, {10, 11, 10, 12, 11}}, {{0, 3}, {10, 3}}, {2, 4}},
      {{{10, 15, 10, 40, 0}, {-3, -3, -4, -1, -5}}, {{0, 30, 10}, {-5, 4, 2}}, {1, 2, 3}},
      {{{10, 15, 40, 0, -10, 30}, {10, 11, 12, 14, 10, 13}}, {{0, 30, 10}, {10, 3}},
       {1, 2, 3, 4}},
      // A first column of one value: a row off it falls past the domain too.
      {{{-7, -7, -6, -7, -7, -7}, {-3 * kDay, 6 * kDay, 0, kDay + 1, -4 * kDay, 2 * kDay}},
       {{-7, 0}, {-3 * kDay, 9 * kDay, kDay}},
       {2, 3, 4}},
      {{{1, 2, 3, 9}, {5, 5, 6, 5}, {kMax, kMax - 1, kMax, 0}},
       {{1, 2}, {5, 1}, {kMax - 1, 1}},
       {3}},
      {{{0, k32 - 1, k32, 5, 7}, {kMin, kMin + k32 - 1, kMin, kMin + k32, kMax}},
       {{0, k32 - 1}, {kMin, k32 - 1}},
       {2, 3, 4}},
  };
  for (const Case& c : cases) {
    const auto spans = spans_of(c.cols);
    const auto packed = PackedKeys::plan(spans, c.ranges);
    ASSERT_TRUE(packed.has_value());
    const Domain& d = packed->domain();
    const CheckedPackedKeys checked{*packed};
    checked.with_rows([&](const auto& read) {
      std::vector<Vec<std::int64_t>> words(1);
      for (std::size_t row = 0; row < packed->size(); ++row) {
        const std::int64_t key = read(row);
        words[0].push_back(key);
        EXPECT_EQ(key, packed->checked(row)) << c.cols.size() << " columns, row " << row;
        EXPECT_EQ(key, (*packed)(row)) << c.cols.size() << " columns, row " << row;
        const bool outside = std::ranges::find(c.outside, row) != c.outside.end();
        EXPECT_EQ(packed->is_outside(key), outside) << c.cols.size() << " columns, row " << row;
        const auto s = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(d.base);
        if (d.n_slots != 0) {
          EXPECT_EQ(s >= d.n_slots, outside) << c.cols.size() << " columns, row " << row;
        }
        if (outside) continue;
        std::array<std::int64_t, PackedKeys::kMaxColumns> tuple{};
        packed->decode(key, tuple.data());
        for (std::size_t j = 0; j < c.cols.size(); ++j) EXPECT_EQ(tuple[j], c.cols[j][row]);
      }
      // Words of rows outside give no columns.
      EXPECT_EQ(decode_columns(*packed, words), c.outside.empty()) << c.cols.size() << " columns";
    });
  }
}

TEST(PackSampledKeyColumns, GuessesWhoseBitsReachPastInt64MaxDoNotPack) {
  // The second column's sample spans kMax - 200 .. kMax - 4: its widened guess ends at kMax,
  // but its 8 bits would hold keys past it, wrapped round to INT64_MIN.
  const std::size_t n_rows = 200'000;
  Column a(n_rows), b(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    a[i] = static_cast<std::int64_t>(i % 100);
    b[i] = kMax - 4 - static_cast<std::int64_t>(i % 197);
  }
  std::vector<Column> cols = {a, b};
  const auto packed_on_samples = [&] {
    const auto spans = spans_of(cols);
    std::vector<std::optional<ColumnRange>> samples;
    for (const auto& col : spans) samples.push_back(sample_range(col));
    return pack_sampled_key_columns(spans, samples).has_value();
  };
  EXPECT_FALSE(packed_on_samples());
  const auto guess = sampled_range(b);
  ASSERT_TRUE(guess.has_value());
  EXPECT_FALSE(bits_stay_in_int64(*guess));
  for (auto& key : cols[1]) key -= 100;
  EXPECT_TRUE(packed_on_samples());
}

TEST(PackedKeys, PackWhenSpansFitOneWordAndKeepTupleOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> cols;  // each column's values, cycled over rows
    bool packs;
  };
  const std::int64_t k2_32 = std::int64_t{1} << 32;
  const std::int64_t kDay = 86'400'000'000'000;
  const Case cases[] = {
      {"one value per column", {{9}, {-4}}, true},
      {"extremes, one column", {{kMin, kMax, 0}}, true},
      {"full range and a constant", {{kMin, kMax, 0}, {3}}, true},
      {"full range and two values", {{kMin, kMax, 0}, {3, 4}}, false},
      {"exactly 64 bits", {{0, 1, k2_32 - 1}, {kMin, kMin + 1, kMin + k2_32 - 1}}, true},
      {"65 bits", {{0, 1, k2_32}, {kMin, kMin + 1, kMin + k2_32 - 1}}, false},
      {"ten narrow columns", {{0, 1, 63}, {-1, 62}, {5, 68}, {0, 1}, {-9, -8}, {7}, {0, 63},
                              {100, 163}, {-64, -1}, {kMax - 63, kMax}}, true},
      // Strides: each column takes the bits of its codes.
      {"the int64 extremes, one bit", {{kMin, kMax}, {3, 4}}, true},
      {"stores and days in nanoseconds", {{0, 1, 999}, {19'723 * kDay, 19'724 * kDay,
                                                        20'087 * kDay}}, true},
      {"64 bits of strides 2^31 and 3", {{0, k2_32 / 2, kMax - k2_32 / 2 + 1},
                                         {-3, 0, 3 * (k2_32 - 1) - 3}}, true},
      {"65 bits of strides 2^31 and 3", {{0, k2_32 / 2, kMax - k2_32 / 2 + 1},
                                         {-3, 0, 3 * k2_32 - 3}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n_rows = 64, width = c.cols.size();
    std::vector<std::vector<std::int64_t>> cols(width, std::vector<std::int64_t>(n_rows));
    for (std::size_t j = 0; j < width; ++j) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        // Mixes the columns' phases so that many distinct tuples appear.
        cols[j][r] = c.cols[j][(r * (j + 1) + r / 3) % c.cols[j].size()];
      }
    }
    std::vector<std::span<const std::int64_t>> spans(cols.begin(), cols.end());
    std::vector<ColumnRange> ranges;
    for (const auto& col : cols) ranges.push_back(column_range(col));
    const auto packed = PackedKeys::plan(spans, ranges);
    ASSERT_EQ(packed.has_value(), c.packs);
    if (!packed) continue;
    std::vector<std::int64_t> decoded(width);
    for (std::size_t r = 0; r < n_rows; ++r) {
      packed->decode((*packed)(r), decoded.data());
      for (std::size_t j = 0; j < width; ++j) EXPECT_EQ(decoded[j], cols[j][r]);
      const std::uint64_t slot = static_cast<std::uint64_t>((*packed)(r)) -
                                 static_cast<std::uint64_t>(packed->domain().base);
      if (packed->domain().n_slots != 0) {
        EXPECT_LT(slot, packed->domain().n_slots);
      }
      // The leading columns that reach a bit give the key from that bit up.
      for (unsigned bit = 0; bit < 64; ++bit) {
        const auto full = static_cast<std::uint64_t>((*packed)(r));
        const auto lead =
            static_cast<std::uint64_t>(packed->leading(r, packed->columns_reaching(bit)));
        ASSERT_EQ(full >> bit, lead >> bit) << "bit " << bit;
      }
      for (std::size_t s = 0; s < n_rows; ++s) {
        std::vector<std::int64_t> a(width), b(width);
        for (std::size_t j = 0; j < width; ++j) a[j] = cols[j][r], b[j] = cols[j][s];
        EXPECT_EQ(a < b, (*packed)(r) < (*packed)(s));
      }
    }
  }
}

TEST(PackKeyColumns, DecodeGivesTheColumnsBackAndCountsOutsideTheRangeDoNotPack) {
  // Ten columns of a few values each, the extremes of int64 among them, over more rows than one
  // decode task takes.
  const std::size_t n_rows = 70'000;
  std::vector<Column> cols(kMaxKeyColumns, Column(n_rows));
  for (std::size_t j = 0; j < cols.size(); ++j) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      const auto small = static_cast<std::int64_t>((r * (j + 3) + r / 7) % 5);
      cols[j][r] = j == 0 ? kMin + small : j == 1 ? kMax - small : small - 2;
    }
  }
  std::vector<std::span<const std::int64_t>> spans(cols.begin(), cols.end());
  const auto packed = pack_key_columns(spans);
  ASSERT_TRUE(packed.has_value());
  std::vector<Vec<std::int64_t>> decoded(1, Vec<std::int64_t>(n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) decoded[0][r] = (*packed)(r);
  ASSERT_TRUE(decode_columns(*packed, decoded));
  ASSERT_EQ(decoded.size(), cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) {
    ASSERT_TRUE(std::equal(cols[j].begin(), cols[j].end(), decoded[j].begin(), decoded[j].end()))
        << "column " << j;
  }
  std::vector<Vec<std::int64_t>> none(1);
  EXPECT_TRUE(decode_columns(*packed, none));
  EXPECT_EQ(none.size(), cols.size());
  EXPECT_TRUE(none.back().empty());

  EXPECT_FALSE(pack_key_columns({}).has_value());
  spans.push_back(spans[0]);
  EXPECT_FALSE(pack_key_columns(spans).has_value());
}

}  // namespace
}  // namespace native::keys
