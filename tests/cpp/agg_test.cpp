// Laws of the ten aggregation policies: the value-initialised State is an identity of merge on
// either side, and folding a sequence in one state equals folding any split of it and merging
// the lower part with the upper part. Then a table of exact results (NaN skipping, signed
// zeros, infinities, 128-bit integer sums and their rounding), each computed both by updates
// in row order and by merging single-value states left to right. Last, the integer-to-float
// conversion: ties to even whatever the thread's rounding mode.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "agg/agg.hpp"
#include "test_data.hpp"

namespace {

using namespace native::agg;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
constexpr std::int64_t kTwo62 = std::int64_t{1} << 62;
constexpr double kTwo64 = 18446744073709551616.0;

/// Marks an expectation that accepts any NaN; every other expectation is bit-exact, so the
/// sign of a zero and the payload of the empty-state NaN count.
const double kAnyNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000001});

void expect_same(double got, double want) {
  if (std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(kAnyNaN)) {
    EXPECT_TRUE(std::isnan(got)) << "got " << got;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
        << "got " << got << ", want " << want;
  }
}

template <class A>
using Values = std::vector<typename A::Value>;

template <class A>
typename A::State fold(const Values<A>& values, std::size_t lo, std::size_t hi) {
  typename A::State s{};
  for (std::size_t i = lo; i < hi; ++i) A::update(s, values[i]);
  return s;
}

template <class A>
typename A::State fold(const Values<A>& values) {
  return fold<A>(values, 0, values.size());
}

/// Each value in its own state (as a new group's first row makes it), merged left to right.
template <class A>
typename A::State merge_singles(const Values<A>& values) {
  typename A::State s{};
  for (const auto& v : values) A::merge(s, first_state<A>(v));
  return s;
}

template <class A>
double out(const typename A::State& s) {
  return static_cast<double>(A::finalize(s));
}

/// Two states are interchangeable when they finalise alike, also after one more value: the
/// probe exposes hidden fields (a mean's count, a min's presence flag) that finalize can hide.
template <class A>
void expect_equivalent(const typename A::State& got, const typename A::State& want) {
  expect_same(out<A>(got), out<A>(want));
  for (const auto& probe : {typename A::Value(4), typename A::Value(-1)}) {
    auto g = got, w = want;
    A::update(g, probe);
    A::update(w, probe);
    expect_same(out<A>(g), out<A>(w));
  }
}

template <class V>
std::vector<std::vector<V>> sample_sequences();

// Small integral floats keep every float sum exact, so split invariance is exact too.
template <>
std::vector<std::vector<double>> sample_sequences<double>() {
  return {
      {},
      {kNaNValue},
      {kNaNValue, kNaNValue, kNaNValue},
      {-0.0},
      {0.0, -0.0, 3.0, -0.0, 0.0},
      {-0.0, 0.0, -3.0, 0.0, -0.0},
      {2.0, kNaNValue, -7.5, 11.0, kNaNValue, -7.5, 4.0},
      {kNaNValue, kInf, 1.0},
      {-kInf, 5.0, kNaNValue},
      {1.0, kInf, -kInf, 5.0},
  };
}

template <>
std::vector<std::vector<std::int64_t>> sample_sequences<std::int64_t>() {
  return {
      {},
      {0},
      {kI64Max, kI64Max, kI64Max},
      {kI64Min, kI64Min, 7, kI64Max},
      {kTwo53, 1, -1, 1},
      {-5, 3, -5, 12, 0, 3},
  };
}

template <class A>
class AggregationLaws : public ::testing::Test {};

TYPED_TEST_SUITE(AggregationLaws, native::test_data::AllPolicies);

TYPED_TEST(AggregationLaws, InitIsIdentityOfMergeOnEitherSide) {
  using A = TypeParam;
  for (const auto& seq : sample_sequences<typename A::Value>()) {
    for (std::size_t k = 0; k <= seq.size(); ++k) {
      SCOPED_TRACE("sequence of " + std::to_string(seq.size()) + ", prefix " +
                   std::to_string(k));
      const auto s = fold<A>(seq, 0, k);
      auto into_empty = typename A::State{};
      A::merge(into_empty, s);
      expect_equivalent<A>(into_empty, s);
      auto empty_into = s;
      A::merge(empty_into, typename A::State{});
      expect_equivalent<A>(empty_into, s);
    }
  }
}

TYPED_TEST(AggregationLaws, AnySplitMergedLowerFirstEqualsOneFold) {
  using A = TypeParam;
  for (const auto& seq : sample_sequences<typename A::Value>()) {
    const auto whole = fold<A>(seq);
    for (std::size_t k = 0; k <= seq.size(); ++k) {
      SCOPED_TRACE("sequence of " + std::to_string(seq.size()) + ", split at " +
                   std::to_string(k));
      auto lower = fold<A>(seq, 0, k);
      A::merge(lower, fold<A>(seq, k, seq.size()));
      expect_equivalent<A>(lower, whole);
    }
  }
}

