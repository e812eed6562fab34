// The order step on a result of any key width: key order on the comparison and radix paths,
// first-row order on every path, and lengths that disagree aborting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/messages.hpp"
#include "groupby/order.hpp"
#include "workers.hpp"

namespace native::groupby {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

/// Groups with the given key tuples (`n_keys` words each) and value g for group g.
template <class Out, class Row = NoRow>
Grouped<Out, Row> result_of(const std::vector<std::vector<std::int64_t>>& tuples,
                            std::size_t n_keys) {
  Grouped<Out, Row> r;
  r.resize(tuples.size(), n_keys);
  for (std::size_t g = 0; g < tuples.size(); ++g) {
    for (std::size_t j = 0; j < n_keys; ++j) r.keys[j][g] = tuples[g][j];
    r.values[g] = static_cast<Out>(g);
  }
  return r;
}

/// The tuple of group g.
template <class Out, class Row>
std::vector<std::int64_t> tuple_at(const Grouped<Out, Row>& r, std::size_t g) {
  std::vector<std::int64_t> t;
  for (const auto& col : r.keys) t.push_back(col[g]);
  return t;
}

TEST(KeyOrder, SmallCasesAndEmpty) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::int64_t>> tuples;
    std::size_t n_keys;
    std::vector<std::int64_t> expected_groups;
  };
  const std::vector<Case> cases = {
      {"column_0_first_negatives_first", {{0, 5}, {-1, 9}, {0, -3}}, 2, {1, 2, 0}},
      {"last_column_decides", {{3, 3, 2}, {3, 3, kMin}, {3, 3, kMax}}, 3, {1, 0, 2}},
      {"one_group", {{4, 4}}, 2, {0}},
      {"zero_key_columns_keep_order", {{}, {}, {}}, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = result_of<std::int64_t>(c.tuples, c.n_keys);
    order_by_key(r);
    EXPECT_TRUE(r.key_ordered);
    ASSERT_EQ(std::vector<std::int64_t>(r.values.begin(), r.values.end()), c.expected_groups);
    for (std::size_t j = 0; j < c.expected_groups.size(); ++j) {
      EXPECT_EQ(tuple_at(r, j), c.tuples[c.expected_groups[j]]);
    }
  }
  auto empty = result_of<double>({}, 3);
  order_by_key(empty);
  EXPECT_EQ(empty.keys.size(), 3u);
  EXPECT_EQ(empty.keys[0].capacity(), 0u);
  EXPECT_EQ(empty.values.capacity(), 0u);
}

TEST(KeyOrder, GroupsAlreadyInKeyOrderStay) {
  // The direct routes leave their groups in key order and say so; nothing moves.
  auto r = result_of<double>({{3}, {1}, {2}}, 1);
  r.key_ordered = true;
  order_by_key(r);
  EXPECT_EQ(std::vector<double>(r.values.begin(), r.values.end()), (std::vector<double>{0, 1, 2}));
}

TEST(KeyOrder, ComparisonAndRadixPathsGiveTupleOrder) {
  // Few distinct words per column, so ties run deep into the tuple; both sides of 2048.
  for (std::size_t n_keys : {1, 3}) {
    for (std::size_t n : {2047, 2048, 9000}) {
      SCOPED_TRACE(std::to_string(n_keys) + " columns, " + std::to_string(n) + " groups");
      std::mt19937_64 rng(n * 31 + n_keys);
      std::vector<std::vector<std::int64_t>> tuples;
      const auto word = [&]() -> std::int64_t {
        if (n_keys == 1) return static_cast<std::int64_t>(rng());
        if (rng() % 8 == 0) return rng() % 2 ? kMin : kMax;
        return static_cast<std::int64_t>(rng() % 40) - 20;
      };
      std::set<std::vector<std::int64_t>> used;
      while (tuples.size() < n) {
        std::vector<std::int64_t> t(n_keys);
        for (auto& w : t) w = word();
        if (used.insert(t).second) tuples.push_back(t);
      }
      auto r = result_of<double>(tuples, n_keys);
      order_by_key(r);
      std::vector<std::size_t> expected(n);
      std::iota(expected.begin(), expected.end(), 0);
      std::sort(expected.begin(), expected.end(),
                [&](std::size_t a, std::size_t b) { return tuples[a] < tuples[b]; });
      ASSERT_EQ(r.values.size(), n);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(r.values[j], static_cast<double>(expected[j])) << "position " << j;
        ASSERT_EQ(tuple_at(r, j), tuples[expected[j]]);
      }
    }
  }
}

TEST(KeyOrder, ZeroKeyColumnsKeepOrderOnTheRadixPath) {
  auto r = result_of<double>(std::vector<std::vector<std::int64_t>>(3000), 0);
  order_by_key(r);
  for (std::size_t j = 0; j < 3000; ++j) ASSERT_EQ(r.values[j], static_cast<double>(j));
}

