// The group-by: every route x row kind x aggregation of the core against a plain ordered-map
// reference, on one worker and on several, for a key column and packed tuples; then
// the whole call (encode, group, order, decode) for every aggregation and order over one key
// column, packed tuples and tuples too wide to pack; the 32-bit row limit and zero rows; many
// tuples in one partition. Exact everywhere but float sums and means, which follow the
// splitting in their last bits.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "agg/agg.hpp"
#include "common/messages.hpp"
#include "groupby/first_row_merge.hpp"
#include "groupby/hot.hpp"
#include "groupby/instances.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"
#include "test_data.hpp"
#include "workers.hpp"

namespace {

using namespace native;
using groupby::NoRow;
using groupby::Order;
using groupby::Route;
using test_data::Column;
using test_data::Tuple;
using test_workers::on_one_and_many_workers;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// ------------------------------------------------------------------------------------------
// The core's routes against a reference

template <class A>
struct Reference {
  typename A::State state{};
  std::uint64_t first_row = 0;
};

/// Keys and values of `n_rows` rows: keys in [lo, lo + n_keys) scattered, with signed zeros,
/// NaN and an all-NaN group among float values.
template <class V>
struct Data {
  std::vector<std::int64_t> keys, keys_b;
  std::vector<V> values;
};

template <class V>
Data<V> make_data(std::size_t n_rows, std::int64_t lo, std::int64_t n_keys, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Data<V> d;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n_keys));
    d.keys.push_back(lo + k);
    d.keys_b.push_back(k % 7 - 3);
    if constexpr (std::is_same_v<V, double>) {
      const double pick[] = {0.0, -0.0, std::nan(""), 1.5, -2.25, 1e15, -1e-300};
      d.values.push_back(k == 0 ? std::nan("") : pick[rng() % 7] + static_cast<double>(k % 5));
    } else {
      const std::int64_t pick[] = {kMin, kMax, -1, 0, 7};
      d.values.push_back(rng() % 4 == 0 ? pick[rng() % 5] : static_cast<std::int64_t>(rng() % 1000));
    }
  }
  return d;
}

void expect_value(double got, double want, bool exact) {
  if (std::isnan(want)) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), 0x7FF8000000000000ull);
  } else if (exact) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want));
  } else {
    EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::abs(want)));
  }
}
void expect_value(std::int64_t got, std::int64_t want, bool) { EXPECT_EQ(got, want); }

/// Checks the groups `group(row)` gives, with first rows of row's type, against the
/// reference: every group in key order and in first-row order.
template <class A, class Keys, class Group>
void check_groups(const Keys& keys, std::span<const std::int64_t> group_of_row,
                  std::span<const typename A::Value> values, Group group) {
  std::map<std::int64_t, Reference<A>> want;
  for (std::size_t r = 0; r < values.size(); ++r) {
    auto [it, inserted] = want.try_emplace(group_of_row[r]);
    if (inserted) it->second.first_row = r;
    A::update(it->second.state, values[r]);
  }
  constexpr bool kExact = !test_data::kRoundsByOrder<A>;

  auto by_key = group(NoRow{});
  groupby::order_by_key(by_key);
  ASSERT_EQ(by_key.keys.size(), 1u);
  ASSERT_EQ(by_key.size(), want.size());
  std::size_t g = 0;
  for (const auto& [k, ref] : want) {
    EXPECT_EQ(by_key.keys[0][g], keys(ref.first_row));
    expect_value(by_key.values[g], A::finalize(ref.state), kExact);
    ++g;
  }

  std::vector<std::uint64_t> first_rows;
  for (const auto& [k, ref] : want) first_rows.push_back(ref.first_row);
  std::sort(first_rows.begin(), first_rows.end());
  const auto check_first_row_order = [&](auto by_row) {
    groupby::order_by_first_row(by_row);
    ASSERT_EQ(by_row.size(), first_rows.size());
    for (std::size_t i = 0; i < first_rows.size(); ++i) {
      EXPECT_EQ(by_row.keys[0][i], keys(first_rows[i]));
      expect_value(by_row.values[i], A::finalize(want.at(keys(first_rows[i])).state), kExact);
    }
  };
  check_first_row_order(group(std::uint64_t{}));
  check_first_row_order(group(std::uint32_t{}));
}

/// Groups `keys` on `route` and checks every group, in key order and in first-row order.
template <class A, class Keys>
void check_route(const Keys& keys, std::span<const std::int64_t> group_of_row,
                 std::span<const typename A::Value> values, Route route) {
  check_groups<A>(keys, group_of_row, values, [&](auto row) {
    return groupby::group_rows<A, decltype(row)>(keys, values, route);
  });
}

template <class A>
class Routes : public ::testing::Test {};
TYPED_TEST_SUITE(Routes, test_data::AllPolicies);

TYPED_TEST(Routes, EveryRouteMatchesTheReferenceOnOneAndManyWorkers) {
  using A = TypeParam;
  using V = typename A::Value;
  // Enough rows for a chunk to each of eight workers, and partitions of many rows.
  const auto d = make_data<V>(std::size_t{1} << 17, kMax - 5000, 3000, 11);
  const std::vector<std::span<const std::int64_t>> cols = {d.keys_b, d.keys};
  std::vector<keys::ColumnRange> ranges = {keys::column_range(d.keys_b),
                                           keys::column_range(d.keys)};
  const auto packed = keys::PackedKeys::plan(cols, ranges);
  ASSERT_TRUE(packed.has_value());
  const keys::ColumnKeys column{d.keys, keys::domain_of(ranges[1])};
  std::vector<std::int64_t> tuple_ids(d.keys.size());
  for (std::size_t r = 0; r < tuple_ids.size(); ++r) tuple_ids[r] = (*packed)(r);

  for (Route route : {Route::kDirect, Route::kChunks, Route::kRuns, Route::kPartitions,
                      Route::kSlotPartitions, Route::kKeyRanges, Route::kAuto}) {
    SCOPED_TRACE(static_cast<int>(route));
    on_one_and_many_workers([&] {
      check_route<A>(column, d.keys, std::span<const V>(d.values), route);
      check_route<A>(*packed, tuple_ids, std::span<const V>(d.values), route);
    });
  }
}

