// The first-seen multi-key drivers (32-bit and 64-bit first rows) and their tuple routes:
// results in first-row order against a std::map reference for every aggregation and arm, at
// one worker and at many; the two index widths agreeing; the general arm against the fixed
// arms; the refusals in check order, zero rows, and lengths that disagree aborting.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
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
constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;

enum class Idx { k32, k64 };
const char* name_of(Idx idx) { return idx == Idx::k32 ? "u32 driver" : "u64 driver"; }

using groupby::Route;

const char* route_name(Route r) {
  return r == Route::kAuto ? "public driver" : r == Route::kChunks ? "chunks" : "partitions";
}

/// The public driver (kAuto), or the tuple routes as they stand on `route`.
template <class Agg>
Result<MultiKeyResult<typename Agg::Out>> run_driver(Idx idx, KeyCols cols,
                                                     std::span<const typename Agg::Value> v,
                                                     Route route = Route::kAuto) {
  using detail::Order;
  if (route != Route::kAuto) {
    return idx == Idx::k32
               ? detail::groupby_tuples<Agg, std::uint32_t, Order::kFirstSeen>(cols, v, route)
               : detail::groupby_tuples<Agg, std::uint64_t, Order::kFirstSeen>(cols, v, route);
  }
  return idx == Idx::k32 ? radix_groupby_dispatch_firstseen_u32<Agg>(cols, v)
                         : radix_groupby_dispatch_firstseen_u64<Agg>(cols, v);
}

/// One group of a result, in result order.
template <class Out>
struct Group {
  Tuple key;
  Out value;
};

template <class Out>
std::vector<Group<Out>> groups_of(const MultiKeyResult<Out>& r) {
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(r.keys.size(), r.values.size() * r.n_keys);
  std::vector<Group<Out>> out;
  for (std::size_t g = 0; g < r.values.size(); ++g) {
    out.push_back({Tuple(r.keys.begin() + g * r.n_keys, r.keys.begin() + (g + 1) * r.n_keys),
                   r.values[g]});
  }
  return out;
}

/// The groups in order of their first row, each aggregated with the same policy in row order.
template <class Agg>
std::vector<Group<typename Agg::Out>> reference(const std::vector<Column>& cols,
                                                const std::vector<typename Agg::Value>& values) {
  std::map<Tuple, std::pair<std::size_t, typename Agg::State>> states;
  for (std::size_t r = 0; r < values.size(); ++r) {
    Tuple key;
    for (const auto& col : cols) key.push_back(col[r]);
    auto [it, is_new] = states.try_emplace(key, r, typename Agg::State{});
    Agg::update(it->second.second, values[r]);
  }
  std::vector<std::pair<std::size_t, Group<typename Agg::Out>>> by_first;
  for (const auto& [key, e] : states) by_first.push_back({e.first, {key, Agg::finalize(e.second)}});
  std::sort(by_first.begin(), by_first.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Group<typename Agg::Out>> out;
  for (auto& [first, g] : by_first) out.push_back(std::move(g));
  return out;
}

/// Float sums and means follow the scatter order, so they agree up to rounding only.
template <class Agg>
constexpr bool kRoundsByOrder =
    std::is_same_v<Agg, agg::SumAggF64> || std::is_same_v<Agg, agg::MeanAggF64>;

/// Same groups in the same order; NaN matches NaN.
template <class Agg>
void expect_same_groups(const std::vector<Group<typename Agg::Out>>& got,
                        const std::vector<Group<typename Agg::Out>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t g = 0; g < want.size(); ++g) {
    ASSERT_EQ(got[g].key, want[g].key) << "group " << g << " out of first-seen order";
    const auto w = want[g].value, v = got[g].value;
    if constexpr (std::is_same_v<typename Agg::Out, double>) {
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(v)) << "group " << g;
      } else if (kRoundsByOrder<Agg>) {
        EXPECT_NEAR(v, w, 1e-9 * (1 + std::abs(w))) << "group " << g;
      } else {
        EXPECT_EQ(v, w) << "group " << g;
      }
    } else {
      EXPECT_EQ(v, w) << "group " << g;
    }
  }
}

// ------------------------------------------------------------------------------------------
// Data