TYPED_TEST(AggregationLaws, FirstStateIsInitThenUpdate) {
  using A = TypeParam;
  for (const auto& seq : sample_sequences<typename A::Value>()) {
    for (const auto& v : seq) {
      typename A::State s{};
      A::update(s, v);
      expect_equivalent<A>(first_state<A>(v), s);
    }
  }
}

struct Case {
  std::string name;
  double serial;
  double merged;
  double want;
};

template <class A>
Case row(std::string name, Values<A> values, double want) {
  return {std::move(name), out<A>(fold<A>(values)), out<A>(merge_singles<A>(values)), want};
}

TEST(AggregationResults, Table) {
  const double nan = kNaNValue;
  const double empty_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  const Case cases[] = {
      // Empty states.
      row<SumAggF64>("f64 sum of nothing", {}, 0.0),
      row<SumAggI64>("i64 sum of nothing", {}, 0.0),
      row<MeanAggF64>("f64 mean of nothing", {}, empty_nan),
      row<MeanAggI64>("i64 mean of nothing", {}, empty_nan),
      row<MinAggF64>("f64 min of nothing", {}, empty_nan),
      row<MaxAggI64>("i64 max of nothing", {}, empty_nan),
      row<CountAggF64>("f64 count of nothing", {}, 0.0),
      // NaN is skipped, but never makes a NaN-only group disappear or turn negative.
      row<SumAggF64>("f64 sum of NaNs", {nan, nan}, 0.0),
      row<MeanAggF64>("f64 mean of NaNs", {nan, nan}, empty_nan),
      row<MinAggF64>("f64 min of NaNs", {nan, nan}, empty_nan),
      row<MaxAggF64>("f64 max of NaNs", {nan, nan}, empty_nan),
      row<CountAggF64>("f64 count of NaNs", {nan, nan}, 0.0),
      row<MeanAggF64>("f64 mean skips NaN", {1.0, nan, 3.0}, 2.0),
      row<MinAggF64>("f64 min skips NaN", {nan, 5.0, nan, 2.0}, 2.0),
      row<MaxAggF64>("f64 max skips NaN", {nan, 5.0, nan, 2.0}, 5.0),
      row<CountAggF64>("f64 count skips NaN", {1.0, nan, 3.0}, 2.0),
      row<CountAggI64>("i64 count counts every row", {0, -1, 0}, 3.0),
      // Signed zeros: sums never end negative, extremes keep the first zero.
      row<SumAggF64>("f64 sum of -0.0s", {-0.0, -0.0}, 0.0),
      row<MeanAggF64>("f64 mean of -0.0", {-0.0}, 0.0),
      row<MinAggF64>("f64 min of +0.0 then -0.0", {0.0, -0.0}, 0.0),
      row<MinAggF64>("f64 min of -0.0 then +0.0", {-0.0, 0.0}, -0.0),
      row<MaxAggF64>("f64 max of +0.0 then -0.0", {0.0, -0.0}, 0.0),
      row<MaxAggF64>("f64 max of -0.0 then +0.0", {-0.0, 0.0}, -0.0),
      row<MinAggF64>("f64 min of NaN, -0.0, +0.0", {nan, -0.0, 0.0}, -0.0),
      // Infinities.
      row<SumAggF64>("f64 sum of 1, inf, -inf, 5", {1.0, kInf, -kInf, 5.0}, empty_nan),
      row<SumAggF64>("f64 sum of -inf, inf", {-kInf, kInf}, empty_nan),
      row<MeanAggF64>("f64 mean of inf, -inf", {kInf, -kInf}, empty_nan),
      row<SumAggF64>("f64 sum of 1, inf, 5", {1.0, kInf, 5.0}, kInf),
      row<MeanAggF64>("f64 mean of -inf, 3", {-kInf, 3.0}, -kInf),
      row<MinAggF64>("f64 min of a single +inf", {kInf}, kInf),
      row<MaxAggF64>("f64 max of a single -inf", {-kInf}, -kInf),
      row<MaxAggF64>("f64 max of -inf and NaN", {nan, -kInf}, -kInf),
      row<MinAggF64>("f64 min of a negative NaN, then 3", {-nan, 3.0}, 3.0),
      row<MaxAggF64>("f64 max of a negative NaN alone", {-nan}, empty_nan),
      // Exact 128-bit integer sums, rounded once at finalize (ties to even).
      row<SumAggI64>("i64 sum of INT64_MAX twice", {kI64Max, kI64Max}, kTwo64),
      row<SumAggI64>("i64 sum of INT64_MIN twice", {kI64Min, kI64Min}, -kTwo64),
      row<SumAggI64>("i64 sum through 2^64 and back", {kI64Max, kI64Max, kI64Min, kI64Min},
                     -2.0),
      row<SumAggI64>("i64 sum of 2^53 and 1", {kTwo53, 1}, 9007199254740992.0),
      row<SumAggI64>("i64 sum of 2^53, 1, 1", {kTwo53, 1, 1}, 9007199254740994.0),
      row<MeanAggI64>("i64 mean of four 2^62", {kTwo62, kTwo62, kTwo62, kTwo62},
                      4611686018427387904.0),
      row<MeanAggI64>("i64 mean of INT64_MAX twice", {kI64Max, kI64Max}, 9223372036854775808.0),
      row<MeanAggI64>("i64 mean of -1, 2", {-1, 2}, 0.5),
      row<MaxAggI64>("i64 max of 2^53 + 1", {kTwo53 + 1}, 9007199254740992.0),
      row<MinAggI64>("i64 min of -(2^53 + 1)", {-(kTwo53 + 1)}, -9007199254740992.0),
      row<MinAggI64>("i64 min of INT64_MAX, INT64_MIN", {kI64Max, kI64Min}, -9223372036854775808.0),
      row<MaxAggI64>("i64 max of INT64_MIN alone", {kI64Min}, -9223372036854775808.0),
      row<MeanAggI64>("i64 mean of 2^53 + 1 alone", {kTwo53 + 1}, 9007199254740992.0),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("updates in row order");
      expect_same(c.serial, c.want);
    }
    {
      SCOPED_TRACE("single-value states merged left to right");
      expect_same(c.merged, c.want);
    }
  }
}

