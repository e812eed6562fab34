// Column ranges and strides, the packing plan and the decode. Runs without the GIL.
#include "keys/encode.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include "common/fault.hpp"
#include "common/messages.hpp"
#include "pool/pool.hpp"

namespace native::keys {

namespace {

/// Rows a task scans at least: the pass is a streaming read, so pieces stay large.
constexpr std::size_t kRangeGrainRows = std::size_t{1} << 16;

/// Keys a block of the range pass checks for their stride in one loop.
constexpr std::size_t kStrideBlockRows = 256;

/// Groups a decode task handles at least.
constexpr std::size_t kDecodeGrain = std::size_t{1} << 14;

/// The outside word of a packing without a domain (see PackedKeys::plan): 2^64 / phi, a
/// word that tuples of real data rarely pack into.
constexpr std::uint64_t kOutsideWithoutDomain = 0x9E3779B97F4A7C15ull;

constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();

/// The greatest common divisor of keys' distances from a reference key, taken key by key: 0
/// while every key equals the reference. Distances from any key of a column have the same
/// divisors as offsets from its smallest. A key at a multiple of the divisor found so far (the
/// common case once it is found) costs a multiply, no division.
class CommonDivisor {
 public:
  explicit CommonDivisor(std::int64_t ref) noexcept : ref_(ref) {}

  std::uint64_t gcd() const noexcept { return gcd_; }
  bool divides(std::int64_t key) const noexcept { return code_(distance(key)) <= last_code_; }
  void add(std::int64_t key) noexcept {
    if (!divides(key)) set(std::gcd(gcd_, distance(key)));
  }
  /// Takes the keys `other` took, from the same reference.
  void join(const CommonDivisor& other) noexcept { set(std::gcd(gcd_, other.gcd_)); }

 private:
  std::uint64_t distance(std::int64_t key) const noexcept {
    const auto k = static_cast<std::uint64_t>(key), r = static_cast<std::uint64_t>(ref_);
    return key < ref_ ? r - k : k - r;
  }
  void set(std::uint64_t gcd) noexcept {
    gcd_ = gcd;
    code_ = StrideCode(gcd == 0 ? 1 : gcd);
    last_code_ = gcd == 0 ? 0 : ~std::uint64_t{0} / gcd;
  }

  std::int64_t ref_;
  std::uint64_t gcd_ = 0;
  StrideCode code_;
  std::uint64_t last_code_ = 0;  // of the largest multiple of gcd_: 0 for gcd_ 0, which is 0
};

/// Extremes and common divisor of the keys read so far.
struct Scan {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  CommonDivisor divisor;

  ColumnRange range() const noexcept {
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    return {lo, span, usable_stride(span, divisor.gcd())};
  }
};

/// Takes the extremes of `keys` into `acc`.
void take_extremes(std::span<const std::int64_t> keys, Scan& acc) {
  // Two independent reductions the compiler vectorises.
  std::int64_t lo = acc.lo, hi = acc.hi;
  for (const std::int64_t key : keys) {
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  acc.lo = lo;
  acc.hi = hi;
}

/// Takes `keys` into `acc`.
void scan(std::span<const std::int64_t> keys, Scan& acc) {
  std::size_t i = 0;
  // While the keys share a divisor, a block of them is checked for it in a loop without
  // branches, apart from the extremes' loop; only a block that breaks it is read again, key by
  // key. Once the divisor is 1, most columns' after their first few keys, what is left costs
  // what extremes alone cost.
  while (i < keys.size() && acc.divisor.gcd() != 1) {
    const auto block = keys.subspan(i, std::min(kStrideBlockRows, keys.size() - i));
    take_extremes(block, acc);
    const CommonDivisor divisor = acc.divisor;
    bool shared = true;
    for (const std::int64_t key : block) shared &= divisor.divides(key);
    if (!shared) {
      for (const std::int64_t key : block) acc.divisor.add(key);
    }
    i += block.size();
  }
  take_extremes(keys.subspan(i), acc);
}

}  // namespace

StrideCode::StrideCode(std::uint64_t stride) noexcept
    : twos_(std::countr_zero(stride)) {
  const std::uint64_t odd = stride >> twos_;
  // Newton's iteration for the inverse mod 2^64 doubles its correct low bits each step; an odd
  // number is its own inverse mod 8, 3 bits to start from.
  std::uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  inverse_ = inverse;
}

std::uint64_t usable_stride(std::uint64_t span, std::uint64_t stride) noexcept {
  if (stride <= 1) return 1;
  return low_mask(span_bits(span / stride)) <= ~std::uint64_t{0} / stride ? stride : 1;
}

ColumnRange column_range(std::span<const std::int64_t> col) {
  if (col.empty()) return {};
  const Scan all = pool::run_in_pool([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, col.size(), kRangeGrainRows),
        Scan{.divisor = CommonDivisor(col[0])},
        [&](const tbb::blocked_range<std::size_t>& r, Scan acc) {
          scan(col.subspan(r.begin(), r.size()), acc);
          return acc;
        },
        [](Scan a, const Scan& b) {
          a.lo = std::min(a.lo, b.lo);
          a.hi = std::max(a.hi, b.hi);
          a.divisor.join(b.divisor);
          return a;
        });
  });
  return all.range();
}

