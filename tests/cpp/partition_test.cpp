// Multi-key partitioning: key types, the partition hash, the two passes and the orderings of
// a multi-key result.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "partition/partition.hpp"
#include "pool/pool.hpp"

namespace native::partition {
namespace {

using Column = std::vector<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::vector<std::span<const std::int64_t>> spans_of(const std::vector<Column>& cols) {
  return {cols.begin(), cols.end()};
}

std::vector<Column> random_columns(std::size_t n_cols, std::size_t n_rows, std::int64_t card,
                                   std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> pick(-card, card);
  std::vector<Column> cols(n_cols, Column(n_rows));
  for (auto& col : cols)
    for (auto& w : col) w = pick(rng);
  return cols;
}

/// Calls f.template operator()<N>() for N = 1..10.
template <class F>
void for_each_width(F&& f) {
  [&]<int... I>(std::integer_sequence<int, I...>) {
    (f.template operator()<I + 1>(), ...);
  }(std::make_integer_sequence<int, static_cast<int>(kMaxKeyColumns)>{});
}

// ------------------------------------------------------------------------------------------
// Keys and the partition hash

TEST(PartitionKeys, CompositeKeyEqualityAndHashDoNotDependOnStorage) {
  // Rows 0 and 1 differ only in column 4; row 2 swaps the words of columns 0 and 1.
  const std::vector<Column> cols = {{1, 1, 2}, {2, 2, 1}, {-1, -1, -1}, {0, 0, 0}, {kMin, 0, kMin},
                                    {kMax, kMax, kMax}, {5, 5, 5}, {6, 6, 6}, {7, 7, 7},
                                    {8, 8, 8}, {9, 9, 9}, {10, 10, 10}};
  const auto all = spans_of(cols);
  const CompositeKeyHash hash;
  for (std::size_t n_cols : {0, 2, 5, 10, 11, 12}) {
    SCOPED_TRACE(n_cols);
    const KeyCols kc(all.data(), n_cols);
    const CompositeKey k0 = extract_key(kc, 0), k1 = extract_key(kc, 1), k2 = extract_key(kc, 2);
    ASSERT_EQ(k0.size(), n_cols);
    for (std::size_t j = 0; j < n_cols; ++j) EXPECT_EQ(k0.words()[j], cols[j][0]);
    const CompositeKey copy = k0;
    EXPECT_EQ(k0, copy);
    EXPECT_EQ(hash(k0), hash(copy));
    EXPECT_EQ(k0 == k1, n_cols <= 4);
    EXPECT_EQ(k0 == k2, n_cols == 0);
  }
  // A key that begins another is still another key.
  EXPECT_FALSE(extract_key(KeyCols(all.data(), 2), 0) == extract_key(KeyCols(all.data(), 3), 0));
}

TEST(PartitionHash, FollowsItsFormulaInEveryForm) {
  const auto cols = random_columns(kMaxKeyColumns, 32, kMax, 7);
  const auto all = spans_of(cols);
  const PartitionHashKeys keys = partition_hash_keys();
  const auto by_hand = [&](std::size_t n_cols, std::size_t row) {
    std::uint64_t s = keys.hash_init;
    for (std::size_t j = 0; j < n_cols; ++j) {
      s = fold_mul(s ^ static_cast<std::uint64_t>(cols[j][row]), 0x5851f42d4c957f2dull);
    }
    return std::rotl(fold_mul(s, keys.hash_pad), static_cast<int>(s % 64));
  };
  for (std::size_t row = 0; row < 32; ++row) {
    for_each_width([&]<int N>() {
      SCOPED_TRACE(N);
      const std::uint64_t fixed = compute_hash_fixed<N>(KeyCols(all), row);
      EXPECT_EQ(fixed, compute_hash_composite(KeyCols(all.data(), N), row));
      EXPECT_EQ(fixed, by_hand(N, row));
    });
    EXPECT_EQ(compute_hash_composite(KeyCols(), row), by_hand(0, row));
  }
}

// ------------------------------------------------------------------------------------------
// The passes

struct PassCase {
  std::string name;
  std::vector<Column> cols;
  std::size_t n_rows;
  bool one_partition;  // every row's tuple hashes to the same partition
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

/// `n_distinct` two-column tuples whose partition hash falls into partition 0, repeated.
std::vector<Column> tuples_in_one_partition(std::size_t n_distinct, std::size_t n_rows) {
  Column a, b;
  const PartitionHashKeys keys = partition_hash_keys();
  for (std::int64_t x = 0; a.size() < n_distinct; ++x) {
    const std::int64_t words[] = {x / 64, x % 64 - 32};
    if ((partition_hash(words, keys) & kPartitionMask) == 0) {
      a.push_back(words[0]);
      b.push_back(words[1]);
    }
  }
  std::vector<Column> cols(2, Column(n_rows));
  for (std::size_t i = 0; i < n_rows; ++i) {
    cols[0][i] = a[(i * 7919) % n_distinct];
    cols[1][i] = b[(i * 7919) % n_distinct];
  }
  return cols;
}

std::vector<PassCase> pass_cases() {
  std::vector<PassCase> cases;
  cases.push_back({"random_two_columns", random_columns(2, 200'000, 1000, 1), 200'000, false});
  cases.push_back({"one_row", random_columns(3, 1, 1000, 2), 1, true});
  cases.push_back({"one_key_tuple", {Column(100'000, 42), Column(100'000, -7)}, 100'000, true});
  cases.push_back(
      {"many_tuples_one_partition", tuples_in_one_partition(3000, 120'000), 120'000, true});
  cases.push_back({"general_arm_zero_columns", {}, 50'000, true});
  cases.push_back({"general_arm_eleven_columns", random_columns(11, 60'000, 3, 3), 60'000, false});
  return cases;
}

PartitionLayout layout_for(const PassCase& c) {
  const auto spans = spans_of(c.cols);
  const KeyCols kc(spans);
  switch (c.cols.size()) {
    case 1: return partition_rows<1>(kc, c.n_rows);
    case 2: return partition_rows<2>(kc, c.n_rows);
    case 3: return partition_rows<3>(kc, c.n_rows);
    default: return partition_rows<kCompositeArm>(kc, c.n_rows);
  }
}

/// Partition p's rows, sorted: the slices as sets of rows.
std::vector<std::vector<std::uint64_t>> slices_of(const PartitionLayout& l) {
  std::vector<std::vector<std::uint64_t>> out(kNumPartitions);
  for (std::size_t p = 0; p < kNumPartitions; ++p) {
    out[p].assign(l.partitioned_rows.begin() + l.partition_offsets[p],
                  l.partitioned_rows.begin() + l.partition_offsets[p + 1]);
    std::sort(out[p].begin(), out[p].end());
  }
  return out;
}

class PartitionPasses : public testing::TestWithParam<PassCase> {};

TEST_P(PartitionPasses, EveryRowLandsOnceInThePartitionItsHashNames) {
  const PassCase& c = GetParam();
  const auto spans = spans_of(c.cols);
  const PartitionLayout l = layout_for(c);
  const std::size_t n = c.n_rows;

  ASSERT_EQ(l.row_hashes.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(l.row_hashes[i], compute_hash_composite(KeyCols(spans), i)) << "row " << i;
  }
  ASSERT_EQ(l.partition_offsets.size(), kNumPartitions + 1);
  EXPECT_EQ(l.partition_offsets[0], 0u);
  EXPECT_EQ(l.partition_offsets[kNumPartitions], n);
  for (std::size_t p = 0; p < kNumPartitions; ++p) {
    EXPECT_EQ(l.partition_offsets[p + 1] - l.partition_offsets[p], l.partition_counts[p]);
    EXPECT_EQ(l.partition_cursors[p], l.partition_offsets[p + 1]);
  }
  std::vector<int> seen(n, 0);
  for (std::size_t p = 0; p < kNumPartitions; ++p) {
    for (std::size_t pos = l.partition_offsets[p]; pos < l.partition_offsets[p + 1]; ++pos) {
      const std::uint64_t row = l.partitioned_rows[pos];
      ASSERT_LT(row, n);
      ++seen[row];
      ASSERT_EQ(l.row_hashes[row] & kPartitionMask, p);
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  if (c.one_partition) {
    EXPECT_EQ(std::count(l.partition_counts.begin(), l.partition_counts.end(), 0u),
              static_cast<std::ptrdiff_t>(kNumPartitions - 1));
  }
}

TEST_P(PartitionPasses, OneWorkerAndManyGiveTheSameLayout) {
  const PassCase& c = GetParam();
  tbb::task_arena one(1), all;
  ASSERT_EQ(pool::with_arena(one, [] { return pool::pool_thread_count(); }), 1u);
  const PartitionLayout serial = pool::with_arena(one, [&] { return layout_for(c); });
  const PartitionLayout parallel = pool::with_arena(all, [&] { return layout_for(c); });
  EXPECT_EQ(serial.row_hashes, parallel.row_hashes);
  EXPECT_EQ(serial.partition_counts, parallel.partition_counts);
  EXPECT_EQ(slices_of(serial), slices_of(parallel));
}

INSTANTIATE_TEST_SUITE_P(Cases, PartitionPasses, testing::ValuesIn(pass_cases()),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------------------------------
// Ordering

template <class Out>
MultiKeyResult<Out> result_of(const std::vector<std::vector<std::int64_t>>& tuples,
                              std::size_t n_keys) {
  MultiKeyResult<Out> r;
  r.n_keys = n_keys;
  for (std::size_t g = 0; g < tuples.size(); ++g) {
    r.keys.insert(r.keys.end(), tuples[g].begin(), tuples[g].end());
    r.values.push_back(static_cast<Out>(g));
  }
  return r;
}

TEST(SortGroupbyResult, SmallCasesAndEmpty) {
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
    r.order.emplace(r.values.size(), 0);
    sort_groupby_result(r);
    EXPECT_FALSE(r.order.has_value());
    ASSERT_EQ(std::vector<std::int64_t>(r.values.begin(), r.values.end()), c.expected_groups);
    for (std::size_t j = 0; j < c.expected_groups.size(); ++j) {
      const auto& t = c.tuples[c.expected_groups[j]];
      EXPECT_TRUE(std::equal(t.begin(), t.end(), r.keys.begin() + j * c.n_keys));
    }
  }
  MultiKeyResult<double> empty;
  empty.n_keys = 3;
  sort_groupby_result(empty);
  EXPECT_EQ(empty.keys.capacity(), 0u);
  EXPECT_EQ(empty.values.capacity(), 0u);
}

TEST(SortGroupbyResult, ComparisonAndRadixPathsGiveTupleOrder) {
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
      sort_groupby_result(r);
      std::vector<std::size_t> expected(n);
      std::iota(expected.begin(), expected.end(), 0);
      std::sort(expected.begin(), expected.end(),
                [&](std::size_t a, std::size_t b) { return tuples[a] < tuples[b]; });
      ASSERT_EQ(r.values.size(), n);
      ASSERT_EQ(r.keys.size(), n * n_keys);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(r.values[j], static_cast<double>(expected[j])) << "position " << j;
        ASSERT_TRUE(std::equal(tuples[expected[j]].begin(), tuples[expected[j]].end(),
                               r.keys.begin() + j * n_keys));
      }
    }
  }
}

TEST(SortGroupbyResult, ZeroKeyColumnsKeepOrderOnTheRadixPath) {
  auto r = result_of<double>(std::vector<std::vector<std::int64_t>>(3000), 0);
  sort_groupby_result(r);
  for (std::size_t j = 0; j < 3000; ++j) ASSERT_EQ(r.values[j], static_cast<double>(j));
}

TEST(ReorderByFirstSeen, GroupsFollowTheirFirstRows) {
  const std::vector<std::vector<std::int64_t>> tuples = {{10, 1}, {20, 2}, {30, 3}};
  const std::vector<std::uint32_t> first32 = {7, 0, 3};
  const std::vector<std::uint64_t> first64 = {7, 0, 3};
  auto a = result_of<double>(tuples, 2);
  auto b = result_of<std::int64_t>(tuples, 2);
  reorder_result_by_first_seen_u32(a, std::span<const std::uint32_t>(first32));
  reorder_result_by_first_seen_u64(b, std::span<const std::uint64_t>(first64));
  EXPECT_EQ(std::vector<double>(a.values.begin(), a.values.end()), (std::vector<double>{1, 2, 0}));
  EXPECT_EQ(std::vector<std::int64_t>(b.values.begin(), b.values.end()),
            (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(std::vector<std::int64_t>(a.keys.begin(), a.keys.end()),
            (std::vector<std::int64_t>{20, 2, 30, 3, 10, 1}));
  EXPECT_EQ(a.keys, b.keys);
}

TEST(ReorderByFirstSeen, EveryPathGivesTheStableFirstRowOrder) {
  // Few groups sort on one thread; from 2048 distinct dense first rows rank in a bitmap; sparse
  // ones and ties (never in a driver result) take the parallel sort, ties in group order.
  struct Case {
    std::string name;
    std::size_t n_groups;
    std::uint64_t spread;  // first rows drawn below n_groups * spread
    bool distinct;
  };
  const std::vector<Case> cases = {
      {"below_2048", 2047, 3, true},
      {"dense_ranks", 5000, 3, true},
      {"one_row_per_group", 5000, 1, true},
      {"sparse", 5000, 1000, true},
      {"ties", 5000, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.n_groups + c.spread);
    std::vector<std::uint64_t> first64;
    std::set<std::uint64_t> used;
    while (first64.size() < c.n_groups) {
      const std::uint64_t row = rng() % (c.n_groups * c.spread);
      if (!c.distinct || used.insert(row).second) first64.push_back(row);
    }
    const std::vector<std::uint32_t> first32(first64.begin(), first64.end());
    std::vector<std::size_t> want(c.n_groups);
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(),
                     [&](std::size_t a, std::size_t b) { return first64[a] < first64[b]; });
    std::vector<std::vector<std::int64_t>> tuples;
    for (std::size_t g = 0; g < c.n_groups; ++g) {
      tuples.push_back({static_cast<std::int64_t>(g), -static_cast<std::int64_t>(g)});
    }
    auto a = result_of<double>(tuples, 2);
    auto b = result_of<std::int64_t>(tuples, 2);
    reorder_result_by_first_seen_u32(a, std::span<const std::uint32_t>(first32));
    reorder_result_by_first_seen_u64(b, std::span<const std::uint64_t>(first64));
    for (std::size_t j = 0; j < c.n_groups; ++j) {
      ASSERT_EQ(a.values[j], static_cast<double>(want[j])) << "position " << j;
      ASSERT_EQ(b.values[j], static_cast<std::int64_t>(want[j])) << "position " << j;
      ASSERT_EQ(a.keys[2 * j + 1], -static_cast<std::int64_t>(want[j]));
    }
    EXPECT_EQ(a.keys, b.keys);
  }
}

}  // namespace
}  // namespace native::partition