TYPED_TEST(Routes, DirectSlotsInPartWordsOverMoreChunksThanWorkers) {
  using A = TypeParam;
  using V = typename A::Value;
  // 13 keys amid 19 slots, the last slot INT64_MAX: presence words of 8 slots, the last only
  // partly used and some never marked; few slots give each worker several chunks to merge.
  const auto d = make_data<V>(200'000, kMax - 15, 13, 5);
  const keys::ColumnKeys column{d.keys, {kMax - 18, 19}};
  on_one_and_many_workers([&] {
    check_route<A>(column, d.keys, std::span<const V>(d.values), Route::kDirect);
  });
}

TEST(DirectRoute, KeysOutsideTheDomainFallBackToHashing) {
  // A domain that the keys overflow, as a caller rewriting keys during a call would cause.
  using A = agg::CountAggI64;
  const auto d = make_data<std::int64_t>(50'000, 0, 3000, 3);
  const keys::ColumnKeys column{d.keys, {0, 2000}};
  for (Route route : {Route::kDirect, Route::kSlotPartitions}) {
    auto g = groupby::group_rows<A, NoRow>(column, std::span<const std::int64_t>(d.values),
                                           route);
    EXPECT_EQ(g.size(), 3000u);
  }
}

TEST(DirectRoute, FirstRowsFromWhicheverChunkStartsEachGroup) {
  // Layouts in which later chunks start groups: each chunk its own keys, and later chunks
  // bringing new keys among those earlier chunks hold.
  using A = agg::MinAggF64;
  constexpr std::size_t kRows = 100'000;
  std::vector<std::int64_t> own(kRows), mixed(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    own[r] = static_cast<std::int64_t>(r * 3000 / kRows);
    mixed[r] = static_cast<std::int64_t>(r < kRows / 2 ? r % 500 : r % 1500);
  }
  std::vector<double> values(kRows);
  for (std::size_t r = 0; r < kRows; ++r) values[r] = static_cast<double>(r % 7) - 3.0;
  for (const auto* keys : {&own, &mixed}) {
    const keys::ColumnKeys column{*keys, keys::domain_of(keys::column_range(*keys))};
    on_one_and_many_workers([&] {
      check_route<A>(column, *keys, std::span<const double>(values), Route::kDirect);
    });
  }
}

// ------------------------------------------------------------------------------------------
// The whole call against a reference

/// One group of a result, in result order.
template <class Out>
struct Group {
  Tuple key;
  Out value;
  friend bool operator<(const Group& a, const Group& b) { return a.key < b.key; }
};

template <class Out, class Row>
std::vector<Group<Out>> groups_of(const groupby::Grouped<Out, Row>& r, std::size_t width) {
  EXPECT_EQ(r.keys.size(), width);
  EXPECT_TRUE(r.first_rows.empty());
  std::vector<Group<Out>> out;
  for (std::size_t g = 0; g < r.size(); ++g) {
    Tuple key;
    for (const auto& col : r.keys) key.push_back(col.at(g));
    out.push_back({key, r.values[g]});
  }
  return out;
}

/// The groups in order of their first row, each aggregated with the same policy in row order.
template <class Agg>
std::vector<Group<typename Agg::Out>> first_seen_reference(
    const std::vector<Column>& cols, const std::vector<typename Agg::Value>& values) {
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

/// Same groups in the same order; NaN matches NaN.
template <class Agg>
void expect_same_groups(const std::vector<Group<typename Agg::Out>>& got,
                        const std::vector<Group<typename Agg::Out>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t g = 0; g < want.size(); ++g) {
    ASSERT_EQ(got[g].key, want[g].key) << "group " << g << " out of order";
    const auto w = want[g].value, v = got[g].value;
    if constexpr (std::is_same_v<typename Agg::Out, double>) {
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(v)) << "group " << g;
      } else if (test_data::kRoundsByOrder<Agg>) {
        EXPECT_NEAR(v, w, 1e-9 * (1 + std::abs(w))) << "group " << g;
      } else {
        EXPECT_EQ(v, w) << "group " << g;
      }
    } else {
      EXPECT_EQ(v, w) << "group " << g;
    }
  }
}

template <class A>
class WholeCall : public ::testing::Test {};
TYPED_TEST_SUITE(WholeCall, test_data::AllPolicies);

TYPED_TEST(WholeCall, EveryOrderAndKeyKindAtOneWorkerAndAtMany) {
  using Agg = TypeParam;
  using V = typename Agg::Value;
  constexpr std::size_t kRows = 30'000;
  // One column; two and three columns of int64 extremes, too wide to pack; ten columns; and
  // two narrow columns that pack. Up to 4000 tuples over 30000 rows keep first appearances
  // coming until late in the input.
  struct Case {
    std::size_t width;
    bool narrow;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{10, false},
                       Case{2, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.narrow ? " narrow" : "") + " key columns");
    auto cols = test_data::key_columns(c.width, 4000, kRows, c.width + 11);
    if (c.narrow) {
      for (auto& col : cols)
        for (auto& w : col) w = w % 50;
    }
    const auto values = test_data::value_column<V>(cols, kRows, c.width + 23);
    const auto spans = test_data::spans_of(cols);
    const auto in_first_seen_order = first_seen_reference<Agg>(cols, values);
    auto in_key_order = in_first_seen_order;
    std::sort(in_key_order.begin(), in_key_order.end());
    on_one_and_many_workers([&] {
      const auto run = [&]<Order O>() {
        auto r = groupby::group_by<Agg, O>(spans, std::span<const V>(values));
        EXPECT_TRUE(r.ok());
        return groups_of(r.value(), c.width);
      };
      auto unordered = run.template operator()<Order::kUnordered>();
      std::sort(unordered.begin(), unordered.end());
      expect_same_groups<Agg>(unordered, in_key_order);
      expect_same_groups<Agg>(run.template operator()<Order::kByKey>(), in_key_order);
      expect_same_groups<Agg>(run.template operator()<Order::kFirstSeenU32>(), in_first_seen_order);
      expect_same_groups<Agg>(run.template operator()<Order::kFirstSeenU64>(), in_first_seen_order);
    });
  }
}

TEST(WholeCall, TupleRoutesAgreeWithTheReference) {
  // Few tuples take per-chunk maps on their own; per-chunk runs (here mostly of one row) and
  // partitions must give the same groups.
  using Agg = agg::MinAggF64;
  constexpr std::size_t kRows = 40'000;
  const auto cols = test_data::key_columns(3, 900, kRows, 5);
  const auto values = test_data::value_column<double>(cols, kRows, 6);
  const auto spans = test_data::spans_of(cols);
  const auto want = first_seen_reference<Agg>(cols, values);
  for (Route route : {Route::kChunks, Route::kRuns, Route::kPartitions}) {
    SCOPED_TRACE(static_cast<int>(route));
    auto g = groupby::group_rows<Agg, std::uint64_t>(keys::TupleKeys<3>(spans),
                                                std::span<const double>(values), route);
    groupby::order_by_first_row(g);
    expect_same_groups<Agg>(groups_of(g, 3), want);
  }
}

TEST(WholeCall, TuplesOnGuessedRangesFallBackWhenARowLiesOutside) {
  // Pairs over 200 x 4000 values take slot partitions packed on ranges guessed from a sample.
  // One row that no sample reads, outside the guess in either column, sends the call back to
  // the columns' full ranges, packed.
  using Agg = agg::MinAggF64;
  constexpr std::size_t kRows = 300'000, kUnsampledRow = 2000;
  std::mt19937_64 rng(9);
  std::vector<Column> clean(2, Column(kRows));
  for (std::size_t r = 0; r < kRows; ++r) {
    clean[0][r] = static_cast<std::int64_t>(rng() % 200);
    clean[1][r] = static_cast<std::int64_t>(rng() % 4000) - 2000;
  }
  struct Case {
    const char* name;
    std::size_t col;
    std::int64_t outside;  // 0: none
  };
  for (const Case c : {Case{"no row outside", 0, 0}, Case{"first column", 0, 500},
                       Case{"second column", 1, -1'000'000}}) {
    SCOPED_TRACE(c.name);
    auto cols = clean;
    if (c.outside != 0) cols[c.col][kUnsampledRow] = c.outside;
    const auto values = test_data::value_column<double>(cols, kRows, 4);
    const auto spans = test_data::spans_of(cols);
    const auto want = first_seen_reference<Agg>(cols, values);
    groupby::CallSamples samples(spans);
    auto call = groupby::plan_call<Agg, std::uint32_t>(spans, kRows, false, samples,
                                                       groupby::Stage::kFirst);
    ASSERT_TRUE(call.form == groupby::KeyForm::kPackedOnGuess ||
                call.form == groupby::KeyForm::kPackedFitted);
    auto on_guess = groupby::group_rows<Agg, std::uint32_t>(
        keys::CheckedPackedKeys{*call.packed}, std::span<const double>(values), call.plan);
    EXPECT_EQ(on_guess.has_value(), c.outside == 0);
    if (c.outside != 0) {
      call = groupby::plan_call<Agg, std::uint32_t>(spans, kRows, false, samples,
                                                    groupby::Stage::kFullRange);
      ASSERT_EQ(call.form, groupby::KeyForm::kPacked);
      const auto full = keys::pack_key_columns(spans);
      ASSERT_TRUE(full);
      EXPECT_EQ(call.domain().n_slots, full->domain().n_slots);
      on_guess = groupby::group_rows<Agg, std::uint32_t>(*call.packed,
                                                         std::span<const double>(values), call.plan);
      ASSERT_TRUE(on_guess);
    }
    EXPECT_EQ(on_guess->size(), want.size());
    on_one_and_many_workers([&] {
      auto r = groupby::group_by<Agg, Order::kFirstSeenU32>(spans, std::span<const double>(values));
      ASSERT_TRUE(r.ok());
      expect_same_groups<Agg>(groups_of(r.value(), 2), want);
    });
  }
}

