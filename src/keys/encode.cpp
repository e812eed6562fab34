// Column ranges, the packing plan and the decode. Runs without the GIL.
#include "keys/encode.hpp"

#include <algorithm>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include "pool/pool.hpp"

namespace native::keys {

namespace {

/// Rows a task scans at least: the pass is a streaming read, so pieces stay large.
constexpr std::size_t kRangeGrainRows = std::size_t{1} << 16;

/// Groups a decode task handles at least.
constexpr std::size_t kDecodeGrain = std::size_t{1} << 14;

struct MinMax {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
};

}  // namespace

ColumnRange column_range(std::span<const std::int64_t> col) {
  if (col.empty()) return {};
  const MinMax m = pool::run_in_pool([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, col.size(), kRangeGrainRows), MinMax{},
        [&](const tbb::blocked_range<std::size_t>& r, MinMax acc) {
          // Two independent reductions the compiler vectorises.
          std::int64_t lo = acc.lo, hi = acc.hi;
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            lo = std::min(lo, col[i]);
            hi = std::max(hi, col[i]);
          }
          return MinMax{lo, hi};
        },
        [](MinMax a, MinMax b) { return MinMax{std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; });
  });
  return {m.lo, static_cast<std::uint64_t>(m.hi) - static_cast<std::uint64_t>(m.lo)};
}

std::optional<ColumnRange> sample_range(std::span<const std::int64_t> col) {
  constexpr std::size_t kRuns = 64, kRunRows = 256;
  const std::size_t n = col.size();
  if (n <= 2 * kRuns * kRunRows) return std::nullopt;
  // The first run starts at the first row and the last ends at the last: sorted keys show
  // both ends of their range.
  const std::size_t stride = (n - kRunRows) / (kRuns - 1);
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (std::size_t r = 0; r < kRuns; ++r) {
    const std::size_t start = r + 1 < kRuns ? r * stride : n - kRunRows;
    for (std::size_t i = start; i < start + kRunRows; ++i) {
      lo = std::min(lo, col[i]);
      hi = std::max(hi, col[i]);
    }
  }
  return ColumnRange{lo, static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo)};
}

std::optional<ColumnRange> widened(const ColumnRange& sample) {
  const std::int64_t lo = sample.min;
  const __int128 hi = static_cast<__int128>(lo) + sample.span;
  // Keys the sample missed mostly lie just beyond its range. A wider margin catches more of
  // them but makes every direct table larger, which slows the fold: 1/8 cost 1.2 to 1.5
  // times the time at 10^5 keys. In 128-bit, nothing overflows.
  const __int128 margin = (hi - lo) / 64 + 1;
  const __int128 first = lo - margin, last = hi + margin;
  if (first < std::numeric_limits<std::int64_t>::min() ||
      last > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return ColumnRange{static_cast<std::int64_t>(first), static_cast<std::uint64_t>(last - first)};
}

std::optional<ColumnRange> sampled_range(std::span<const std::int64_t> col) {
  const auto sample = sample_range(col);
  return sample ? widened(*sample) : std::nullopt;
}

ColumnRange fitted(const ColumnRange& sample) {
  const unsigned bits = span_bits(sample.span);
  const std::uint64_t span = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  // In 128-bit, nothing overflows.
  __int128 first = static_cast<__int128>(sample.min) - (span - sample.span) / 2;
  first = std::max(first, kMin);
  first = std::min(first, kMax - static_cast<__int128>(span));
  return ColumnRange{static_cast<std::int64_t>(first), span};
}

std::optional<PackedKeys> PackedKeys::plan(KeyCols cols, std::span<const ColumnRange> ranges) {
  const std::size_t n = cols.size();
  if (n < 1 || n > kMaxColumns || ranges.size() != n) return std::nullopt;
  unsigned total = 0;
  for (const auto& r : ranges) total += span_bits(r.span);
  if (total > 64) return std::nullopt;

  PackedKeys p;
  p.n_cols_ = n;
  p.n_rows_ = cols[0].size();
  unsigned shift = total;
  std::uint64_t top = 0;  // the largest word: every column at its maximum
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned bits = span_bits(ranges[j].span);
    shift -= bits;
    p.cols_[j] = cols[j].data();
    p.mins_[j] = static_cast<std::uint64_t>(ranges[j].min);
    p.masks_[j] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    // A column of one value contributes nothing; keep its shift in range all the same.
    p.shifts_[j] = std::min(shift, 63u);
    top |= ranges[j].span << p.shifts_[j];
  }
  if (top != ~std::uint64_t{0}) {
    p.domain_ = {static_cast<std::int64_t>(kSignBit), top + 1};
  }
  return p;
}

namespace {

/// The packing of `key_cols` on the range `range_of(column)` gives each column, or nothing:
/// see pack_key_columns, and a column with no range.
template <class RangeOf>
std::optional<PackedKeys> pack_on(KeyCols key_cols, RangeOf range_of) {
  const std::size_t n_keys = key_cols.size();
  if (n_keys < 1 || n_keys > PackedKeys::kMaxColumns) return std::nullopt;
  std::array<ColumnRange, PackedKeys::kMaxColumns> ranges;
  for (std::size_t j = 0; j < n_keys; ++j) {
    const std::optional<ColumnRange> range = range_of(key_cols[j]);
    if (!range) return std::nullopt;
    ranges[j] = *range;
  }
  return PackedKeys::plan(key_cols, std::span(ranges).first(n_keys));
}

}  // namespace

std::optional<PackedKeys> pack_key_columns(KeyCols key_cols) {
  return pack_on(key_cols, [](std::span<const std::int64_t> col) {
    return std::optional<ColumnRange>(column_range(col));
  });
}

std::optional<PackedKeys> pack_sampled_key_columns(KeyCols key_cols) {
  return pack_on(key_cols, sampled_range);
}

std::optional<PackedKeys> pack_fitted_key_columns(KeyCols key_cols) {
  return pack_on(key_cols, [](std::span<const std::int64_t> col) -> std::optional<ColumnRange> {
    const auto sample = sample_range(col);
    if (!sample) return std::nullopt;
    return fitted(*sample);
  });
}

std::vector<Vec<std::int64_t>> decode_columns(const PackedKeys& packed,
                                              std::span<const std::int64_t> words) {
  const std::size_t n = words.size(), n_cols = packed.n_cols();
  std::vector<Vec<std::int64_t>> cols(n_cols);
  for (auto& col : cols) col.resize(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kDecodeGrain), [&](const auto& r) {
      std::array<std::int64_t, PackedKeys::kMaxColumns> tuple;
      for (std::size_t g = r.begin(); g < r.end(); ++g) {
        packed.decode(words[g], tuple.data());
        for (std::size_t j = 0; j < n_cols; ++j) cols[j][g] = tuple[j];
      }
    });
  });
  return cols;
}

}  // namespace native::keys
