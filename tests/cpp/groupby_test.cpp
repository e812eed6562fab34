// The group-by core: key encoding (ranges, packing, dense domains) as a table of edge cases,
// then every route x row kind x aggregation against a plain ordered-map reference, on one
// worker and on the default pool, for a key column and for packed tuples. Exact everywhere
// but float sums and means, which follow the splitting in their last bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "agg/agg.hpp"
#include "groupby/groupby.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"

namespace {

using namespace native;
using groupby::NoRow;
using groupby::Route;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// ------------------------------------------------------------------------------------------
// Encoding

TEST(ColumnRange, SpansAreUnsigned) {
  struct Case {
    std::vector<std::int64_t> keys;
    std::int64_t min;
    std::uint64_t span;
    std::uint64_t n_slots;  // 0: no dense domain
  };
  const Case cases[] = {
      {{5, 5, 5}, 5, 0, 1},
      {{-3, 7, 0}, -3, 10, 11},
      {{kMin, kMax}, kMin, ~std::uint64_t{0}, 0},  // 2^64 values: no domain
      {{kMin, kMax - 1}, kMin, ~std::uint64_t{0} - 1, ~std::uint64_t{0}},
      {{kMax, kMax - 2}, kMax - 2, 2, 3},
  };
  for (const auto& c : cases) {
    const auto r = keys::column_range(c.keys);
    EXPECT_EQ(r.min, c.min);
    EXPECT_EQ(r.span, c.span);
    EXPECT_EQ(keys::domain_of(r).n_slots, c.n_slots);
  }
}

TEST(PackedKeys, PackWhenSpansFitOneWordAndKeepTupleOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> cols;  // each column's values, cycled over rows
    bool packs;
  };
  const std::int64_t k2_32 = std::int64_t{1} << 32;
  const Case cases[] = {
      {"one value per column", {{9}, {-4}}, true},
      {"extremes, one column", {{kMin, kMax}}, true},
      {"full range and a constant", {{kMin, kMax}, {3}}, true},
      {"full range and two values", {{kMin, kMax}, {3, 4}}, false},
      {"exactly 64 bits", {{0, k2_32 - 1}, {kMin, kMin + k2_32 - 1}}, true},
      {"65 bits", {{0, k2_32}, {kMin, kMin + k2_32 - 1}}, false},
      {"ten narrow columns", {{0, 63}, {-1, 62}, {5, 68}, {0, 1}, {-9, -8}, {7}, {0, 63},
                              {100, 163}, {-64, -1}, {kMax - 63, kMax}}, true},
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
    std::vector<keys::ColumnRange> ranges;
    for (const auto& col : cols) ranges.push_back(keys::column_range(col));
    const auto packed = keys::PackedKeys::plan(spans, ranges);
    ASSERT_EQ(packed.has_value(), c.packs);
    if (!packed) continue;
    std::vector<std::int64_t> decoded(width);
    for (std::size_t r = 0; r < n_rows; ++r) {
      packed->decode((*packed)(r), decoded.data());
      for (std::size_t j = 0; j < width; ++j) EXPECT_EQ(decoded[j], cols[j][r]);
      const std::uint64_t slot = static_cast<std::uint64_t>((*packed)(r)) -
                                 static_cast<std::uint64_t>(packed->domain().base);
      if (packed->domain().n_slots != 0) EXPECT_LT(slot, packed->domain().n_slots);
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

TEST(DirectRoute, TakenUpToItsMemoryLimitOnly) {
  using Agg = agg::SumAgg<double>;
  using Table = groupby::DirectTable<Agg, NoRow>;
  tbb::task_arena one(1);
  pool::with_arena(one, [&] {
    // One run on one worker; few enough rows that memory, not the cache, sets the limit.
    const std::size_t n_rows = 100'000;
    const std::uint64_t limit = n_rows * groupby::kDirectBytesPerRow / Table::kSlotBytes;
    ASSERT_LT(limit * Table::kSlotBytes, groupby::kDirectMaxTableBytes);
    EXPECT_TRUE((groupby::direct_fits<Agg, NoRow>(n_rows, {0, limit})));
    EXPECT_FALSE((groupby::direct_fits<Agg, NoRow>(n_rows, {0, limit + 1})));
    EXPECT_FALSE((groupby::direct_fits<Agg, NoRow>(n_rows, {0, 0})));
  });
}

// ------------------------------------------------------------------------------------------
// Routes against a reference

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

/// Groups `keys` on `route` and checks every group, in key order and in first-row order.
template <class A, class Keys>
void check_route(const Keys& keys, std::span<const std::int64_t> group_of_row,
                 std::span<const typename A::Value> values, Route route) {
  std::map<std::int64_t, Reference<A>> want;
  for (std::size_t r = 0; r < values.size(); ++r) {
    auto [it, inserted] = want.try_emplace(group_of_row[r]);
    if (inserted) it->second.first_row = r;
    A::update(it->second.state, values[r]);
  }
  // Float sums depend on the splitting; everything else is exact.
  constexpr bool kExact = !(agg::kIsFloat<typename A::Value> &&
                            (std::is_same_v<A, agg::SumAgg<double>> ||
                             std::is_same_v<A, agg::MeanAgg<double>>));

  auto by_key = groupby::group_rows<A, NoRow>(keys, values, route);
  groupby::order_by_key(by_key);
  ASSERT_EQ(by_key.groups.keys.size(), want.size());
  std::size_t g = 0;
  for (const auto& [k, ref] : want) {
    EXPECT_EQ(by_key.groups.keys[g], keys(ref.first_row));
    expect_value(by_key.groups.values[g], A::finalize(ref.state), kExact);
    ++g;
  }

  auto by_row = groupby::group_rows<A, std::uint64_t>(keys, values, route);
  groupby::order_by_first_row(by_row);
  std::vector<std::uint64_t> first_rows;
  for (const auto& [k, ref] : want) first_rows.push_back(ref.first_row);
  std::sort(first_rows.begin(), first_rows.end());
  ASSERT_EQ(by_row.groups.keys.size(), first_rows.size());
  for (std::size_t i = 0; i < first_rows.size(); ++i) {
    EXPECT_EQ(by_row.groups.keys[i], keys(first_rows[i]));
  }
}

template <class A>
class Routes : public ::testing::Test {};

using Policies =
    ::testing::Types<agg::SumAggF64, agg::SumAggI64, agg::MeanAggF64, agg::MeanAggI64,
                     agg::MinAggF64, agg::MinAggI64, agg::MaxAggF64, agg::MaxAggI64,
                     agg::CountAggF64, agg::CountAggI64>;
TYPED_TEST_SUITE(Routes, Policies);

TYPED_TEST(Routes, EveryRouteMatchesTheReferenceOnOneAndManyWorkers) {
  using A = TypeParam;
  using V = typename A::Value;
  // Enough rows for several runs on the default pool and partitions of many rows.
  const auto d = make_data<V>(std::size_t{1} << 17, kMax - 5000, 3000, 11);
  const std::vector<std::span<const std::int64_t>> cols = {d.keys_b, d.keys};
  std::vector<keys::ColumnRange> ranges = {keys::column_range(d.keys_b),
                                           keys::column_range(d.keys)};
  const auto packed = keys::PackedKeys::plan(cols, ranges);
  ASSERT_TRUE(packed.has_value());
  const keys::ColumnKeys column{d.keys, keys::domain_of(ranges[1])};
  std::vector<std::int64_t> tuple_ids(d.keys.size());
  for (std::size_t r = 0; r < tuple_ids.size(); ++r) tuple_ids[r] = (*packed)(r);

  tbb::task_arena one(1);
  for (Route route : {Route::kDirect, Route::kChunks, Route::kPartitions, Route::kSlotPartitions,
                      Route::kAuto}) {
    SCOPED_TRACE(static_cast<int>(route));
    for (bool single : {true, false}) {
      SCOPED_TRACE(single ? "one worker" : "default pool");
      auto run = [&] {
        check_route<A>(column, d.keys, std::span<const V>(d.values), route);
        check_route<A>(*packed, tuple_ids, std::span<const V>(d.values), route);
      };
      if (single) {
        pool::with_arena(one, run);
      } else {
        run();
      }
    }
  }
}

TEST(DirectRoute, KeysOutsideTheDomainFallBackToHashing) {
  // A domain that the keys overflow, as a caller rewriting keys during a call would cause.
  using A = agg::CountAggI64;
  const auto d = make_data<std::int64_t>(50'000, 0, 3000, 3);
  const keys::ColumnKeys column{d.keys, {0, 2000}};
  for (Route route : {Route::kDirect, Route::kSlotPartitions}) {
    auto g = groupby::group_rows<A, NoRow>(column, std::span<const std::int64_t>(d.values),
                                           route);
    EXPECT_EQ(g.groups.keys.size(), 3000u);
  }
}

TEST(ChunkRoute, HandsOverWhenTheSampleMissedMostGroups) {
  // The stretches the route's sample reads hold 16 keys; every other row has a key of its own.
  // Per-chunk maps would grow to every group: the route gives up and partitions take over.
  using A = agg::SumAggI64;
  const std::size_t n_rows = std::size_t{1} << 19, runs = 64, run_rows = 1024;
  std::vector<std::int64_t> keys(n_rows), values(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const bool sampled = r % (n_rows / runs) < run_rows;
    keys[r] = sampled ? static_cast<std::int64_t>(r % 16) * 1'000'003 : -static_cast<std::int64_t>(r);
    values[r] = static_cast<std::int64_t>(r % 97);
  }
  const keys::ColumnKeys column{keys, keys::domain_of(keys::column_range(keys))};
  ASSERT_EQ((groupby::choose_route<A, NoRow>(column, n_rows)), Route::kChunks);
  tbb::task_arena one(1);
  for (bool single : {true, false}) {
    SCOPED_TRACE(single ? "one worker" : "default pool");
    auto run = [&] {
      EXPECT_FALSE((groupby::group_by_chunks<A, NoRow>(column, std::span<const std::int64_t>(values),
                                                       groupby::kChunkMapMaxGroups)));
      check_route<A>(column, keys, std::span<const std::int64_t>(values), Route::kAuto);
    };
    if (single) {
      pool::with_arena(one, run);
    } else {
      run();
    }
  }
}

}  // namespace