TEST(WholeCall, AColumnOnItsSampledRangeFallsBackWhenAKeyLiesOutside) {
  // Every row its own key, three apart: slot partitions over the range a sample of the column
  // shows. One key that no sample reads, far outside it, sends the call back to the column's
  // full range, too wide for slots a row.
  using Agg = agg::SumAggI64;
  constexpr std::size_t kRows = 300'000, kUnsampledRow = 2000;
  std::mt19937_64 rng(11);
  Column clean(kRows);
  for (std::size_t r = 0; r < kRows; ++r) clean[r] = -3 * static_cast<std::int64_t>(r);
  std::shuffle(clean.begin(), clean.end(), rng);
  for (const bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "a key outside" : "all keys inside");
    std::vector<Column> cols = {clean};
    if (outside) cols[0][kUnsampledRow] = 5'000'000;
    const auto values = test_data::value_column<std::int64_t>(cols, kRows, 12);
    const auto spans = test_data::spans_of(cols);
    const auto in_first_seen_order = first_seen_reference<Agg>(cols, values);
    auto in_key_order = in_first_seen_order;
    std::sort(in_key_order.begin(), in_key_order.end());
    on_one_and_many_workers([&] {
      const std::span<const std::int64_t> v(values);
      auto by_key = groupby::group_by<Agg, Order::kByKey>(spans, v);
      ASSERT_TRUE(by_key.ok());
      expect_same_groups<Agg>(groups_of(by_key.value(), 1), in_key_order);
      auto first_seen = groupby::group_by<Agg, Order::kFirstSeenU32>(spans, v);
      ASSERT_TRUE(first_seen.ok());
      expect_same_groups<Agg>(groups_of(first_seen.value(), 1), in_first_seen_order);
    });
  }
}

// ------------------------------------------------------------------------------------------
// The row limit and zero rows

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
  std::span<const std::int64_t> words(std::size_t n) const { return {words_, n}; }
  std::span<const double> doubles(std::size_t n) const {
    return {reinterpret_cast<const double*>(words_), n};
  }

 private:
  std::size_t bytes_;
  std::int64_t* words_;
};

TEST(WholeCall, ThirtyTwoBitFirstRowsRefuseMoreRowsThanTheyName) {
  // Every column is a span over zero pages; the refusal reads none of them.
  constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;
  SparseWords words(k2To32);
  if (!words.ok()) GTEST_SKIP() << "no room for 32 GiB of address space";
  for (std::size_t width : {1, 2, 10}) {
    SCOPED_TRACE(width);
    const std::vector<std::span<const std::int64_t>> cols(width, words.words(k2To32));
    const auto r = groupby::group_by<agg::MeanAggF64, Order::kFirstSeenU32>(
        cols, words.doubles(k2To32));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, msg::kIdx32Limit);
  }
}

TEST(WholeCall, ZeroRowsGiveEmptyColumns) {
  for (std::size_t n_cols : {1, 3, 10}) {
    SCOPED_TRACE(n_cols);
    const std::vector<Column> cols(n_cols);
    const auto spans = test_data::spans_of(cols);
    auto r = groupby::group_by<agg::CountAggI64, Order::kFirstSeenU32>(spans, {});
    ASSERT_TRUE(r.ok());
    const auto& g = r.value();
    ASSERT_EQ(g.keys.size(), n_cols);
    for (const auto& col : g.keys) EXPECT_EQ(col.capacity(), 0u);
    EXPECT_EQ(g.values.capacity(), 0u);
  }
}

// ------------------------------------------------------------------------------------------
// Many tuples in one partition

TEST(WholeCall, ManyTuplesInOnePartition) {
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
  const auto spans = test_data::spans_of(cols);
  auto got = groupby::group_rows<agg::SumAggI64, NoRow>(
      keys::TupleKeys<2>(spans), std::span<const std::int64_t>(values), Route::kPartitions);
  groupby::order_by_key(got);
  std::map<Tuple, double> want;
  for (std::size_t r = 0; r < kRows; ++r) want[{cols[0][r], cols[1][r]}] += values[r];
  ASSERT_EQ(got.size(), want.size());
  std::size_t g = 0;
  for (const auto& [key, sum] : want) {
    EXPECT_EQ((Tuple{got.keys[0][g], got.keys[1][g]}), key);
    EXPECT_EQ(got.values[g], sum);
    ++g;
  }
}

TEST(WholeCall, OneWorkersMapHoldsNoGroupsOfItsLastPartition) {
  // A worker folds partition after partition into one map: 20000 keys crowded into one hash
  // partition grow a map that is freed afterwards, the other partitions' small maps are kept
  // emptied. On one worker every partition follows another on the same map; no group may
  // leak into the next partition's groups, in any order.
  using A = agg::MinAggF64;
  const partition::HashParts parts;
  std::vector<std::int64_t> crowded, spread;
  for (std::int64_t k = 1; crowded.size() < 20'000 || spread.size() < 3'000; ++k) {
    const std::int64_t key = k * 1009;
    if (parts(key) == 7) {
      if (crowded.size() < 20'000) crowded.push_back(key);
    } else if (spread.size() < 3'000) {
      spread.push_back(key);
    }
  }
  // Each crowded key twice, half the input apart; the spread keys in between.
  std::vector<Column> cols(1);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < crowded.size(); ++i) {
      cols[0].push_back(crowded[i]);
      cols[0].push_back(spread[(i * 7 + round) % spread.size()]);
    }
  }
  std::vector<double> values(cols[0].size());
  for (std::size_t r = 0; r < values.size(); ++r) values[r] = static_cast<double>(r % 11) - 5.0;
  const auto first_seen = first_seen_reference<A>(cols, values);
  auto by_key = first_seen;
  std::sort(by_key.begin(), by_key.end());
  const keys::ColumnKeys column{cols[0], keys::Domain{}};
  const std::span<const double> vals(values);
  on_one_and_many_workers([&] {
    auto unordered = groupby::group_rows<A, NoRow>(column, vals, Route::kPartitions);
    groupby::order_by_key(unordered);
    expect_same_groups<A>(groups_of(unordered, 1), by_key);
    auto in_first_seen = groupby::group_rows<A, std::uint32_t>(column, vals, Route::kPartitions);
    groupby::order_by_first_row(in_first_seen);
    expect_same_groups<A>(groups_of(in_first_seen, 1), first_seen);
  });
}