constexpr int kRoundingModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

/// Runs `f` under each rounding mode, then restores round-to-nearest.
template <class F>
void under_every_rounding_mode(F f) {
  for (int mode : kRoundingModes) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    f();
  }
  std::fesetround(FE_TONEAREST);
}

TEST(AggregationResults, ExtremesOfNaNRaiseNoFloatingPointFlag) {
  // Comparisons with NaN are quiet: a caller's FE_INVALID flag (or trap) stays untouched.
  std::feclearexcept(FE_ALL_EXCEPT);
  MinAggF64::State lo{};
  MaxAggF64::State hi{};
  for (double v : {kNaNValue, 1.0, -kNaNValue, kInf}) {
    MinAggF64::update(lo, v);
    MaxAggF64::update(hi, v);
  }
  MinAggF64::merge(lo, MinAggF64::State{});
  MaxAggF64::merge(hi, MaxAggF64::State{});
  EXPECT_EQ(MinAggF64::finalize(lo), 1.0);
  EXPECT_EQ(MaxAggF64::finalize(hi), kInf);
  EXPECT_EQ(std::fetestexcept(FE_INVALID), 0);
}

TEST(IntegerToDouble, RoundsToNearestTiesToEvenInEveryMode) {
  const i128 two127 = i128{1} << 126 << 1;  // 2^127 wraps; taken as the negative extreme
  const i128 top = -(two127 + 1);            // 2^127 - 1
  struct Conversion {
    i128 in;
    double want;
  } table[] = {
      {0, 0.0},
      {1, 1.0},
      {-1, -1.0},
      {kTwo53, 9007199254740992.0},
      {kTwo53 + 1, 9007199254740992.0},  // tie, down to even
      {kTwo53 + 2, 9007199254740994.0},
      {kTwo53 + 3, 9007199254740996.0},  // tie, up to even
      {-(kTwo53 + 1), -9007199254740992.0},
      {-(kTwo53 + 3), -9007199254740996.0},
      {kI64Min, -9223372036854775808.0},
      {kI64Max, 9223372036854775808.0},
      {i128{kI64Max} * 2 + 1, kTwo64},  // 2^64 - 1
      {top, 0x1p127},                   // carries into the next binade
      {two127, -0x1p127},
      {(i128{1} << 126) - (i128{1} << 72), 0x1p126},  // tie, up to even and the next binade
      {(i128{1} << 126) - (i128{1} << 73) - (i128{1} << 72), 0x1p126 - 0x1p74},  // tie, down
      {(i128{1} << 126) + (i128{1} << 73), 0x1p126},               // tie, down to even
      {(i128{1} << 126) + (i128{1} << 73) + 1, 0x1p126 + 0x1p74},  // past the tie
  };
  under_every_rounding_mode([&] {
    for (const auto& c : table) {
      volatile i128 in = c.in;  // converted at run time, under the mode
      expect_same(to_double(in), c.want);
    }
  });
}

TEST(IntegerToDouble, AgreesWithTheHardwareRoundingToNearest) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const int width = static_cast<int>(rng() % 127) + 1;
    const auto hi = static_cast<unsigned __int128>(rng()) << 64;
    const i128 v = static_cast<i128>((hi | rng()) >> (128 - width)) * (rng() % 2 ? 1 : -1);
    expect_same(to_double(v), static_cast<double>(v));
  }
}

TEST(IntegerToDouble, FinalizeIgnoresTheRoundingMode) {
  under_every_rounding_mode([] {
    const MeanAggI64::State mean{kTwo53 + 1, 1};
    expect_same(MeanAggI64::finalize(mean), 9007199254740992.0);
    const MeanAggF64::State mean_f64{9007199254740992.0, (std::uint64_t{1} << 53) + 1};
    expect_same(MeanAggF64::finalize(mean_f64), 1.0);
    expect_same(SumAggI64::finalize(SumAggI64::State{kTwo53 + 3}), 9007199254740996.0);
    expect_same(MaxAggI64::finalize(MaxAggI64::State{true, kTwo53 + 1}), 9007199254740992.0);
  });
}

}  // namespace
