// What several test files share: the ten aggregation policies as one type list, key columns
// over a chosen number of tuples (some differing only in their last word, int64 extremes
// among the words) and value columns with NaN, signed zeros and an all-NaN group.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "agg/agg.hpp"

namespace native::test_data {

/// Every aggregation policy, for typed tests.
using AllPolicies = ::testing::Types<agg::SumAggF64, agg::SumAggI64, agg::MeanAggF64,
                                     agg::MeanAggI64, agg::MinAggF64, agg::MinAggI64,
                                     agg::MaxAggF64, agg::MaxAggI64, agg::CountAggF64,
                                     agg::CountAggI64>;

/// Float sums and means follow the splitting of the rows, so they agree up to rounding only.
template <class Agg>
inline constexpr bool kRoundsByOrder =
    std::is_same_v<Agg, agg::SumAggF64> || std::is_same_v<Agg, agg::MeanAggF64>;

using Column = std::vector<std::int64_t>;
using Tuple = std::vector<std::int64_t>;
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

inline std::vector<std::span<const std::int64_t>> spans_of(const std::vector<Column>& cols) {
  return {cols.begin(), cols.end()};
}

/// `n_rows` rows over `n_distinct` distinct tuples of `width` words, some differing only in
/// their last word, with the extremes of int64 among the words.
inline std::vector<Column> key_columns(std::size_t width, std::size_t n_distinct, std::size_t n_rows,
                                std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::int64_t pool[] = {kMin, kMax, -1, 0, 1, 2, 3, -7, 1000003};
  std::vector<Tuple> tuples;
  std::set<Tuple> used;
  const std::size_t target = width == 0 ? 1 : n_distinct;
  for (std::size_t tries = 0; tuples.size() < target && tries < 100 * target; ++tries) {
    Tuple t(width);
    for (auto& w : t) {
      w = rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % 64) - 32 : pool[rng() % 9];
    }
    if (used.insert(t).second) tuples.push_back(t);
    if (width > 0) {
      t.back() ^= 1;  // a neighbour that differs only in the last column
      if (tuples.size() < target && used.insert(t).second) tuples.push_back(t);
    }
  }
  std::vector<Column> cols(width, Column(n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) {
    const Tuple& t = tuples[rng() % tuples.size()];
    for (std::size_t j = 0; j < width; ++j) cols[j][r] = t[j];
  }
  return cols;
}

/// Values for `n_rows` rows; float values include NaN and signed zeros, and every row of the
/// tuple in row 0 is NaN, so that group's values are all NaN.
template <class V>
std::vector<V> value_column(const std::vector<Column>& cols, std::size_t n_rows,
                            std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<V> values(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if constexpr (std::is_same_v<V, double>) {
      bool like_row_0 = !cols.empty();
      for (const auto& col : cols) like_row_0 = like_row_0 && col[r] == col[0];
      const std::uint64_t pick = rng() % 10;
      const double plain = std::ldexp(static_cast<double>(rng() % 2000) - 1000, -3);
      values[r] = like_row_0 || pick == 0 ? agg::kNaN : pick == 1 ? -0.0 : plain;
    } else {
      values[r] = rng() % 50 == 0 ? (rng() % 2 ? kMax : kMin)
                                  : static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000;
    }
  }
  return values;
}

}  // namespace native::test_data