TEST(SlotPartitions, TakeRangesWiderThanOneTableAndKeepKeyOrder) {
  // Every row its own key, three slots a row apart: the range's one table would not fit the
  // hash routes' memory, but each partition holds its own slice only while it folds.
  using A = agg::MinAggF64;
  const std::size_t n_rows = std::size_t{1} << 18;
  std::vector<std::int64_t> keys(n_rows);
  std::vector<double> values(n_rows);
  std::mt19937_64 rng(5);
  for (std::size_t r = 0; r < n_rows; ++r) keys[r] = -3 * static_cast<std::int64_t>(r);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (std::size_t r = 0; r < n_rows; ++r) values[r] = static_cast<double>(rng() % 1000) - 500;
  const keys::ColumnKeys column{keys, keys::domain_of(keys::column_range(keys))};
  ASSERT_FALSE((groupby::dense_tables_fit<A, NoRow>(n_rows, column.domain(), 1)));
  ASSERT_EQ((groupby::plan_route<A, NoRow>(column, n_rows, false).route), Route::kSlotPartitions);
  on_one_and_many_workers([&] {
    check_route<A>(column, keys, std::span<const double>(values), Route::kAuto);
    auto g = groupby::group_rows<A, NoRow>(column, std::span<const double>(values));
    EXPECT_TRUE(g.key_ordered);
  });
}

// ------------------------------------------------------------------------------------------
// Hot keys folded before the scatter

TEST(HotKeys, SampleTakesFewKeysOnlyWhenTheyHoldMuchOfTheRows) {
  // Keys drawn from `hot` keys for a share of the rows, the others each a key of its own, or
  // every key in a run of 10 rows, which no sample may take for hot keys.
  constexpr std::size_t kRows = 300'000;
  struct Case {
    const char* name;
    std::size_t hot;      // keys the hot rows are drawn from
    double share;         // of the rows
    bool late;            // the other rows all at the end, not spread
    std::size_t want;     // hot keys found
    bool in_runs = false;
  };
  std::mt19937_64 rng(17);
  for (const Case& c : {Case{"late", 100, 0.9, true, 100}, Case{"spread", 100, 0.9, false, 100},
                        Case{"every row in 3 keys", 3, 1.0, false, 3},
                        Case{"too small a share", 20, 0.2, false, 0},
                        Case{"too many keys", 1000, 0.9, false, 0},
                        Case{"every row distinct", 0, 0.0, false, 0},
                        Case{"runs of 10 rows", 0, 0.0, true, 0, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> keys(kRows);
    const auto n_hot = static_cast<std::size_t>(c.share * kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      keys[r] = r < n_hot ? 1'000'003 * static_cast<std::int64_t>(rng() % c.hot)
                          : -static_cast<std::int64_t>(r) - 1;
      if (c.in_runs) keys[r] = 1'000'003 * static_cast<std::int64_t>(r / 10);
    }
    if (!c.late) std::shuffle(keys.begin(), keys.end(), rng);
    const keys::ColumnKeys column{keys, keys::Domain{}};
    const auto hot = groupby::HotKeys::sampled(column, kRows);
    // A few hot keys may find their slot taken.
    EXPECT_LE(hot.size(), c.want);
    EXPECT_GE(hot.size() + 1 + c.want / 10, c.want);
    for (std::size_t j = 0; j < hot.size(); ++j) {
      EXPECT_EQ(hot.find(hot.key(j)), j);
      EXPECT_EQ(hot.key(j) % 1'000'003, 0);
    }
    if (!hot.empty()) {
      EXPECT_EQ(hot.find(-5), groupby::HotKeys::kCold);
    }
  }
}

TEST(HotRows, BlockTablesMergeInBlockOrder) {
  // Rows of hot keys on both sides of every block edge and in between, their values
  // signed zeros and ties: each group merged over the blocks must equal the group folded row
  // by row, zero signs and first rows included; a hot key without rows has no group.
  constexpr std::size_t kB = partition::kScatterBlockRows;
  // A key may lose its slot to a hotter one (the slots follow a seed of the call's own).
  const std::vector<std::int64_t> candidates = {40, -7, kMax, kMin, 99};
  const groupby::HotKeys hot_keys(candidates);
  ASSERT_GE(hot_keys.size(), 3u);
  const std::size_t n_coming = hot_keys.size() - 1;  // the last key never comes
  std::vector<std::size_t> rows;
  for (std::size_t c = 1; c <= 3; ++c) {
    for (std::size_t d = 0; d < 5; ++d) rows.push_back(c * kB - 5 + 2 * d);
  }
  for (std::size_t r = 7; r < 3 * kB + 40; r += 4099) rows.push_back(r);
  std::sort(rows.begin(), rows.end());
  const double pick[] = {0.0, -0.0, 1.0, -0.0, 0.0, -1.0, 1.0};
  const auto check = [&]<class Agg>() {
    groupby::HotRows<Agg, std::uint64_t> hot(hot_keys, 3 * kB + 40);
    const auto folder = hot.folder();
    std::map<std::int64_t, Reference<Agg>> want;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t r = rows[i], j = i % n_coming;
      const double v = pick[(i * 3 + r) % 7];
      folder.fold(partition::ScatterBlock{r / kB}, r, j, v);
      auto [it, fresh] = want.try_emplace(hot_keys.key(j));
      if (fresh) it->second.first_row = r;
      Agg::update(it->second.state, v);
    }
    const auto groups = hot.groups();
    ASSERT_EQ(groups.size(), want.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto& ref = want.at(groups.keys[g]);
      EXPECT_EQ(groups.entries[g].first_row, ref.first_row) << "key " << groups.keys[g];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(groups.entries[g].state.best),
                std::bit_cast<std::uint64_t>(ref.state.best))
          << "key " << groups.keys[g];
    }
  };
  on_one_and_many_workers([&] {
    check.template operator()<agg::MinAggF64>();
    check.template operator()<agg::MaxAggF64>();
  });
}

TEST(HotRows, RoutesFoldHotKeysToTheSameGroups) {
  // Layouts whose sample finds hot keys, on every route that folds them, in key order and in
  // first-row order: the rows of a few keys followed by a tenth of the rows each a key of its
  // own; every row hot; hot rows only around the edges of the scatter's blocks, so that hot
  // groups span blocks and every block starts and ends with them; hot keys spread among a
  // tail of rare ones. Values are signed zeros and ties, so a group's rows folded out of
  // order show in min and max.
  constexpr std::size_t kB = partition::kScatterBlockRows;
  constexpr std::size_t kRows = 4 * kB + 123;
  std::mt19937_64 rng(23);
  const auto hot_key = [&](std::size_t n) {
    return static_cast<std::int64_t>((rng() % n) * 0x9E3779B97F4A7C15);
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> keys;
  };
  std::vector<Case> cases = {{"late", {}}, {"every_row_hot", {}}, {"at_block_edges", {}},
                             {"spread_with_a_tail", {}}};
  for (std::size_t r = 0; r < kRows; ++r) {
    const auto own = -static_cast<std::int64_t>(r) - 1;
    cases[0].keys.push_back(r < kRows * 9 / 10 ? hot_key(20) : own);
    cases[1].keys.push_back(hot_key(6));
    cases[2].keys.push_back((r + kB / 4) % kB < kB / 2 ? hot_key(12) : own);
    cases[3].keys.push_back(rng() % 10 < 7 ? hot_key(50) : own);
  }
  std::vector<double> zeros(kRows);
  std::vector<std::int64_t> ints(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    zeros[r] = rng() % 3 == 0 ? 1.0 : rng() % 2 ? 0.0 : -0.0;
    ints[r] = static_cast<std::int64_t>(rng() % 7) - 3;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const keys::ColumnKeys column{c.keys, keys::Domain{}};
    ASSERT_FALSE(groupby::HotKeys::sampled(column, kRows).empty());
    for (Route route : {Route::kPartitions, Route::kKeyRanges}) {
      SCOPED_TRACE(static_cast<int>(route));
      on_one_and_many_workers([&] {
        check_route<agg::MinAggF64>(column, c.keys, std::span<const double>(zeros), route);
        check_route<agg::MaxAggF64>(column, c.keys, std::span<const double>(zeros), route);
        check_route<agg::SumAggI64>(column, c.keys, std::span<const std::int64_t>(ints), route);
      });
    }
  }
}