/// Zero pages that cost no memory until written: `n` words of address space kept off the
/// commit charge, so row indices past 2^32 can be named without 32 GiB of RAM.
class SparseWords {
 public:
  explicit SparseWords(std::size_t n) : bytes_(n * sizeof(std::int64_t)) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    words_ = p == MAP_FAILED ? nullptr : static_cast<std::int64_t*>(p);
  }
  ~SparseWords() {
    if (words_ != nullptr) ::munmap(words_, bytes_);
  }
  SparseWords(const SparseWords&) = delete;
  SparseWords& operator=(const SparseWords&) = delete;

  bool ok() const { return words_ != nullptr; }
  std::int64_t* data() const { return words_; }
  std::span<const std::int64_t> words(std::size_t n) const { return {words_, n}; }
  std::span<const double> doubles(std::size_t n) const {
    return {reinterpret_cast<const double*>(words_), n};
  }

 private:
  std::size_t bytes_;
  std::int64_t* words_;
};

// ------------------------------------------------------------------------------------------
// Against the reference, for every aggregation

template <class Agg>
class FirstSeenAgainstReference : public testing::Test {};

using AllAggs = testing::Types<agg::SumAggF64, agg::SumAggI64, agg::MeanAggF64, agg::MeanAggI64,
                               agg::MinAggF64, agg::MinAggI64, agg::MaxAggF64, agg::MaxAggI64,
                               agg::CountAggF64, agg::CountAggI64>;
TYPED_TEST_SUITE(FirstSeenAgainstReference, AllAggs);

TYPED_TEST(FirstSeenAgainstReference, EveryArmBothDriversOneWorkerAndMany) {
  using Agg = TypeParam;
  using V = typename Agg::Value;
  constexpr std::size_t kRows = 30'000;
  // Fixed arms 1, 2, 3, 10 and the general arm with 0 and 11 columns; up to 4000 tuples over
  // 30000 rows keep first appearances coming until late in the input.
  for (std::size_t width : {1, 2, 3, 10, 0, 11}) {
    SCOPED_TRACE(std::to_string(width) + " key columns");
    const auto cols = key_columns(width, 4000, kRows, width + 11);
    const auto values = value_column<V>(cols, kRows, width + 23);
    const auto spans = spans_of(cols);
    const auto want = reference<Agg>(cols, values);
    tbb::task_arena one(1), all;
    // The public drivers pack one column and take per-chunk maps for so few tuples; every
    // tuple route must give the same groups in the same order.
    for (const auto route : {Route::kAuto, Route::kChunks, Route::kPartitions}) {
      SCOPED_TRACE(route_name(route));
      std::vector<MultiKeyResult<typename Agg::Out>> serial;
      for (Idx idx : {Idx::k32, Idx::k64}) {
        SCOPED_TRACE(name_of(idx));
        const auto run = [&] {
          auto r = run_driver<Agg>(idx, KeyCols(spans), std::span<const V>(values), route);
          EXPECT_TRUE(r.ok());
          EXPECT_EQ(r.value().n_keys, width);
          return std::move(r).value();
        };
        serial.push_back(pool::with_arena(one, run));
        expect_same_groups<Agg>(groups_of(serial.back()), want);
        expect_same_groups<Agg>(groups_of(pool::with_arena(all, run)), want);
      }
      // One worker adds each group's values in ascending row order, so the two index widths
      // must agree to the bit.
      EXPECT_EQ(serial[0].keys, serial[1].keys);
      ASSERT_EQ(serial[0].values.size(), serial[1].values.size());
      for (std::size_t g = 0; g < serial[0].values.size(); ++g) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(serial[0].values[g]),
                  std::bit_cast<std::uint64_t>(serial[1].values[g]))
            << "group " << g;
      }
    }
  }
}

// ------------------------------------------------------------------------------------------
// The general arm against the fixed arms

TEST(FirstSeenGeneralArm, AgreesWithTheFixedArmOfTheSameTuples) {
  // Eleven columns repeat fixed column 0 after the ten fixed ones, so each general tuple is a
  // fixed tuple with that word appended; zero columns are one group, as one constant column.
  constexpr std::size_t kRows = 40'000;
  struct Case {
    std::size_t fixed_width, general_width;
  };
  for (const Case c : {Case{10, 11}, Case{1, 0}}) {
    auto fixed_cols = key_columns(c.fixed_width, 900, kRows, c.general_width + 5);
    if (c.general_width == 0) fixed_cols[0].assign(kRows, -4);
    std::vector<Column> general_cols;
    if (c.general_width > 0) {
      general_cols = fixed_cols;
      general_cols.push_back(fixed_cols[0]);
    }
    const auto values = value_column<std::int64_t>(fixed_cols, kRows, 3);
    const auto fixed_spans = spans_of(fixed_cols), general_spans = spans_of(general_cols);
    for (Idx idx : {Idx::k32, Idx::k64}) {
      SCOPED_TRACE(std::to_string(c.general_width) + " columns, " + name_of(idx));
      auto fixed = run_driver<agg::SumAggI64>(idx, KeyCols(fixed_spans),
                                              std::span<const std::int64_t>(values));
      auto general = run_driver<agg::SumAggI64>(idx, KeyCols(general_spans),
                                                std::span<const std::int64_t>(values));
      ASSERT_TRUE(fixed.ok() && general.ok());
      EXPECT_EQ(general.value().n_keys, c.general_width);
      auto expected = groups_of(fixed.value());
      for (auto& g : expected) {
        if (c.general_width == 0) {
          g.key.clear();
        } else {
          g.key.push_back(g.key[0]);
        }
      }
      expect_same_groups<agg::SumAggI64>(groups_of(general.value()), expected);
    }
  }
}

