// Partitioning: key tuples, the hash bits, the scatter, and the orderings of a multi-key
// result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

#include "keys/tuple.hpp"
#include "multikey/result.hpp"
#include "partition/hash.hpp"
#include "partition/scatter.hpp"
#include "pool/pool.hpp"

namespace native::partition {
namespace {

using namespace keys;
using multikey::MultiKeyResult;
using multikey::reorder_result_by_first_seen_u32;
using multikey::reorder_result_by_first_seen_u64;
using multikey::sort_groupby_result;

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
  const MapHash<CompositeKey> hash;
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

TEST(PartitionHash, OneFormulaForEveryKeyKind) {
  const auto cols = random_columns(kMaxKeyColumns, 32, kMax, 7);
  const auto all = spans_of(cols);
  const std::uint64_t seed = 0x0123456789abcdefull;
  const auto by_hand = [&](std::size_t n_cols, std::size_t row) {
    std::uint64_t s = seed;
    for (std::size_t j = 0; j < n_cols; ++j) {
      s = fold_mul(s ^ static_cast<std::uint64_t>(cols[j][row]), kMixA);
    }
    return fold_mul(s, kMixB ^ seed);
  };
  for (std::size_t row = 0; row < 32; ++row) {
    // A one-word key hashes as the one-column tuple of the same word.
    EXPECT_EQ(hash_key(seed, cols[0][row]), by_hand(1, row));
    for_each_width([&]<int N>() {
      SCOPED_TRACE(N);
      const KeyCols kc(all.data(), N);
      const auto fixed = TupleKeys<N>(kc)(row);
      EXPECT_EQ(hash_key(seed, fixed), by_hand(N, row));
      EXPECT_EQ(hash_key(seed, TupleKeys<kCompositeArm>(kc)(row)), by_hand(N, row));
    });
    EXPECT_EQ(hash_key(seed, TupleKeys<kCompositeArm>(KeyCols())(row)), by_hand(0, row));
    // The partition is the top bits under the process's partition seed.
    const HashParts parts;
    EXPECT_EQ(parts(cols[0][row]), hash_key(cached_hash_seeds()[2], cols[0][row]) >> (64 - kPartBits));
  }
}

// ------------------------------------------------------------------------------------------
// The scatter

struct ScatterCase {
  std::string name;
  std::size_t n_rows;
  std::size_t (*part_of)(std::size_t row);
};

void PrintTo(const ScatterCase& c, std::ostream* os) { *os << c.name; }

std::vector<ScatterCase> scatter_cases() {
  return {
      {"hashed_rows", 300'000, [](std::size_t r) { return HashParts{}(std::int64_t(r % 5000)); }},
      {"one_row", 1, [](std::size_t) { return std::size_t{7}; }},
      {"all_in_the_last_partition", 200'000, [](std::size_t) { return kParts - 1; }},
      {"descending_partitions", 150'000, [](std::size_t r) { return kParts - 1 - r % kParts; }},
      {"no_rows", 0, [](std::size_t) { return std::size_t{0}; }},
  };
}

struct Layout {
  std::vector<std::uint64_t> rows;  // the row at each position
  Vec<std::uint64_t> starts;
};

Layout layout_for(const ScatterCase& c) {
  Layout l;
  l.rows.assign(c.n_rows, ~std::uint64_t{0});
  l.starts = scatter_by_partition(c.n_rows, c.part_of,
                                  [&](std::uint64_t pos, std::size_t row) { l.rows[pos] = row; });
  return l;
}

class PartitionScatter : public testing::TestWithParam<ScatterCase> {};

TEST_P(PartitionScatter, EveryRowLandsOnceInItsPartitionInAscendingOrder) {
  const ScatterCase& c = GetParam();
  const Layout l = layout_for(c);
  ASSERT_EQ(l.starts.size(), kParts + 1);
  EXPECT_EQ(l.starts[0], 0u);
  EXPECT_EQ(l.starts[kParts], c.n_rows);
  std::vector<int> seen(c.n_rows, 0);
  for (std::size_t p = 0; p < kParts; ++p) {
    ASSERT_LE(l.starts[p], l.starts[p + 1]);
    for (std::uint64_t pos = l.starts[p]; pos < l.starts[p + 1]; ++pos) {
      const std::uint64_t row = l.rows[pos];
      ASSERT_LT(row, c.n_rows);
      ++seen[row];
      ASSERT_EQ(c.part_of(row), p);
      if (pos > l.starts[p]) ASSERT_LT(l.rows[pos - 1], row) << "partition " << p;
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
}

TEST_P(PartitionScatter, OneWorkerAndManyGiveTheSameLayout) {
  const ScatterCase& c = GetParam();
  tbb::task_arena one(1), all;
  ASSERT_EQ(pool::with_arena(one, [] { return pool::pool_thread_count(); }), 1u);
  const Layout serial = pool::with_arena(one, [&] { return layout_for(c); });
  const Layout parallel = pool::with_arena(all, [&] { return layout_for(c); });
  EXPECT_EQ(serial.rows, parallel.rows);
  EXPECT_EQ(serial.starts, parallel.starts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartitionScatter, testing::ValuesIn(scatter_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PartitionScatterOfChangingKeys, EachRowIsAskedOnceAndEveryPositionWrittenOnce) {
  // A partition that changes on every question, as keys rewritten during a call give.
  const std::size_t n = 300'000;
  std::atomic<std::uint64_t> questions{0};
  std::vector<std::atomic<int>> asked(n), emitted(n), written(n);
  std::vector<std::size_t> answer(n);
  std::atomic<bool> out_of_range{false};
  tbb::task_arena one(1), all;
  for (tbb::task_arena* arena : {&one, &all}) {
    for (auto* v : {&asked, &emitted, &written})
      for (auto& x : *v) x = 0;
    std::vector<std::uint64_t> rows(n, ~std::uint64_t{0});
    const Vec<std::uint64_t> starts = pool::with_arena(*arena, [&] {
      return scatter_by_partition(
          n,
          [&](std::size_t row) {
            const std::uint64_t q = questions.fetch_add(1);
            ++asked[row];
            answer[row] = (row * 7 + q * 13) % kParts;
            return answer[row];
          },
          [&](std::uint64_t pos, std::size_t row) {
            ++emitted[row];
            if (pos >= n) {
              out_of_range = true;
              return;
            }
            ++written[pos];
            rows[pos] = row;
          });
    });
    ASSERT_FALSE(out_of_range);
    ASSERT_EQ(starts[kParts], n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(asked[i].load(), 1) << "row " << i;
      ASSERT_EQ(emitted[i].load(), 1) << "row " << i;
      ASSERT_EQ(written[i].load(), 1) << "position " << i;
    }
    // Each row lands in the partition of its one answer, ascending within it.
    for (std::size_t p = 0; p < kParts; ++p) {
      for (std::uint64_t pos = starts[p]; pos < starts[p + 1]; ++pos) {
        ASSERT_EQ(answer[rows[pos]], p);
        if (pos > starts[p]) ASSERT_LT(rows[pos - 1], rows[pos]);
      }
    }
  }
}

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