// ------------------------------------------------------------------------------------------
// First-seen order handed over by partitions

TEST(FirstRowMerge, MergeIntoFirstRowOrderWhereverTheRowsFall) {
  // Runs of ascending first rows, as partitions hand them over; the merge reads each group's
  // key at its first row. Windows of rows: first rows on their edges, far apart with many
  // empty windows between, crowded into one run, and every row a group.
  constexpr std::uint64_t kW = groupby::kMergeWindowRows;
  struct Keys {
    std::int64_t operator()(std::size_t row) const { return 7 * static_cast<std::int64_t>(row) - 3; }
  };
  struct Case {
    std::string name;
    std::vector<std::uint64_t> rows;
    std::size_t n_runs;
    bool one_run;  // every group in run n_runs / 2, the others empty
  };
  std::vector<std::uint64_t> far, every;
  for (std::uint64_t i = 0; i < 40; ++i) far.push_back(i * (5 * kW + 17) + i % 3);
  for (std::uint64_t r = 0; r < 3 * kW + 100; ++r) every.push_back(r);
  const std::vector<Case> cases = {
      {"one_group_at_row_0", {0}, 256, false},
      {"window_edges", {kW - 1, kW, 0, 2 * kW - 1, 2 * kW, kW + 1}, 3, false},
      {"far_apart", far, 256, false},
      {"crowded_into_one_run", every, 256, true},
      {"every_row_a_group", every, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_one_and_many_workers([&] {
      // Rows dealt to runs at random, so each run holds an ascending subset.
      std::vector<std::uint64_t> sorted = c.rows;
      std::sort(sorted.begin(), sorted.end());
      std::mt19937_64 rng(sorted.size());
      Vec<groupby::FirstRowGroups<double, std::uint32_t>> runs(c.n_runs);
      for (std::uint64_t row : sorted) {
        auto& run = runs[c.one_run ? c.n_runs / 2 : rng() % c.n_runs];
        run.rows.push_back(static_cast<std::uint32_t>(row));
        run.values.push_back(0.5 * static_cast<double>(row));
      }
      const auto g = groupby::merge_by_first_row(Keys{}, runs);
      EXPECT_TRUE(g.row_ordered);
      EXPECT_TRUE(g.first_rows.empty());
      ASSERT_EQ(g.keys.size(), 1u);
      ASSERT_EQ(g.size(), sorted.size());
      ASSERT_EQ(g.keys[0].size(), sorted.size());
      for (std::size_t j = 0; j < sorted.size(); ++j) {
        ASSERT_EQ(g.keys[0][j], Keys{}(sorted[j])) << "position " << j;
        ASSERT_EQ(g.values[j], 0.5 * static_cast<double>(sorted[j])) << "position " << j;
      }
    });
  }
}

TEST(FirstRowMerge, FirstRowPlacesHandOverInPlaceOrderAndForgetTheLastPartition) {
  // Places marked out of order, on and beside the bitmap's word edges, hand their groups over
  // in place order with the rows their records carry, values bit for bit (a signed zero, a
  // 64-bit integer in a float's place); the next partition, shorter, starts with no marks.
  using Rec = groupby::RowRecord<double, std::uint32_t>;
  std::vector<Rec> first(200), second(70);
  for (std::size_t i = 0; i < first.size(); ++i) {
    first[i] = {0, 1.5, static_cast<std::uint32_t>(7 * i)};
  }
  for (std::size_t i = 0; i < second.size(); ++i) {
    second[i] = {0, 2.5, static_cast<std::uint32_t>(3 * i)};
  }
  groupby::FirstRowPlaces<Rec> places;
  places.start(std::span(first));
  const std::map<std::uint64_t, double> parked = {
      {199, 4.0}, {64, -0.0}, {0, 1.0}, {63, 2.0}, {5, 3.0}};
  for (const std::uint64_t at : {199, 64, 0, 63, 5}) places.park(at, parked.at(at));
  std::vector<double> values(8);
  std::vector<std::uint32_t> rows(8);
  ASSERT_EQ(places.size(), parked.size());
  places.write(values.data(), rows.data());
  std::size_t g = 0;
  for (const auto& [at, v] : parked) {  // in place order
    EXPECT_EQ(rows[g], 7 * at);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(values[g]), std::bit_cast<std::uint64_t>(v));
    ++g;
  }
  const double kept = first[6].value;  // a copy: a packed field binds to no reference
  EXPECT_EQ(kept, 1.5);                // a record without a group keeps its value
  places.start(std::span(second));
  places.park(69, kMin);
  places.park(1, std::int64_t{-1});
  std::vector<std::int64_t> ints(8);
  ASSERT_EQ(places.size(), 2u);
  places.write(ints.data(), rows.data());
  EXPECT_EQ(ints[0], -1);
  EXPECT_EQ(rows[0], 3u);
  EXPECT_EQ(ints[1], kMin);
  EXPECT_EQ(rows[1], 207u);
}

TEST(FirstRowMerge, PartitionsGiveFirstSeenOrderWhereverFirstRowsFall) {
  // Both partition routes in first-seen order against the reference: every row a group of its
  // own; most keys crowded into one partition of each route (a narrow stretch of the range;
  // keys of one hash partition) beside a few outliers; new keys only every few windows of
  // rows, the rows between repeating old ones.
  using A = agg::MinAggF64;
  constexpr std::size_t kRows = 150'000;
  const partition::HashParts hash_parts;
  std::vector<std::int64_t> one_hash_part;
  for (std::int64_t k = 0; one_hash_part.size() < 3000; ++k) {
    if (hash_parts(k * 1009) == 7) one_hash_part.push_back(k * 1009);
  }
  std::mt19937_64 rng(21);
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::vector<std::int64_t> keys;
  };
  const std::vector<Route> both = {Route::kPartitions, Route::kSlotPartitions};
  // The hash partition's keys span too wide a range for slot tables.
  std::vector<Case> cases = {{"every_row_new", both, {}},
                             {"crowded_slot_range", both, {}},
                             {"crowded_hash_partition", {Route::kPartitions}, {}},
                             {"sparse_first_rows", both, {}}};
  for (std::size_t r = 0; r < kRows; ++r) cases[0].keys.push_back(-3 * static_cast<std::int64_t>(r));
  std::shuffle(cases[0].keys.begin(), cases[0].keys.end(), rng);
  for (std::size_t r = 0; r < kRows; ++r) {
    cases[1].keys.push_back(r % 5000 == 0 ? static_cast<std::int64_t>(rng() % 400'000)
                                          : static_cast<std::int64_t>(rng() % 3000));
    cases[2].keys.push_back(r % 5000 == 0 ? static_cast<std::int64_t>(rng() % 400'000)
                                          : one_hash_part[rng() % one_hash_part.size()]);
    cases[3].keys.push_back(r % 40'009 == 0 ? 10 * static_cast<std::int64_t>(r)
                                            : 10 * static_cast<std::int64_t>(rng() % (r + 1) / 40'009 * 40'009));
  }
  std::vector<double> values(kRows);
  for (double& v : values) v = static_cast<double>(rng() % 2001) - 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const keys::ColumnKeys column{c.keys, keys::domain_of(keys::column_range(c.keys))};
    for (Route route : c.routes) {
      SCOPED_TRACE(static_cast<int>(route));
      on_one_and_many_workers([&] {
        check_route<A>(column, c.keys, std::span<const double>(values), route);
      });
    }
  }
}