// ------------------------------------------------------------------------------------------
// Refusals and zero rows

TEST(FirstSeenDriver, RefusalsInCheckOrder) {
  // Every column is a span over zero pages; a refusal reads none of them.
  SparseWords words(k2To32 + 1);
  if (!words.ok()) GTEST_SKIP() << "no room for 32 GiB of address space";
  const std::string idx32 = msg::kIdx32Limit;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> col_lengths;
    std::uint64_t n_rows;
    bool u32_only;  // the u64 driver would run these in full
    std::string want;
  };
  std::vector<std::uint64_t> twelve(12, 100);
  twelve[5] = 99;
  twelve[8] = 98;
  const std::vector<Case> cases = {
      {"second_of_three", {5, 4, 3}, 5, false, format(msg::kKeyColumnLength, 1, 4, 5)},
      {"length_before_zero_rows", {3}, 0, false, format(msg::kKeyColumnLength, 0, 3, 0)},
      {"general_arm_first_bad_column", twelve, 100, false,
       format(msg::kKeyColumnLength, 5, 99, 100)},
      {"one_past_the_32_bit_limit", {k2To32}, k2To32, true, idx32},
      {"limit_in_the_general_arm_with_no_columns", {}, k2To32, true, idx32},
      {"limit_in_the_general_arm_with_eleven_columns",
       std::vector<std::uint64_t>(11, k2To32), k2To32, true, idx32},
      {"length_before_limit", {k2To32, k2To32 - 1}, k2To32, true,
       format(msg::kKeyColumnLength, 1, k2To32 - 1, k2To32)},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const std::int64_t>> cols;
    for (std::uint64_t len : c.col_lengths) cols.push_back(words.words(len));
    for (Idx idx : {Idx::k32, Idx::k64}) {
      if (c.u32_only && idx == Idx::k64) continue;
      SCOPED_TRACE(c.name + ", " + name_of(idx));
      const auto r = run_driver<agg::MeanAggF64>(idx, KeyCols(cols), words.doubles(c.n_rows));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.want);
    }
  }
}

TEST(FirstSeenDriver, ZeroRowsGiveAnEmptyResultWithTheColumnCount) {
  for (std::size_t n_cols : {0, 1, 3, 15}) {
    for (Idx idx : {Idx::k32, Idx::k64}) {
      SCOPED_TRACE(std::to_string(n_cols) + " columns, " + name_of(idx));
      const std::vector<Column> cols(n_cols);
      const auto spans = spans_of(cols);
      auto r = run_driver<agg::CountAggI64>(idx, KeyCols(spans), {});
      ASSERT_TRUE(r.ok());
      const auto& res = r.value();
      EXPECT_EQ(res.n_keys, n_cols);
      EXPECT_EQ(res.keys.capacity(), 0u);
      EXPECT_EQ(res.values.capacity(), 0u);
      EXPECT_FALSE(res.order.has_value());
    }
  }
}

// ------------------------------------------------------------------------------------------
// Lengths that disagree: a bug, reported and aborted on, never a dropped group

TEST(FirstSeenDeathTest, LengthsThatDisagreeAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto two_groups = [] {
    MultiKeyResult<double> r;
    r.n_keys = 1;
    r.keys = {4, 5};
    r.values = {1.0, 2.0};
    return r;
  };
  EXPECT_DEATH(
      {
        MultiKeyResult<double> none;
        const std::uint32_t first[] = {3};
        reorder_result_by_first_seen_u32(none, first);
      },
      msg::kFaultReorderLengths);
  EXPECT_DEATH(
      {
        auto r = two_groups();
        const std::uint64_t first[] = {3};
        reorder_result_by_first_seen_u64(r, first);
      },
      msg::kFaultReorderLengths);
}

}  // namespace
}  // namespace native::multikey
