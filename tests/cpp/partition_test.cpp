// Partitioning: the hash bits of every key kind, the one stable scatter and partitions by
// key range.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "keys/tuple.hpp"
#include "partition/hash.hpp"
#include "partition/ranges.hpp"
#include "partition/scatter.hpp"
#include "pool/pool.hpp"

namespace native::partition {
namespace {

using namespace keys;

using Column = std::vector<std::int64_t>;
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
// The hash bits

TEST(PartitionHash, EveryKeyKindOfTheSameWordsHashesAlike) {
  // A one-word key, the tuple of one column, a tuple read from the columns and the same words
  // held elsewhere must meet in the same partition and the same map slot: the key kind is a
  // matter of storage, not of identity.
  const auto cols = random_columns(kMaxKeyColumns, 64, kMax, 7);
  const auto all = spans_of(cols);
  const std::uint64_t seed = 0x0123456789abcdefull;
  const HashParts parts;
  for (std::size_t row = 0; row < 64; ++row) {
    EXPECT_EQ(hash_key(seed, cols[0][row]), hash_key(seed, FixedKey<1>{{cols[0][row]}}));
    EXPECT_EQ(parts(cols[0][row]), parts(FixedKey<1>{{cols[0][row]}}));
    for_each_width([&]<int N>() {
      SCOPED_TRACE(N);
      const auto fixed = TupleKeys<N>(KeyCols(all.data(), N))(row);
      std::vector<std::int64_t> words(N);
      for (int j = 0; j < N; ++j) words[j] = cols[j][row];
      const std::span<const std::int64_t> loose(words);
      EXPECT_EQ(hash_key(seed, fixed), hash_words(seed, loose));
      EXPECT_EQ(parts(fixed), hash_words(parts.seed, loose) >> (64 - kPartBits));
      // Another seed gives another hash.
      EXPECT_NE(hash_key(seed, fixed), hash_key(seed ^ 1, fixed));
    });
  }
}

TEST(PartitionHash, PartitionsSpreadEvenKeysThatDifferOnlyInHighOrLowBits) {
  // Consecutive keys, keys differing only above bit 32, and tuples differing only in their
  // last word: each set fills every partition, none more than twice its share.
  constexpr std::size_t kKeys = 1 << 16;
  const HashParts parts;
  const auto check = [&](const char* name, auto key_of) {
    SCOPED_TRACE(name);
    std::vector<std::size_t> count(kParts, 0);
    for (std::size_t i = 0; i < kKeys; ++i) ++count[parts(key_of(i))];
    const auto [lo, hi] = std::minmax_element(count.begin(), count.end());
    EXPECT_GT(*lo, 0u);
    EXPECT_LT(*hi, 2 * kKeys / kParts);
  };
  check("consecutive", [](std::size_t i) { return static_cast<std::int64_t>(i); });
  check("high bits", [](std::size_t i) { return static_cast<std::int64_t>(i << 32); });
  check("last tuple word", [](std::size_t i) {
    return FixedKey<3>{{7, -7, static_cast<std::int64_t>(i)}};
  });
}

// ------------------------------------------------------------------------------------------
// The scatter

// Records of the sizes the group-by lays out: 16 bytes, 20 (packed to 4) and 24. Each holds
// its row and a check word, so a record written in part, or from the wrong buffer slot, shows.
struct Record16 {
  std::uint64_t row, check;
};
#pragma pack(push, 4)
struct Record20 {
  std::uint64_t row, check;
  std::uint32_t low;
};
#pragma pack(pop)
struct Record24 {
  std::uint64_t row, check, again;
};
static_assert(sizeof(Record16) == 16 && sizeof(Record20) == 20 && sizeof(Record24) == 24);

template <class Record>
Record record_of(std::size_t row) {
  const std::uint64_t r = row;
  if constexpr (std::is_same_v<Record, Record16>) return {r, ~r * 31};
  if constexpr (std::is_same_v<Record, Record20>) {
    return {r, ~r * 31, static_cast<std::uint32_t>(r)};
  }
  if constexpr (std::is_same_v<Record, Record24>) return {r, ~r * 31, r};
}

/// Calls f.template operator()<Record>() for every record size.
template <class F>
void for_each_record(F&& f) {
  f.template operator()<Record16>();
  f.template operator()<Record20>();
  f.template operator()<Record24>();
}

struct ScatterCase {
  std::string name;
  std::size_t n_rows;
  std::size_t (*part_of)(std::size_t row);
};

void PrintTo(const ScatterCase& c, std::ostream* os) { *os << c.name; }

// Each block's range of a partition starts wherever the ranges before it end, so most start
// and end inside a write-combining buffer's lines; the cases vary how.
std::vector<ScatterCase> scatter_cases() {
  return {
      {"hashed_rows", 300'000, [](std::size_t r) { return HashParts{}(std::int64_t(r % 5000)); }},
      {"one_row", 1, [](std::size_t) { return std::size_t{7}; }},
      {"fewer_rows_than_a_block", 1000, [](std::size_t r) { return r * 7 % 37; }},
      {"all_in_the_last_partition", 200'000, [](std::size_t) { return kParts - 1; }},
      {"descending_partitions", 150'000, [](std::size_t r) { return kParts - 1 - r % kParts; }},
      // Ranges of 1771 or 1772 records a block, in 37 partitions; the rest empty.
      {"sizes_off_the_buffer", 3 * kScatterBlockRows + 5,
       [](std::size_t r) { return r % 37 * 7; }},
      // A few records a block in every partition but 0, which holds the rest: ranges within
      // one buffer's lines, and ranges across the end of one.
      {"tiny_ranges_beside_a_large_one", 4 * kScatterBlockRows - 3,
       [](std::size_t r) { return r % 61 == 0 ? r / 61 % (kParts - 1) + 1 : std::size_t{0}; }},
      {"no_rows", 0, [](std::size_t) { return std::size_t{0}; }},
  };
}

struct Layout {
  std::vector<std::uint64_t> rows;  // the row at each position
  Vec<std::uint64_t> starts;
};

/// The layout of case c in records of type Record; fails the test on a record that does not
/// hold what its row gave.
template <class Record>
Layout layout_for(const ScatterCase& c) {
  const auto out = scatter(
      c.n_rows, [&](ScatterBlock, std::size_t row) { return c.part_of(row); }, record_of<Record>);
  Layout l;
  for (const Record& r : out.records) {
    const std::uint64_t row = r.row;  // a copy: a packed field binds to no reference
    const Record want = record_of<Record>(row);
    EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0) << "row " << row;
    l.rows.push_back(row);
  }
  l.starts = out.starts;
  return l;
}

class PartitionScatter : public testing::TestWithParam<ScatterCase> {};

TEST_P(PartitionScatter, EveryRowLandsOnceInItsPartitionInAscendingOrder) {
  const ScatterCase& c = GetParam();
  for_each_record([&]<class Record>() {
    SCOPED_TRACE(sizeof(Record));
    const Layout l = layout_for<Record>(c);
    ASSERT_EQ(l.starts.size(), kParts + 1);
    EXPECT_EQ(l.starts[0], 0u);
    EXPECT_EQ(l.starts[kParts], c.n_rows);
    ASSERT_EQ(l.rows.size(), c.n_rows);
    std::vector<int> seen(c.n_rows, 0);
    for (std::size_t p = 0; p < kParts; ++p) {
      ASSERT_LE(l.starts[p], l.starts[p + 1]);
      for (std::uint64_t pos = l.starts[p]; pos < l.starts[p + 1]; ++pos) {
        const std::uint64_t row = l.rows[pos];
        ASSERT_LT(row, c.n_rows);
        ++seen[row];
        ASSERT_EQ(c.part_of(row), p);
        if (pos > l.starts[p]) {
          ASSERT_LT(l.rows[pos - 1], row) << "partition " << p;
        }
      }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  });
}

TEST_P(PartitionScatter, OneWorkerAndManyGiveTheSameLayout) {
  const ScatterCase& c = GetParam();
  tbb::task_arena one(1), all;
  ASSERT_EQ(pool::with_arena(one, [] { return pool::pool_thread_count(); }), 1u);
  const Layout serial = pool::with_arena(one, [&] { return layout_for<Record20>(c); });
  const Layout parallel = pool::with_arena(all, [&] { return layout_for<Record20>(c); });
  EXPECT_EQ(serial.rows, parallel.rows);
  EXPECT_EQ(serial.starts, parallel.starts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartitionScatter, testing::ValuesIn(scatter_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PartitionScatterOfChangingKeys, EachRowIsAskedOnceAndEveryPositionWrittenOnce) {
  // A partition that changes on every question, as keys rewritten during a call give; with
  // folding, some answers say the row was folded, again changing with every question.
  const std::size_t n = 300'000;
  std::atomic<std::uint64_t> questions{0};
  std::vector<std::atomic<int>> asked(n), made(n);
  std::vector<std::size_t> answer(n);
  tbb::task_arena one(1), all;
  for (const bool folding : {false, true}) {
    for (tbb::task_arena* arena : {&one, &all}) {
      SCOPED_TRACE(std::string(folding ? "folding" : "plain") +
                   (arena == &one ? ", one worker" : ", default pool"));
      for (auto* v : {&asked, &made})
        for (auto& x : *v) x = 0;
      const auto part_of = [&](std::size_t row) {
        const std::uint64_t q = questions.fetch_add(1);
        ++asked[row];
        answer[row] = (row * 7 + q * 13) % (folding ? kParts + 1 : kParts);
        return answer[row];
      };
      const auto make = [&](std::size_t row) {
        ++made[row];
        return record_of<Record16>(row);
      };
      const auto out = pool::with_arena(*arena, [&] {
        const auto ask = [&](ScatterBlock block, std::size_t row) {
          EXPECT_EQ(block.index, row / kScatterBlockRows);
          return part_of(row);
        };
        if (!folding) return scatter(n, ask, make);
        return scatter<true>(n, ask, make);
      });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(asked[i].load(), 1) << "row " << i;
        ASSERT_EQ(made[i].load(), answer[i] == kFolded ? 0 : 1) << "row " << i;
        kept += answer[i] != kFolded;
      }
      ASSERT_EQ(out.starts[kParts], kept);
      ASSERT_EQ(out.records.size(), kept);
      // Every position holds a whole record of its own row, so each was written once. Each
      // row lands in the partition of its one answer, ascending within it.
      std::vector<int> seen(n, 0);
      for (std::size_t p = 0; p < kParts; ++p) {
        for (std::uint64_t pos = out.starts[p]; pos < out.starts[p + 1]; ++pos) {
          const Record16& r = out.records[pos];
          ASSERT_LT(r.row, n);
          ASSERT_EQ(r.check, record_of<Record16>(r.row).check) << "position " << pos;
          ++seen[r.row];
          ASSERT_EQ(answer[r.row], p);
          if (pos > out.starts[p]) {
            ASSERT_LT(out.records[pos - 1].row, r.row);
          }
        }
      }
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], answer[i] == kFolded ? 0 : 1);
    }
  }
}

TEST(PartitionScatterUnfolded, FoldedRowsLeaveNoGapAndTheRestKeepTheirLayout) {
  // The rows the caller folds: none, all, every other one, runs across the edges of blocks
  // and of 64-row words, all but the last row of an input ending inside a word. The rest must
  // lie as a scatter that folds none lays them out without the folded rows, whatever the
  // workers.
  struct Case {
    const char* name;
    std::size_t n_rows;
    bool (*folded)(std::size_t row);
  };
  constexpr std::size_t kB = kScatterBlockRows;
  const Case cases[] = {
      {"none", 3 * kB + 5, [](std::size_t) { return false; }},
      {"all", 2 * kB + 7, [](std::size_t) { return true; }},
      {"every_other", 100'001, [](std::size_t r) { return r % 2 == 1; }},
      {"runs_across_edges", 3 * kB + 37, [](std::size_t r) { return (r + 100) % kB < 230; }},
      {"all_but_the_last", 70'001, [](std::size_t r) { return r != 70'000; }},
  };
  const auto part = [](std::size_t r) { return HashParts{}(static_cast<std::int64_t>(r % 5000)); };
  tbb::task_arena one(1), all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint64_t>> want(kParts);
    for (std::size_t r = 0; r < c.n_rows; ++r) {
      if (!c.folded(r)) want[part(r)].push_back(r);
    }
    for (tbb::task_arena* arena : {&one, &all}) {
      SCOPED_TRACE(arena == &one ? "one worker" : "default pool");
      const auto out = pool::with_arena(*arena, [&] {
        return scatter<true>(
            c.n_rows,
            [&](ScatterBlock, std::size_t r) { return c.folded(r) ? kFolded : part(r); },
            record_of<Record20>);
      });
      ASSERT_EQ(out.starts.size(), kParts + 1);
      ASSERT_EQ(out.records.size(), out.starts[kParts]);
      for (std::size_t p = 0; p < kParts; ++p) {
        ASSERT_EQ(out.starts[p + 1] - out.starts[p], want[p].size()) << "partition " << p;
        for (std::size_t j = 0; j < want[p].size(); ++j) {
          const Record20& r = out.records[out.starts[p] + j];
          const Record20 expected = record_of<Record20>(want[p][j]);
          ASSERT_EQ(std::memcmp(&r, &expected, sizeof r), 0) << "partition " << p << " at " << j;
        }
      }
    }
  }
}

// ------------------------------------------------------------------------------------------
// Partitions by key range

TEST(RangeParts, AscendWithTheKeyAndBalanceSkewedKeys) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::mt19937_64 rng(3);
  constexpr std::size_t kRows = 200'000;
  struct Case {
    const char* name;
    Column keys;
    bool many_keys;  // enough distinct keys that no partition should hold much over its share
  };
  std::vector<Case> cases;
  {
    Column spread(kRows);
    for (auto& k : spread) k = static_cast<std::int64_t>(rng());
    cases.push_back({"spread over int64", spread, true});
    // Half the rows in a narrow cluster near the top: the cluster shares one bin of the
    // table, so its splitters are searched.
    Column skewed = spread;
    for (std::size_t r = 0; r < kRows; r += 2) {
      skewed[r] = kMax - 5000 - static_cast<std::int64_t>(rng() % 100'000);
    }
    cases.push_back({"half in a narrow cluster", skewed, true});
    // Keys rising with the row: a sample of contiguous runs must still spread its splitters.
    Column rising(kRows);
    for (std::size_t r = 0; r < kRows; ++r) rising[r] = kMin + static_cast<std::int64_t>(r) * 1000;
    cases.push_back({"rising with the row", rising, true});
    // Exponentially spread keys crowd the low bins.
    Column doubling(kRows);
    for (auto& k : doubling) k = static_cast<std::int64_t>(rng() >> (rng() % 48));
    cases.push_back({"exponentially spread", doubling, true});
  }
  cases.push_back({"all equal", Column(kRows, -7), false});
  cases.push_back({"int64 extremes, few rows", Column{kMax, kMin, 0, kMax, kMin + 1, kMax - 1, -1},
                   false});
  cases.push_back({"one row", Column{kMin}, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangeParts parts =
        RangeParts::of(c.keys.size(), [&](std::size_t r) { return c.keys[r]; });
    Column probe = c.keys;
    probe.insert(probe.end(), {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax});
    std::sort(probe.begin(), probe.end());
    std::size_t last = 0;
    for (std::int64_t k : probe) {
      const std::size_t p = parts(k);
      ASSERT_LT(p, kParts) << k;
      ASSERT_GE(p, last) << k;
      last = p;
    }
    std::vector<std::size_t> rows_in(kParts, 0);
    for (std::int64_t k : c.keys) ++rows_in[parts(k)];
    const std::size_t most = *std::max_element(rows_in.begin(), rows_in.end());
    if (c.many_keys) {
      EXPECT_LE(most, 4 * c.keys.size() / kParts);
    } else if (c.keys.size() == kRows) {
      EXPECT_EQ(most, kRows);  // equal keys share a partition
    }
  }
}

}  // namespace
}  // namespace native::partition