TEST(SlotPartitions, SliceSplitAsksEachRecordItsSliceOnce) {
  // Answers that change on every call, as a word rewritten behind the split would: each
  // record is still folded exactly once, slices in order, rows ascending within each.
  struct Rec {
    std::uint64_t word;
    std::uint32_t row;
  };
  constexpr std::size_t kRecs = 5000;
  std::vector<Rec> part(kRecs);
  for (std::size_t i = 0; i < kRecs; ++i) part[i] = {i, static_cast<std::uint32_t>(i)};
  const groupby::SlotSlices slices{6, 37};  // 64 slots a slice; the last takes what is past
  std::mt19937_64 rng(9);
  std::vector<std::uint64_t> answer(kRecs, ~std::uint64_t{0});
  std::size_t asked = 0;
  const auto slot_of = [&](const Rec& r) {
    ++asked;
    answer[r.row] = rng() % (40 * 64);
    return answer[r.row];
  };
  groupby::SliceScratch<Rec> scratch;
  std::vector<std::uint32_t> folded;
  std::vector<std::size_t> slice_order, want_order(slices.count);
  std::iota(want_order.begin(), want_order.end(), std::size_t{0});
  const auto as_is = [](const Rec& r, std::size_t) { return r; };
  EXPECT_TRUE(groupby::fold_by_slices(std::span<const Rec>(part), slices, slot_of, as_is, scratch,
                                      [&](std::size_t j, std::span<const Rec> recs) {
                                        slice_order.push_back(j);
                                        for (const Rec& r : recs) folded.push_back(r.row);
                                        return true;
                                      }));
  EXPECT_EQ(slice_order, want_order);
  EXPECT_EQ(asked, kRecs);
  ASSERT_EQ(folded.size(), kRecs);
  std::vector<std::uint32_t> want(kRecs);
  for (std::size_t i = 0; i < kRecs; ++i) want[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
    return slices(answer[a]) < slices(answer[b]);
  });
  EXPECT_EQ(folded, want);
}

/// `A` with a state padded past 2 KiB: a slot table's slices then hold 64 slots (a slice within
/// groupby::kSlotSliceBytes), so a few thousand keys already split every partition.
template <agg::Aggregation A>
struct WideState {
  using Value = typename A::Value;
  using Out = typename A::Out;
  struct State {
    typename A::State state{};
    std::array<std::byte, 2048> pad{};
  };
  static void update(State& s, Value v) noexcept { A::update(s.state, v); }
  static void merge(State& into, const State& o) noexcept { A::merge(into.state, o.state); }
  static Out finalize(const State& s) noexcept { return A::finalize(s.state); }
};

/// The slot route's groups of `keys` folded by 64-slot slices.
template <agg::Aggregation A, class Row>
std::optional<groupby::Grouped<typename A::Out, Row>> group_by_small_slices(
    const keys::ColumnKeys& keys, std::span<const typename A::Value> values) {
  return groupby::group_partitioned<WideState<A>, Row>(keys, values, Route::kSlotPartitions);
}

TEST(SlotPartitions, TablesOfOneSliceMatchTheReference) {
  // Slices of 64 slots, so a few thousand keys already split every partition: keys too sparse
  // for one table of the domain (two rows a key, five slots apart), whose groups come from
  // one table a slice, with first rows and without. Signed zeros show a group's rows folded
  // out of row order, first rows a group placed out of first-seen order.
  constexpr std::size_t kRows = std::size_t{1} << 16;
  std::mt19937_64 rng(21);
  Column keys(kRows);
  for (std::size_t r = 0; r < kRows; ++r) keys[r] = -5 * static_cast<std::int64_t>(r / 2);
  std::shuffle(keys.begin(), keys.end(), rng);
  const auto values = test_data::value_column<double>({keys}, kRows, 4);
  const auto ints = test_data::value_column<std::int64_t>({keys}, kRows, 5);
  const keys::ColumnKeys column{keys, keys::domain_of(keys::column_range(keys))};
  const std::size_t part_slots = partition::SlotParts::of(column.domain()).slots_per_part();
  using Wide = WideState<agg::MinAggF64>;
  const auto slices =
      groupby::SlotSlices::of(part_slots, groupby::DirectTable<Wide, NoRow>::kSlotBytes);
  ASSERT_EQ(slices.slots(), 64u);
  ASSERT_GT(slices.count, groupby::kWholeTableSlices);
  ASSERT_FALSE((groupby::dense_tables_fit<agg::MinAggF64, NoRow>(kRows, column.domain(), 1)));
  const auto sliced = [&]<class A>(std::span<const typename A::Value> vals) {
    return [&column, vals](auto row) {
      auto g = group_by_small_slices<A, decltype(row)>(column, vals);
      if (!g) ADD_FAILURE() << "a key fell outside the domain";
      return g ? std::move(*g) : std::remove_cvref_t<decltype(*g)>();
    };
  };
  on_one_and_many_workers([&] {
    check_groups<agg::MinAggF64>(column, keys, std::span<const double>(values),
                                 sliced.template operator()<agg::MinAggF64>(values));
    check_groups<agg::MaxAggI64>(column, keys, std::span<const std::int64_t>(ints),
                                 sliced.template operator()<agg::MaxAggI64>(ints));
  });
}

TEST(SlotPartitions, FindKeysOutsideTheDomainOnEveryPath) {
  // A domain the keys overflow, as a caller rewriting keys during a call would cause: the
  // route gives nothing, whether the keys outside reach partitions past the domain's last
  // (keys a slot apart, the domain one past a power of two) or fall inside a partition's
  // slots but past the domain (five apart), partitions folding whole or slice by slice
  // (slices of 64 slots), with first rows and without.
  constexpr std::size_t kRows = std::size_t{1} << 16;
  struct Case {
    std::string name;
    std::int64_t apart;
    bool sliced;
  };
  const std::vector<Case> cases = {
      {"past the last partition", 1, false}, {"whole", 5, false}, {"sliced", 5, true}};
  using A = agg::SumAggF64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column keys(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      keys[r] = c.apart * static_cast<std::int64_t>((r * 7919) % kRows);
    }
    const std::vector<double> values(kRows, 1.0);
    const keys::Domain domain{0, static_cast<std::uint64_t>(c.apart) * kRows / 2 + 1};
    const keys::ColumnKeys column{keys, domain};
    if (c.sliced) {
      ASSERT_GT(groupby::SlotSlices::of(partition::SlotParts::of(domain).slots_per_part(),
                                        groupby::DirectTable<WideState<A>, NoRow>::kSlotBytes)
                    .count,
                groupby::kWholeTableSlices);
    }
    on_one_and_many_workers([&] {
      const auto group = [&]<class Row>() {
        const std::span<const double> vals(values);
        return c.sliced ? group_by_small_slices<A, Row>(column, vals).has_value()
                        : groupby::group_partitioned<A, Row>(column, vals, Route::kSlotPartitions)
                              .has_value();
      };
      EXPECT_FALSE(group.template operator()<NoRow>());
      EXPECT_FALSE(group.template operator()<std::uint32_t>());
    });
  }
}

