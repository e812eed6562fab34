// The unordered multi-key driver: results against a std::map reference for every
// aggregation over fixed and composite key arms, at one worker and at many; the general arm
// against the fixed arms; the column-length refusal; zero rows; and many tuples in one
// partition. The tuple routes are named where packing would take the call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/format.hpp"
#include "common/messages.hpp"
#include "multikey/multikey.hpp"
#include "multikey_test_data.hpp"
#include "pool/pool.hpp"

namespace native::multikey {
namespace {

using namespace test_data;

template <class Out>
using GroupTable = std::map<Tuple, Out>;

/// The groups of a driver result as a table; fails on a repeated tuple or a ragged result.
template <class Out>
GroupTable<Out> table_of(const MultiKeyResult<Out>& r) {
  GroupTable<Out> t;
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(r.keys.size(), r.values.size() * r.n_keys);
  for (std::size_t g = 0; g < r.values.size(); ++g) {
    const Tuple key(r.keys.begin() + g * r.n_keys, r.keys.begin() + (g + 1) * r.n_keys);
    EXPECT_TRUE(t.emplace(key, r.values[g]).second) << "tuple repeated";
  }
  return t;
}

/// Rows grouped in row order with the same policy: what the driver must agree with.
template <class Agg>
GroupTable<typename Agg::Out> reference(const std::vector<Column>& cols,
                                        const std::vector<typename Agg::Value>& values) {
  std::map<Tuple, typename Agg::State> states;
  for (std::size_t r = 0; r < values.size(); ++r) {
    Tuple key;
    for (const auto& col : cols) key.push_back(col[r]);
    Agg::update(states[key], values[r]);
  }
  GroupTable<typename Agg::Out> out;
  for (const auto& [k, s] : states) out.emplace(k, Agg::finalize(s));
  return out;
}

/// Float sums and means follow the scatter order, so they agree up to rounding only.
template <class Agg>
constexpr bool kRoundsByOrder = std::is_same_v<Agg, agg::SumAggF64> ||
                                std::is_same_v<Agg, agg::MeanAggF64>;

template <class Agg>
void expect_same_groups(const GroupTable<typename Agg::Out>& got,
                        const GroupTable<typename Agg::Out>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, w] : want) {
    const auto it = got.find(key);
    ASSERT_NE(it, got.end()) << "a group is missing";
    const auto g = it->second;
    if constexpr (std::is_same_v<typename Agg::Out, double>) {
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g));
      } else if (kRoundsByOrder<Agg>) {
        EXPECT_NEAR(g, w, 1e-9 * (1 + std::abs(w)));
      } else {
        EXPECT_EQ(g, w);
      }
    } else {
      EXPECT_EQ(g, w);
    }
  }
}

using groupby::Route;

const char* route_name(Route r) {
  return r == Route::kAuto ? "public driver" : r == Route::kChunks ? "chunks" : "partitions";
}

/// The tuple routes as they stand, unordered, on `route`.
template <class Agg>
MultiKeyResult<typename Agg::Out> tuples_on(KeyCols kc, std::span<const typename Agg::Value> v,
                                            Route route) {
  return detail::groupby_tuples<Agg, groupby::NoRow, detail::Order::kUnordered>(kc, v, route);
}

Result<MultiKeyResult<double>> run_sum_i64(const std::vector<Column>& cols,
                                           const std::vector<std::int64_t>& values) {
  const auto spans = spans_of(cols);
  return radix_groupby_dispatch<agg::SumAggI64>(KeyCols(spans),
                                                std::span<const std::int64_t>(values));
}

// ------------------------------------------------------------------------------------------
// Against the reference, for every aggregation

template <class Agg>
class MultiKeyAgainstReference : public testing::Test {};

using AllAggs = testing::Types<agg::SumAggF64, agg::SumAggI64, agg::MeanAggF64, agg::MeanAggI64,
                               agg::MinAggF64, agg::MinAggI64, agg::MaxAggF64, agg::MaxAggI64,
                               agg::CountAggF64, agg::CountAggI64>;
TYPED_TEST_SUITE(MultiKeyAgainstReference, AllAggs);

TYPED_TEST(MultiKeyAgainstReference, EveryArmAtOneWorkerAndAtMany) {
  using Agg = TypeParam;
  using V = typename Agg::Value;
  constexpr std::size_t kRows = 30'000;
  // Fixed arms 1, 2, 3, 10 and the general arm with 0, 11 and 12 columns.
  for (std::size_t width : {1, 2, 3, 10, 0, 11, 12}) {
    SCOPED_TRACE(std::to_string(width) + " key columns");
    const auto cols = key_columns(width, 700, kRows, width + 11);
    const auto values = value_column<V>(cols, kRows, width + 23);
    const auto spans = spans_of(cols);
    const auto want = reference<Agg>(cols, values);
    // The public driver packs one column (any span fits one word) and takes per-chunk maps
    // for so few tuples; the partitioned route must give the same groups.
    for (const auto route : {Route::kAuto, Route::kChunks, Route::kPartitions}) {
      SCOPED_TRACE(route_name(route));
      const auto run = [&] {
        const KeyCols kc(spans);
        const std::span<const V> v(values);
        auto r = route == Route::kAuto
                     ? radix_groupby_dispatch<Agg>(kc, v)
                     : Result<MultiKeyResult<typename Agg::Out>>(tuples_on<Agg>(kc, v, route));
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.value().n_keys, width);
        return table_of(r.value());
      };
      tbb::task_arena one(1), all;
      expect_same_groups<Agg>(pool::with_arena(one, run), want);
      expect_same_groups<Agg>(pool::with_arena(all, run), want);
    }
  }
}