std::optional<ColumnRange> sample_range(std::span<const std::int64_t> col) {
  constexpr std::size_t kStretches = 64, kStretchRows = 256;
  const std::size_t n = col.size();
  if (n <= 2 * kStretches * kStretchRows) return std::nullopt;
  // The first stretch starts at the first row and the last ends at the last: sorted keys show
  // both ends of their range.
  const std::size_t stride = (n - kStretchRows) / (kStretches - 1);
  Scan acc{.divisor = CommonDivisor(col[0])};
  for (std::size_t r = 0; r < kStretches; ++r) {
    scan(col.subspan(r + 1 < kStretches ? r * stride : n - kStretchRows, kStretchRows), acc);
  }
  return acc.range();
}

std::optional<ColumnRange> widened(const ColumnRange& sample) {
  const __int128 lo = sample.min, hi = lo + sample.span;
  // Keys the sample missed mostly lie just beyond its range. A wider margin catches more of
  // them but makes every direct table larger, which slows the fold: 1/8 cost 1.2 to 1.5
  // times the time at 10^5 keys. In 128-bit, nothing overflows.
  const __int128 margin =
      (static_cast<__int128>(sample.last_code()) / 64 + 1) * sample.stride;
  const __int128 first = lo - margin, last = hi + margin;
  if (first < kMin || last > kMax) return std::nullopt;
  const auto span = static_cast<std::uint64_t>(last - first);
  return ColumnRange{static_cast<std::int64_t>(first), span, usable_stride(span, sample.stride)};
}

std::optional<ColumnRange> sampled_range(std::span<const std::int64_t> col) {
  const auto sample = sample_range(col);
  return sample ? widened(*sample) : std::nullopt;
}

bool bits_stay_in_int64(const ColumnRange& r) noexcept {
  const unsigned __int128 width =
      static_cast<unsigned __int128>(low_mask(span_bits(r.last_code()))) * r.stride;
  return width <= static_cast<unsigned __int128>(kMax - r.min);
}

ColumnRange fitted(const ColumnRange& sample) {
  const std::uint64_t step = sample.stride;
  const std::uint64_t codes = low_mask(span_bits(sample.last_code()));
  // Within 2^64 - 1 for a usable stride. In 128-bit, nothing overflows.
  const __int128 lo = sample.min, width = static_cast<__int128>(codes) * step;
  __int128 first = lo - static_cast<__int128>((codes - sample.last_code()) / 2) * step;
  if (first < kMin) first = lo - (lo - kMin) / step * step;
  if (first + width > kMax) first = lo + (kMax - lo) / step * step - width;
  if (first < kMin) return fitted({sample.min, sample.span, 1});  // no room for whole strides
  return ColumnRange{static_cast<std::int64_t>(first), static_cast<std::uint64_t>(width), step};
}