TEST(SlotPartitions, ATableIsLeftEmptyForTheWorkersNextPartition) {
  // A worker's table serves its next partition after one that gave up on a rewritten word,
  // or whose sink only visited its groups: the groups folded before must not come out with
  // the next partition's (a sink parks them past that partition's records). Whole tables and
  // slices of 64 slots.
  using A = agg::SumAggF64;
  using Record = groupby::PartRecord<keys::ColumnKeys, double, NoRow>;
  const auto parts = partition::SlotParts::of(keys::Domain{0, std::uint64_t{1} << 16});
  ASSERT_EQ(parts.slots_per_part(), 256u);
  const auto whole =
      groupby::SlotSlices::of(parts.slots_per_part(), groupby::DirectTable<A, NoRow>::kSlotBytes);
  ASSERT_EQ(whole.count, 1u);
  for (const groupby::SlotSlices slices : {whole, groupby::SlotSlices{6, 4}}) {
    for (const bool gives_up : {true, false}) {
      SCOPED_TRACE(testing::Message() << slices.count << (gives_up ? " gives up" : " visits"));
      groupby::SlotTable<A, NoRow, Record> table(parts, slices);
      std::map<std::int64_t, double> taken;
      const auto visit = [&](const groupby::SlotGroups<A, NoRow>& groups) {
        groups.visit([&](std::int64_t k, double v, NoRow) { taken[k] += v; });
      };
      std::vector<Record> first = {{3, 1.0, {}}, {200, 1.0, {}}};
      if (gives_up) first.push_back({1 << 20, 1.0, {}});
      EXPECT_EQ(table.fold(0, std::span<const Record>(first), visit), !gives_up);
      taken.clear();
      const std::vector<Record> next = {{256 + 5, 2.0, {}}};
      EXPECT_TRUE(table.fold(1, std::span(next), [&](const auto& groups) {
        groups.take([&](std::int64_t k, double v, NoRow) { taken[k] += v; });
      }));
      EXPECT_EQ(taken, (std::map<std::int64_t, double>{{261, 2.0}}));
    }
  }
}

TEST(Route, LayoutsSeenAsTheSameKeysShuffled) {
  // The estimate reads single rows spread over the input, each with the next: the layout of
  // the rows does not change the group count it finds. Many keys take partitions shuffled and
  // per-chunk runs in long runs of equal values (sorted, or appended key by key), a run one
  // entry; few keys take per-chunk maps either way; stretches where runs of rows sampled
  // evenly would fall, holding 16 keys beside rows of keys of their own, and a last tenth of
  // new keys after 100 early ones count as many, and come in no runs.
  using A = agg::SumAggI64;
  const std::size_t n_rows = std::size_t{1} << 22;
  std::mt19937_64 rng(5);
  const auto spread = [](std::uint64_t k) {
    return static_cast<std::int64_t>(k * 0x9E3779B97F4A7C15);
  };
  const auto runs = [&](std::uint64_t n_keys, bool sorted) {
    std::vector<std::int64_t> keys(n_rows);
    for (auto& k : keys) k = spread(rng() % n_keys + 1);
    if (sorted) {
      std::sort(keys.begin(), keys.end());
    } else {
      // Each key's rows side by side, the keys in no order.
      std::sort(keys.begin(), keys.end(), [&](std::int64_t a, std::int64_t b) {
        return static_cast<std::uint64_t>(a) * 0xD6E8FEB86659FD93 <
               static_cast<std::uint64_t>(b) * 0xD6E8FEB86659FD93;
      });
    }
    return keys;
  };
  std::vector<std::int64_t> stretches(n_rows), late(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const auto row = static_cast<std::int64_t>(r);
    stretches[r] = r % (n_rows / 64) < 1024 ? row % 16 * 1'000'003 : -row;
    late[r] = r < n_rows - n_rows / 10 ? spread(rng() % 100) : spread(r + 1000);
  }
  struct Case {
    const char* name;
    std::vector<std::int64_t> keys;
    bool many;
    Route route;  // as laid out; shuffled, many take partitions
  };
  const Case cases[] = {{"100000 keys sorted", runs(100000, true), true, Route::kRuns},
                        {"100000 keys in runs", runs(100000, false), true, Route::kRuns},
                        {"1000000 keys in short runs", runs(1000000, true), true, Route::kPartitions},
                        {"20000 keys sorted", runs(20000, true), false, Route::kChunks},
                        {"1000 keys in runs", runs(1000, false), false, Route::kChunks},
                        {"stretches", stretches, true, Route::kPartitions},
                        {"late", late, true, Route::kPartitions}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shuffled = c.keys;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const keys::ColumnKeys column{c.keys, keys::Domain{}};
    EXPECT_EQ(groupby::estimate_groups(column, n_rows).many, c.many);
    EXPECT_EQ((groupby::plan_route<A, NoRow>(column, n_rows, false).route), c.route);
    const keys::ColumnKeys in_no_order{shuffled, keys::Domain{}};
    EXPECT_EQ(groupby::estimate_groups(in_no_order, n_rows).many, c.many);
    EXPECT_EQ((groupby::plan_route<A, NoRow>(in_no_order, n_rows, false).route),
              c.many ? Route::kPartitions : Route::kChunks);
  }
}

TEST(Route, RunsOfTenTakePerChunkRunsInEveryOrder) {
  // Runs of about ten rows: a chunk folds each into one entry, which pays off even where the
  // groups must then be sorted by key or first row.
  const std::size_t n_rows = std::size_t{1} << 22;
  std::mt19937_64 rng(9);
  std::vector<std::int64_t> keys(n_rows);
  for (auto& k : keys) k = static_cast<std::int64_t>((rng() % 400000) * 0x9E3779B97F4A7C15);
  std::sort(keys.begin(), keys.end());
  const keys::ColumnKeys column{keys, keys::Domain{}};
  using A = agg::SumAggF64;
  EXPECT_EQ((groupby::plan_route<A, NoRow>(column, n_rows, false).route), Route::kRuns);
  EXPECT_EQ((groupby::plan_route<A, NoRow>(column, n_rows, true).route), Route::kRuns);
  EXPECT_EQ((groupby::plan_route<A, std::uint32_t>(column, n_rows, false).route),
            Route::kRuns);
}

TEST(Route, EstimateKeepsTheGroupCount) {
  // Near the groups, whatever the layout (over keys of two or three rows each, sampling
  // without replacement finds fewer pairs, and the count runs high); inputs up to the
  // whole-read size counted exactly.
  const std::size_t n_rows = std::size_t{1} << 20;
  std::mt19937_64 rng(6);
  for (std::uint64_t n_keys : {30000u, 100000u, 200000u}) {
    std::vector<std::int64_t> keys(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) keys[r] = static_cast<std::int64_t>(r % n_keys);
    std::sort(keys.begin(), keys.end());
    const auto sorted = groupby::estimate_groups(keys::ColumnKeys{keys, {}}, n_rows);
    std::shuffle(keys.begin(), keys.end(), rng);
    const auto shuffled = groupby::estimate_groups(keys::ColumnKeys{keys, {}}, n_rows);
    for (const auto& e : {sorted, shuffled}) {
      EXPECT_GT(static_cast<double>(e.groups), 0.8 * n_keys) << n_keys;
      EXPECT_LT(static_cast<double>(e.groups), 2.0 * n_keys) << n_keys;
    }
    EXPECT_EQ(sorted.in_runs(n_rows), n_rows / n_keys >= groupby::kChunkRunRows) << n_keys;
    EXPECT_FALSE(shuffled.in_runs(n_rows));
  }
  std::vector<std::int64_t> few(groupby::kWholeRows);
  for (std::size_t r = 0; r < few.size(); ++r) few[r] = static_cast<std::int64_t>(r % 777);
  EXPECT_EQ(groupby::estimate_groups(keys::ColumnKeys{few, {}}, few.size()).groups, 777u);
}