TEST(FirstRowOrder, GroupsFollowTheirFirstRows) {
  auto a = result_of<double, std::uint32_t>({{10, 1}, {20, 2}, {30, 3}}, 2);
  auto b = result_of<std::int64_t, std::uint64_t>({{10, 1}, {20, 2}, {30, 3}}, 2);
  a.first_rows = {7, 0, 3};
  b.first_rows = {7, 0, 3};
  order_by_first_row(a);
  order_by_first_row(b);
  EXPECT_EQ(std::vector<double>(a.values.begin(), a.values.end()), (std::vector<double>{1, 2, 0}));
  EXPECT_EQ(std::vector<std::int64_t>(b.values.begin(), b.values.end()),
            (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(std::vector<std::int64_t>(a.keys[0].begin(), a.keys[0].end()),
            (std::vector<std::int64_t>{20, 30, 10}));
  EXPECT_EQ(std::vector<std::int64_t>(a.keys[1].begin(), a.keys[1].end()),
            (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(a.keys, b.keys);
  EXPECT_TRUE(a.first_rows.empty());
  EXPECT_FALSE(a.key_ordered);
}

/// Orders groups with first rows `first` (group g has value g and keys g, -g) by first row
/// and checks them against a stable sort of the groups by first row.
template <class Row>
void expect_stable_first_row_order(const std::vector<std::uint64_t>& first) {
  std::vector<std::size_t> want(first.size());
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(),
                   [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
  std::vector<std::vector<std::int64_t>> tuples;
  for (std::size_t g = 0; g < first.size(); ++g) {
    tuples.push_back({static_cast<std::int64_t>(g), -static_cast<std::int64_t>(g)});
  }
  auto r = result_of<std::int64_t, Row>(tuples, 2);
  for (std::size_t g = 0; g < first.size(); ++g) r.first_rows[g] = static_cast<Row>(first[g]);
  order_by_first_row(r);
  ASSERT_EQ(r.size(), first.size());
  for (std::size_t j = 0; j < first.size(); ++j) {
    ASSERT_EQ(r.values[j], static_cast<std::int64_t>(want[j])) << "position " << j;
    ASSERT_EQ(r.keys[0][j], static_cast<std::int64_t>(want[j]));
    ASSERT_EQ(r.keys[1][j], -static_cast<std::int64_t>(want[j]));
  }
}

TEST(FirstRowOrder, EveryPathGivesTheStableFirstRowOrder) {
  // Few groups sort; from 2048 groups with distinct dense first rows, groups rank in a bitmap,
  // whether they stand in a few ascending stretches of first rows or none; sparse ones and
  // ties (never in a real result) take the sort, ties in group order.
  struct Case {
    std::string name;
    std::size_t n_groups;
    std::uint64_t spread;  // first rows drawn below n_groups * spread
    bool distinct;
    std::size_t runs;  // cut into this many stretches, each sorted; 0: left as drawn
  };
  const std::vector<Case> cases = {
      {"below_2048", 2047, 3, true, 0},
      {"below_2048_in_runs", 2047, 3, true, 4},
      {"dense_ranks", 5000, 3, true, 0},
      {"one_row_per_group", 5000, 1, true, 0},
      {"sparse", 5000, 1000, true, 0},
      {"ties", 5000, 3, false, 0},
      {"one_run", 70000, 3, true, 1},
      // Every row a first row, row 0 and the last row among them; runs of very unequal length.
      {"runs_of_every_row", 70000, 1, true, 256},
      {"runs_dense", 70000, 3, true, 256},
      {"as_many_runs_as_merged", 70000, 2, true, 1024},
      {"more_runs_than_merged", 70000, 2, true, 1025},
      {"runs_too_sparse_for_bitmaps", 5000, 1000, true, 16},
      {"ties_across_runs", 70000, 3, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.n_groups + c.spread + c.runs);
    std::vector<std::uint64_t> first;
    std::set<std::uint64_t> used;
    while (first.size() < c.n_groups) {
      const std::uint64_t row = rng() % (c.n_groups * c.spread);
      if (!c.distinct || used.insert(row).second) first.push_back(row);
    }
    if (c.runs != 0) {
      // Slices of random lengths: the cut points drawn, so some runs are long, some short.
      std::set<std::size_t> cut_set = {0, c.n_groups};
      while (cut_set.size() < c.runs + 1) cut_set.insert(1 + rng() % (c.n_groups - 1));
      const std::vector<std::size_t> cuts(cut_set.begin(), cut_set.end());
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::sort(first.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                  first.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
      }
    }
    test_workers::on_one_and_many_workers([&] {
      expect_stable_first_row_order<std::uint32_t>(first);
      expect_stable_first_row_order<std::uint64_t>(first);
    });
  }
}

TEST(OrderDeathTest, LengthsThatDisagreeAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using WithRows = Grouped<double, std::uint64_t>;
  // First rows without groups are lost groups, not none.
  const auto first_rows_without_groups = [] {
    WithRows none = result_of<double, std::uint64_t>({}, 1);
    none.first_rows = {3};
    order_by_first_row(none);
  };
  const auto fewer_first_rows = [] {
    WithRows r = result_of<double, std::uint64_t>({{4}, {5}}, 1);
    r.first_rows = {3};
    order_by_first_row(r);
  };
  const auto a_short_key_column = [] {
    auto r = result_of<double>({{4, 1}, {5, 2}, {6, 3}}, 2);
    r.keys[1].pop_back();
    order_by_key(r);
  };
  EXPECT_DEATH(first_rows_without_groups(), msg::kFaultGroupLengths);
  EXPECT_DEATH(fewer_first_rows(), msg::kFaultGroupLengths);
  EXPECT_DEATH(a_short_key_column(), msg::kFaultGroupLengths);
}

}  // namespace
}  // namespace native::groupby