// ------------------------------------------------------------------------------------------
// The general arm against the fixed arms

TEST(MultiKeyGeneralArm, AgreesWithTheFixedArmOfTheSameTuples) {
  // The general arm's extra columns repeat fixed column 0, so its tuples are the fixed
  // tuples with that word appended; zero columns make one group of every row.
  constexpr std::size_t kRows = 40'000;
  struct Case {
    std::size_t fixed_width, general_width;
  };
  for (const Case c : {Case{10, 11}, Case{10, 12}, Case{1, 11}, Case{1, 0}}) {
    SCOPED_TRACE(std::to_string(c.general_width) + " columns against " +
                 std::to_string(c.fixed_width));
    auto fixed_cols = key_columns(c.fixed_width, 900, kRows, c.general_width);
    if (c.general_width == 0) fixed_cols[0].assign(kRows, 5);
    std::vector<Column> general_cols;
    if (c.general_width > 0) {
      general_cols = fixed_cols;
      while (general_cols.size() < c.general_width) general_cols.push_back(fixed_cols[0]);
    }
    const auto values = value_column<std::int64_t>(fixed_cols, kRows, 3);
    auto fixed = run_sum_i64(fixed_cols, values);
    auto general = run_sum_i64(general_cols, values);
    ASSERT_TRUE(fixed.ok() && general.ok());
    GroupTable<double> expected;
    for (const auto& [key, value] : table_of(fixed.value())) {
      Tuple extended;
      if (c.general_width > 0) {
        extended = key;
        while (extended.size() < c.general_width) extended.push_back(key[0]);
      }
      expected.emplace(extended, value);
    }
    EXPECT_EQ(table_of(general.value()), expected);
    EXPECT_EQ(general.value().n_keys, c.general_width);
  }
}

// ------------------------------------------------------------------------------------------
// Refusal and zero rows

TEST(MultiKeyDriver, RefusesTheFirstKeyColumnOfAnotherLength) {
  struct Case {
    std::string name;
    std::vector<std::size_t> col_lengths;
    std::size_t n_values;
    std::size_t bad_col;
  };
  std::vector<std::size_t> twelve(12, 100);
  twelve[5] = 99;
  twelve[8] = 98;
  const std::vector<Case> cases = {
      {"second_of_three", {5, 4, 3}, 5, 1},
      {"length_before_zero_rows", {3}, 0, 0},
      {"general_arm_first_short_column", twelve, 100, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Column> cols;
    for (std::size_t len : c.col_lengths) cols.emplace_back(len, 1);
    const std::vector<std::int64_t> values(c.n_values, 1);
    const auto r = run_sum_i64(cols, values);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text,
              format(msg::kKeyColumnLength, c.bad_col, c.col_lengths[c.bad_col], c.n_values));
  }
}

TEST(MultiKeyDriver, ZeroRowsGiveAnEmptyResultWithTheColumnCount) {
  for (std::size_t n_cols : {0, 1, 3, 15}) {
    SCOPED_TRACE(n_cols);
    auto r = run_sum_i64(std::vector<Column>(n_cols), {});
    ASSERT_TRUE(r.ok());
    const auto& res = r.value();
    EXPECT_EQ(res.n_keys, n_cols);
    EXPECT_EQ(res.keys.capacity(), 0u);
    EXPECT_EQ(res.values.capacity(), 0u);
    EXPECT_FALSE(res.order.has_value());
  }
}

// ------------------------------------------------------------------------------------------
// Many tuples in one partition

TEST(MultiKeyDriver, ManyTuplesInOnePartition) {
  // Tuples that share their partition all meet in one partition's map, which must still keep
  // them apart.
  Tuple a, b;
  const partition::HashParts parts;
  for (std::int64_t x = 0; a.size() < 4000; ++x) {
    const keys::FixedKey<2> key{{x / 97, x % 97 - 48}};
    if (parts(key) == 3) {
      a.push_back(key.words[0]);
      b.push_back(key.words[1]);
    }
  }
  constexpr std::size_t kRows = 100'000;
  std::vector<Column> cols(2, Column(kRows));
  std::vector<std::int64_t> values(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const std::size_t t = (r * 7919) % a.size();
    cols[0][r] = a[t];
    cols[1][r] = b[t];
    values[r] = static_cast<std::int64_t>(r % 13) - 6;
  }
  const auto spans = spans_of(cols);
  const auto got = tuples_on<agg::SumAggI64>(KeyCols(spans), values, Route::kPartitions);
  EXPECT_EQ(table_of(got), reference<agg::SumAggI64>(cols, values));
}

}  // namespace
}  // namespace native::multikey