TEST(ChunkRoute, HandsOverWhileTheChunksFold) {
  // Every row a key of its own: a chunk's map, or its runs, outgrow a limit far below its
  // rows, the folds stop, and a route chosen so hands the rows over to partitions.
  using A = agg::SumAggI64;
  const std::size_t n_rows = std::size_t{1} << 19;
  std::vector<std::int64_t> keys(n_rows), values(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    keys[r] = -static_cast<std::int64_t>(r) * 1'000'003;
    values[r] = static_cast<std::int64_t>(r % 97);
  }
  const keys::ColumnKeys column{keys, keys::Domain{}};
  on_one_and_many_workers([&] {
    const auto chunks = groupby::Chunks::of(n_rows);
    EXPECT_FALSE((groupby::group_by_chunks<A, NoRow>(column, std::span<const std::int64_t>(values),
                                                     1000, chunks)));
    EXPECT_FALSE((groupby::group_by_runs<A, NoRow>(column, std::span<const std::int64_t>(values),
                                                   1000, chunks)));
    check_route<A>(column, keys, std::span<const std::int64_t>(values), Route::kAuto);
  });
}

TEST(ChunkRoute, MergesChunksToTheEnd) {
  // Eight bands of 600 keys, a band a chunk on eight workers (on fewer, a chunk outgrows the
  // limit while it folds): the merged map holds them all. Once the chunks have folded, a limit
  // below the union does not stop the merges: the folded chunks are not thrown away.
  using A = agg::SumAggI64;
  const std::size_t n_rows = std::size_t{1} << 17;
  std::vector<std::int64_t> keys(n_rows), values(n_rows, 1);
  for (std::size_t r = 0; r < n_rows; ++r) {
    keys[r] = static_cast<std::int64_t>(r * 8 / n_rows * 600 + r % 600) * 1'000'003;
  }
  const keys::ColumnKeys column{keys, keys::domain_of(keys::column_range(keys))};
  const std::span<const std::int64_t> v(values);
  tbb::task_arena eight(8);
  pool::with_arena(eight, [&] {
    const auto chunks = groupby::Chunks::of(n_rows);
    ASSERT_EQ(chunks.count, 8u);
    for (std::size_t limit : {std::size_t{1300}, std::size_t{4800}}) {
      const auto all = groupby::group_by_chunks<A, NoRow>(column, v, limit, chunks);
      ASSERT_TRUE(all) << limit;
      EXPECT_EQ(all->size(), 4800u);
    }
    EXPECT_FALSE((groupby::group_by_chunks<A, NoRow>(column, v, 100, chunks)));
  });
}

TEST(Route, RunsOfEqualKeysOnEveryOrder) {
  // Keys in runs of equal values, many groups and few, sorted and appended key by key, give
  // the groups of the reference in every order, as the same keys shuffled do (90000 keys in
  // runs of about 11 rows take per-chunk runs in every order).
  using A = agg::MinAggF64;
  constexpr std::size_t kRows = 1'000'000;
  std::mt19937_64 rng(8);
  for (std::uint64_t n_keys : {500u, 90000u}) {
    for (bool sorted : {true, false}) {
      SCOPED_TRACE(std::to_string(n_keys) + (sorted ? " sorted" : " appended"));
      std::vector<Column> cols(1, Column(kRows));
      for (auto& k : cols[0]) k = static_cast<std::int64_t>(rng() % n_keys) * 7'777'777'777;
      std::sort(cols[0].begin(), cols[0].end());
      if (!sorted) {
        // Runs in no order of their keys.
        std::vector<std::size_t> starts;
        for (std::size_t r = 0; r < kRows; ++r) {
          if (r == 0 || cols[0][r] != cols[0][r - 1]) starts.push_back(r);
        }
        std::shuffle(starts.begin(), starts.end(), rng);
        Column appended;
        for (std::size_t s : starts) {
          for (std::size_t r = s; r < kRows && cols[0][r] == cols[0][s]; ++r) {
            appended.push_back(cols[0][r]);
          }
        }
        cols[0] = appended;
      }
      const auto values = test_data::value_column<double>(cols, kRows, 4);
      const auto want = first_seen_reference<A>(cols, values);
      const auto spans = test_data::spans_of(cols);
      on_one_and_many_workers([&] {
        auto r = groupby::group_by<A, Order::kFirstSeenU32>(spans, std::span<const double>(values));
        ASSERT_TRUE(r.ok());
        expect_same_groups<A>(groups_of(r.value(), 1), want);
        auto by_key = groupby::group_by<A, Order::kByKey>(spans, std::span<const double>(values));
        ASSERT_TRUE(by_key.ok());
        auto want_sorted = want;
        std::sort(want_sorted.begin(), want_sorted.end(),
                  [](const auto& a, const auto& b) { return a.key < b.key; });
        expect_same_groups<A>(groups_of(by_key.value(), 1), want_sorted);
      });
    }
  }
}

TEST(Route, ALongTailOfRareKeysCountsAsManyGroups) {
  // The sample's distinct keys alone would take a tenth of the rows each a key of its own for
  // a few thousand groups; the keys it saw once tell how many it missed.
  using A = agg::SumAggF64;
  const std::size_t n_rows = std::size_t{1} << 20;
  std::mt19937_64 rng(3);
  const auto spread = [](std::uint64_t k) {
    return static_cast<std::int64_t>(k * 0x9E3779B97F4A7C15);
  };
  struct Case {
    const char* name;
    std::uint64_t groups;     // keys drawn evenly from this many ...
    std::size_t rare_rows;    // ... but for these rows, each a key of its own
    bool many;
  };
  for (const Case& c : {Case{"100 keys", 100, 0, false},
                        Case{"100 keys and a tenth of the rows rare", 100, n_rows / 10, true},
                        Case{"20000 keys", 20000, 0, false},
                        Case{"200000 keys", 200000, 0, true}}) {
    std::vector<std::int64_t> keys(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      keys[r] = r < c.rare_rows ? spread(c.groups + 1 + r) : spread(rng() % c.groups + 1);
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    const keys::ColumnKeys column{keys, keys::domain_of(keys::column_range(keys))};
    const Route route = groupby::plan_route<A, NoRow>(column, n_rows, false).route;
    EXPECT_EQ(route != Route::kChunks, c.many) << c.name;
  }
}

TEST(KeyRanges, KeepKeyOrderOverSkewedEqualAndExtremeKeys) {
  // Partitions by key range leave the groups sorted with no sort of them all; every key set
  // here strains the splitters: a crowded cluster beside spread keys, one key, keys at both
  // ends of int64, fewer rows than the sample, a key range wider than any dense domain.
  using A = agg::MaxAggF64;
  std::mt19937_64 rng(9);
  constexpr std::size_t kRows = 120'000;
  struct Case {
    const char* name;
    std::vector<std::int64_t> keys;
  };
  std::vector<Case> cases;
  {
    std::vector<std::int64_t> skewed(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      skewed[r] = static_cast<std::int64_t>(r % 4 ? rng() % 3000 : rng());
    }
    cases.push_back({"crowded cluster", skewed});
    cases.push_back({"one key", std::vector<std::int64_t>(kRows, kMin)});
    std::vector<std::int64_t> ends(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      const auto off = static_cast<std::int64_t>(rng() % 20'000);
      ends[r] = r % 2 ? kMax - off : kMin + off;
    }
    cases.push_back({"both ends of int64", ends});
    cases.push_back({"few rows", {kMax, 5, kMin, 5, -1, kMax, 0}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values(c.keys.size());
    for (auto& v : values) v = static_cast<double>(rng() % 1000) - 500;
    const keys::ColumnKeys column{c.keys, keys::domain_of(keys::column_range(c.keys))};
    on_one_and_many_workers([&] {
      check_route<A>(column, c.keys, std::span<const double>(values), Route::kKeyRanges);
      auto g = groupby::group_rows<A, NoRow>(column, std::span<const double>(values),
                                             Route::kKeyRanges);
      EXPECT_TRUE(g.key_ordered);
    });
  }
}

}  // namespace
