// Aggregator states: one plain state per group and a stateless policy that updates, merges and
// finalises it. A value-initialised State is `init`, chosen so that merge(State{}, x) == x.
// Policies are noexcept and allocate nothing; every merge anywhere goes through `merge`.
// Float additions put the incoming value on the left (v + sum, o.sum + sum); strict
// comparisons keep the earlier value on ties, so -0.0/+0.0 extremes keep the first zero seen.
// No Python here.
#pragma once

#include <bit>
#include <concepts>
#include <cmath>
#include <cstdint>
#include <limits>

namespace native::agg {

/// The positive quiet NaN: every NaN a finalize returns has exactly these bits.
inline constexpr double kNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

using i128 = __int128;

/// `x`, with any NaN replaced by kNaN (inf + -inf gives a negative NaN on x86).
constexpr double canonical_nan(double x) noexcept { return x == x ? x : kNaN; }

/// `v` rounded to the nearest double, ties to even, in integer arithmetic: the result never
/// depends on the floating-point rounding mode of the thread. |v| < 2^127 never overflows.
constexpr double to_double(i128 v) noexcept {
  if (v == 0) return 0.0;
  using u128 = unsigned __int128;
  const std::uint64_t sign = v < 0 ? std::uint64_t{1} << 63 : 0;
  u128 mag = v < 0 ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  const auto hi = static_cast<std::uint64_t>(mag >> 64);
  const int width = hi != 0 ? 128 - std::countl_zero(hi)
                            : 64 - std::countl_zero(static_cast<std::uint64_t>(mag));
  int exponent = width - 1;
  std::uint64_t significand;  // 53 bits, the leading one included
  if (width <= 53) {
    significand = static_cast<std::uint64_t>(mag) << (53 - width);
  } else {
    const int shift = width - 53;
    significand = static_cast<std::uint64_t>(mag >> shift);
    const u128 rest = mag & ((u128{1} << shift) - 1);
    const u128 half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (significand & 1) != 0)) {
      if (++significand == std::uint64_t{1} << 53) {
        significand >>= 1;
        ++exponent;
      }
    }
  }
  const std::uint64_t biased = static_cast<std::uint64_t>(exponent + 1023);
  return std::bit_cast<double>(sign | biased << 52 | (significand & ((std::uint64_t{1} << 52) - 1)));
}

/// Fits int64 values; 128-bit sums of fewer than 2^64 values cannot overflow.
template <class V>
inline constexpr bool kIsFloat = std::same_as<V, double>;

template <class V>
struct SumAgg;

template <>
struct SumAgg<double> {
  using Value = double;
  using Out = double;
  struct State {
    double sum = +0.0;
  };
  static void update(State& s, double v) noexcept {
    if (v == v) s.sum = v + s.sum;
  }
  static void merge(State& into, const State& o) noexcept { into.sum = o.sum + into.sum; }
  static Out finalize(const State& s) noexcept { return canonical_nan(s.sum); }
};

template <>
struct SumAgg<std::int64_t> {
  using Value = std::int64_t;
  using Out = double;
  struct State {
    i128 sum = 0;
  };
  static void update(State& s, std::int64_t v) noexcept { s.sum += v; }
  static void merge(State& into, const State& o) noexcept { into.sum += o.sum; }
  static Out finalize(const State& s) noexcept { return to_double(s.sum); }
};

template <class V>
struct MeanAgg;

template <>
struct MeanAgg<double> {
  using Value = double;
  using Out = double;
  struct State {
    double sum = +0.0;
    std::uint64_t count = 0;
  };
  static void update(State& s, double v) noexcept {
    if (v == v) {
      s.sum = v + s.sum;
      s.count += 1;
    }
  }
  static void merge(State& into, const State& o) noexcept {
    into.sum = o.sum + into.sum;
    into.count += o.count;
  }
  static Out finalize(const State& s) noexcept {
    return s.count == 0 ? kNaN : canonical_nan(s.sum / to_double(s.count));
  }
};