std::optional<PackedKeys> PackedKeys::plan(KeyCols cols, std::span<const ColumnRange> ranges) {
  const std::size_t n = cols.size();
  if (n < 1 || n > kMaxColumns || ranges.size() != n) return std::nullopt;
  unsigned total = 0;
  for (const auto& r : ranges) total += span_bits(r.last_code());
  if (total > 64) return std::nullopt;

  PackedKeys p;
  p.n_cols_ = n;
  p.n_rows_ = cols[0].size();
  unsigned shift = total;
  std::uint64_t top = 0;  // the largest word: every column at its maximum
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned bits = span_bits(ranges[j].last_code());
    shift -= bits;
    p.cols_[j] = cols[j].data();
    p.mins_[j] = static_cast<std::uint64_t>(ranges[j].min);
    // A tuple of one keeps its code whole (see PackedKeys::checked).
    p.masks_[j] = n == 1 ? ~std::uint64_t{0} : low_mask(bits);
    // A column of one value contributes nothing; keep its shift in range all the same.
    p.shifts_[j] = std::min(shift, 63u);
    p.codes_[j] = StrideCode(ranges[j].stride);
    p.strides_[j] = ranges[j].stride;
    p.strided_ |= ranges[j].stride != 1;
    top |= ranges[j].last_code() << p.shifts_[j];
  }
  if (top != ~std::uint64_t{0}) {
    p.domain_ = {key_of_order_word(0), top + 1};
    p.outside_word_ = top + 1;
  } else {
    // Every word is a tuple: a group under this one makes the call group its tuples unpacked,
    // right for any rows, only slower, so it is a word few tuples of real data pack into.
    p.outside_word_ = kOutsideWithoutDomain;
  }
  return p;
}

namespace {

/// The packing of `key_cols` on the range `range_of(j)` gives each column j, or nothing: see
/// pack_key_columns, and a column with no range.
template <class RangeOf>
std::optional<PackedKeys> pack_on(KeyCols key_cols, RangeOf range_of) {
  const std::size_t n_keys = key_cols.size();
  if (n_keys < 1 || n_keys > PackedKeys::kMaxColumns) return std::nullopt;
  std::array<ColumnRange, PackedKeys::kMaxColumns> ranges;
  for (std::size_t j = 0; j < n_keys; ++j) {
    const std::optional<ColumnRange> range = range_of(j);
    if (!range) return std::nullopt;
    ranges[j] = *range;
  }
  return PackedKeys::plan(key_cols, std::span(ranges).first(n_keys));
}

}  // namespace

std::optional<PackedKeys> pack_key_columns(KeyCols key_cols) {
  return pack_on(key_cols,
                 [&](std::size_t j) { return std::optional<ColumnRange>(column_range(key_cols[j])); });
}

std::optional<PackedKeys> pack_sampled_key_columns(KeyCols key_cols, Samples samples) {
  return pack_on(key_cols, [&](std::size_t j) -> std::optional<ColumnRange> {
    // The row check lets through every code the bits hold: a guess whose bits reach past
    // INT64_MAX would take keys wrapped around from INT64_MIN, and put them last in key order.
    const auto guess = samples[j] ? widened(*samples[j]) : std::nullopt;
    if (!guess || !bits_stay_in_int64(*guess)) return std::nullopt;
    return guess;
  });
}

std::optional<PackedKeys> pack_fitted_key_columns(KeyCols key_cols, Samples samples) {
  return pack_on(key_cols, [&](std::size_t j) -> std::optional<ColumnRange> {
    if (!samples[j]) return std::nullopt;
    return fitted(*samples[j]);
  });
}

bool decode_columns(const PackedKeys& packed, std::vector<Vec<std::int64_t>>& keys) {
  NATIVE_CHECK(keys.size() == 1, msg::kFaultKeyWidth);
  const std::size_t n = keys[0].size(), n_cols = packed.n_cols();
  // The words' column takes the first key column in place: one column less at the peak.
  keys.resize(n_cols);
  for (auto& col : keys) col.resize(n);
  std::atomic<bool> outside{false};
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kDecodeGrain), [&](const auto& r) {
      std::array<std::int64_t, PackedKeys::kMaxColumns> tuple;
      bool met = false;
      for (std::size_t g = r.begin(); g < r.end(); ++g) {
        met |= packed.is_outside(keys[0][g]);
        packed.decode(keys[0][g], tuple.data());
        for (std::size_t j = 0; j < n_cols; ++j) keys[j][g] = tuple[j];
      }
      if (met) outside.store(true, std::memory_order_relaxed);
    });
  });
  return !outside.load(std::memory_order_relaxed);
}

}  // namespace native::keys
