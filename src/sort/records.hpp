// Stable LSD radix sort of whole records by an unsigned key. Moving the records themselves,
// instead of sorting positions and gathering through them afterwards, keeps every pass a
// sequential read and a 256-way sequential write: a gather reads at random, one cache miss per
// entry. Byte columns in which all keys agree are skipped (a stable pass over them changes
// nothing). The order is fully determined by the keys and the input order, whatever the
// thread count. Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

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

}  // namespace native::sort