template <>
struct MeanAgg<std::int64_t> {
  using Value = std::int64_t;
  using Out = double;
  struct State {
    i128 sum = 0;
    std::uint64_t count = 0;
  };
  static void update(State& s, std::int64_t v) noexcept {
    s.sum += v;
    s.count += 1;
  }
  static void merge(State& into, const State& o) noexcept {
    into.sum += o.sum;
    into.count += o.count;
  }
  static Out finalize(const State& s) noexcept {
    // The sum and the count are each rounded to float64, then divided once in hardware.
    return s.count == 0 ? kNaN : to_double(s.sum) / to_double(s.count);
  }
};

/// Min and max share one body; `IsMin` says which side wins.
template <class V, bool IsMin>
struct ExtremeAgg;

template <bool IsMin>
struct ExtremeAgg<double, IsMin> {
  using Value = double;
  using Out = double;
  /// `best` is NaN until a non-NaN value arrives: one word, so a table of states stays small.
  struct State {
    double best = std::numeric_limits<double>::quiet_NaN();
  };
  /// Quiet comparisons: a NaN on either side is false and raises no floating-point flag.
  static bool better(double a, double b) noexcept {
    return IsMin ? std::isless(a, b) : std::isgreater(a, b);
  }
  /// NaN values never win; strict comparison keeps the earlier of equal values (so the
  /// earlier of +0.0 and -0.0).
  static void update(State& s, double v) noexcept {
    // Always stored: a select instead of a branch, which random values mispredict.
    s.best = better(v, s.best) || s.best != s.best ? v : s.best;
  }
  static void merge(State& into, const State& o) noexcept { update(into, o.best); }
  static Out finalize(const State& s) noexcept { return s.best == s.best ? s.best : kNaN; }
};

template <bool IsMin>
struct ExtremeAgg<std::int64_t, IsMin> {
  using Value = std::int64_t;
  using Out = double;
  struct State {
    bool present = false;
    std::int64_t best = 0;
  };
  static bool better(std::int64_t a, std::int64_t b) noexcept { return IsMin ? a < b : a > b; }
  static void update(State& s, std::int64_t v) noexcept {
    // Always stored: a select instead of a branch, which random values mispredict.
    s.best = !s.present || better(v, s.best) ? v : s.best;
    s.present = true;
  }
  static void merge(State& into, const State& o) noexcept {
    if (!o.present) return;
    if (!into.present || better(o.best, into.best)) into = o;
  }
  static Out finalize(const State& s) noexcept {
    return s.present ? to_double(s.best) : kNaN;
  }
};

template <class V>
using MinAgg = ExtremeAgg<V, true>;
template <class V>
using MaxAgg = ExtremeAgg<V, false>;

/// Both count policies keep one u64 and merge by adding; they differ only in what they count.
struct CountState {
  std::uint64_t count = 0;
};

template <class V>
struct CountAgg {
  using Value = V;
  using Out = std::int64_t;
  using State = CountState;
  static void update(State& s, V v) noexcept {
    if constexpr (kIsFloat<V>) {
      if (v == v) s.count += 1;
    } else {
      (void)v;
      s.count += 1;
    }
  }
  static void merge(State& into, const State& o) noexcept { into.count += o.count; }
  static Out finalize(const State& s) noexcept { return static_cast<std::int64_t>(s.count); }
};

using SumAggF64 = SumAgg<double>;
using SumAggI64 = SumAgg<std::int64_t>;
using MeanAggF64 = MeanAgg<double>;
using MeanAggI64 = MeanAgg<std::int64_t>;
using MinAggF64 = MinAgg<double>;
using MinAggI64 = MinAgg<std::int64_t>;
using MaxAggF64 = MaxAgg<double>;
using MaxAggI64 = MaxAgg<std::int64_t>;
using CountAggF64 = CountAgg<double>;
using CountAggI64 = CountAgg<std::int64_t>;

/// What every kernel needs of an aggregation policy.
template <class A>
concept Aggregation = requires(typename A::State& s, const typename A::State& c,
                               typename A::Value v) {
  { A::update(s, v) } noexcept;
  { A::merge(s, c) } noexcept;
  { A::finalize(c) } noexcept -> std::same_as<typename A::Out>;
};

/// The state of a group created from its first value: init followed by update.
template <Aggregation A>
typename A::State first_state(typename A::Value v) noexcept {
  typename A::State s{};
  A::update(s, v);
  return s;
}

}  // namespace native::agg
