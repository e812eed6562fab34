// Radix sorts of whole records by an unsigned key: a stable LSD sort on the pool, and an MSD
// sort on the calling thread for keys no two records share. Moving the records themselves,
// instead of sorting positions and gathering through them afterwards, keeps every pass a
// sequential read and a 256-way sequential write: a gather reads at random, one cache miss per
// entry. Byte columns in which all keys agree are skipped (a stable pass over them changes
// nothing) by the LSD sort. The order is fully determined by the keys and the input order, whatever the
// thread count. Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "pool/pool.hpp"

namespace native::sort {

/// Fewest records per chunk of a pass: smaller chunks cost more in tables than they save.
inline constexpr std::size_t kRecordChunk = std::size_t{1} << 15;

/// Sorts `recs` ascending by key_of(rec) (an unsigned integer of `KeyBytes` bytes), stably.
template <int KeyBytes, class Rec, class KeyOf>
void radix_sort_records(Vec<Rec>& recs, KeyOf key_of) {
  using Counts = std::array<std::uint64_t, 256>;
  const std::size_t n = recs.size();
  if (n < 2) return;
  const std::size_t threads = std::max<std::size_t>(1, pool::pool_thread_count());
  const std::size_t chunk = std::max(n / threads, kRecordChunk);
  const std::size_t m = (n + chunk - 1) / chunk;
  Vec<Rec> other(n);
  Vec<Counts> hist(m);
  Vec<Rec>* src = &recs;
  Vec<Rec>* dst = &other;
  for (int p = 0; p < KeyBytes; ++p) {
    const int shift = 8 * p;
    auto digit = [&](const Rec& r) {
      return static_cast<unsigned>((static_cast<std::uint64_t>(key_of(r)) >> shift) & 0xFF);
    };
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
        Counts local{};
        const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
        for (std::size_t j = lo; j < hi; ++j) ++local[digit((*src)[j])];
        hist[c] = local;
      });
    });
    Counts totals{};
    for (std::size_t c = 0; c < m; ++c)
      for (int d = 0; d < 256; ++d) totals[d] += hist[c][d];
    if (std::find(totals.begin(), totals.end(), n) != totals.end()) continue;
    // Chunk c writes digit d after every earlier chunk's entries of d: a stable pass.
    Counts run{};
    std::uint64_t acc = 0;
    for (int d = 0; d < 256; ++d) {
      run[d] = acc;
      acc += totals[d];
    }
    for (std::size_t c = 0; c < m; ++c) {
      const Counts counts = hist[c];
      hist[c] = run;
      for (int d = 0; d < 256; ++d) run[d] += counts[d];
    }
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
        Counts off = hist[c];
        const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
        for (std::size_t j = lo; j < hi; ++j) (*dst)[off[digit((*src)[j])]++] = (*src)[j];
      });
    });
    std::swap(src, dst);
  }
  if (src != &recs) recs.swap(other);
}

/// Records up to this many are sorted by insertion.
inline constexpr std::size_t kInsertionSortMax = 24;

/// Sorts `recs` ascending by key_of(rec), an unsigned 64-bit key that no two records share,
/// on the calling thread; `scratch` has room for as many records. Each pass splits the records
/// by the top bits of their keys' own range, up to 11 bits, so keys spread over their range
/// are in order after a pass or two whatever their width, and clustered keys only take more
/// passes over smaller pieces.
template <class Rec, class KeyOf>
void sort_distinct_records(std::span<Rec> recs, std::span<Rec> scratch, KeyOf key_of) {
  const std::size_t n = recs.size();
  if (n <= kInsertionSortMax) {
    for (std::size_t i = 1; i < n; ++i) {
      const Rec r = recs[i];
      std::size_t j = i;
      for (; j > 0 && key_of(recs[j - 1]) > key_of(r); --j) recs[j] = recs[j - 1];
      recs[j] = r;
    }
    return;
  }
  std::uint64_t lo = key_of(recs[0]), hi = lo;
  for (const Rec& r : recs) {
    lo = std::min<std::uint64_t>(lo, key_of(r));
    hi = std::max<std::uint64_t>(hi, key_of(r));
  }
  if (lo == hi) return;  // only records that share a key, which callers do not pass
  constexpr int kMaxDigitBits = 11;
  const int digit_bits = std::min(kMaxDigitBits, static_cast<int>(std::bit_width(n)) - 1);
  const int width = static_cast<int>(std::bit_width(hi - lo));
  const int shift = std::max(0, width - digit_bits);
  // end[d + 1] counts digit d; then end[d] is where digit d starts, and once written, ends.
  std::array<std::uint64_t, (std::size_t{1} << kMaxDigitBits) + 1> end{};
  for (const Rec& r : recs) ++end[((key_of(r) - lo) >> shift) + 1];
  const std::size_t digits = ((hi - lo) >> shift) + 1;
  for (std::size_t d = 0; d < digits; ++d) end[d + 1] += end[d];
  for (const Rec& r : recs) scratch[end[(key_of(r) - lo) >> shift]++] = r;
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), recs.begin());
  std::size_t from = 0;
  for (std::size_t d = 0; d < digits; ++d) {
    const std::size_t count = end[d] - from;
    if (count > 1) {
      sort_distinct_records(recs.subspan(from, count), scratch.subspan(from, count), key_of);
    }
    from = end[d];
  }
}

}  // namespace native::sort
