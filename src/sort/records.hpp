// Radix sorts of records by an unsigned key: a stable LSD sort of whole records on the pool,
// and an in-place MSD sort on the calling thread for keys no two records share. The LSD sort
// moves the records themselves instead of sorting positions and gathering through them
// afterwards, which keeps every pass a sequential read and a 256-way sequential write: a
// gather reads at random, one cache miss per entry. Byte columns in which all keys agree are
// skipped (a stable pass over them changes nothing). The order is fully determined by the
// keys and the input order, whatever the thread count. Runs without the GIL.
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
    Counts next{};
    std::uint64_t acc = 0;
    for (int d = 0; d < 256; ++d) {
      next[d] = acc;
      acc += totals[d];
    }
    for (std::size_t c = 0; c < m; ++c) {
      const Counts counts = hist[c];
      hist[c] = next;
      for (int d = 0; d < 256; ++d) next[d] += counts[d];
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

/// Pieces up to this many keys are sorted by insertion.
inline constexpr std::size_t kInsertionSortMax = 24;

/// How one pass splits `n` keys in [lo, hi]: by the top bits of their range, about one piece
/// per key up to `max_bits` bits.
struct DigitPlan {
  std::uint64_t lo;
  int shift;
  DigitPlan(std::uint64_t lo_key, std::uint64_t hi_key, std::size_t n, int max_bits) noexcept
      : lo(lo_key) {
    const int bits = std::min(max_bits, static_cast<int>(std::bit_width(n)) - 1);
    shift = std::max(0, static_cast<int>(std::bit_width(hi_key - lo)) - bits);
  }
  std::size_t operator()(std::uint64_t k) const noexcept { return (k - lo) >> shift; }
};

/// Most digit bits of a pass in place: its counts live on the stack.
inline constexpr int kInPlaceDigitBits = 11;
/// Most digit bits of the first pass from a source: pieces of a key or two leave little to
/// sort in place, and 2^16 counts are still cheap beside the keys they place.
inline constexpr int kFirstPassDigitBits = 16;

/// Sorts `recs` ascending by their `word` in place, on the calling thread, each record moving
/// whole; no two words may be equal. Each pass splits the keys by the top bits of their own
/// range (DigitPlan), swapping every record straight into its piece, so keys spread over their
/// range are in order after a pass or two whatever their width, clustered keys take more
/// passes over smaller pieces, and nothing beside the records is needed.
template <class Rec>
void sort_distinct_keys(std::span<Rec> recs) {
  const std::size_t n = recs.size();
  if (n <= kInsertionSortMax) {
    for (std::size_t i = 1; i < n; ++i) {
      const Rec r = recs[i];
      std::size_t j = i;
      for (; j > 0 && recs[j - 1].word > r.word; --j) recs[j] = recs[j - 1];
      recs[j] = r;
    }
    return;
  }
  const auto [lo, hi] = std::minmax_element(
      recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.word < b.word; });
  if (lo->word == hi->word) return;  // only equal keys, which callers do not pass
  const DigitPlan digit(lo->word, hi->word, n, kInPlaceDigitBits);
  const std::size_t digits = digit(hi->word) + 1;
  // end[d] is where piece d ends; next[d], where its first record not yet in place sits.
  std::array<std::uint64_t, std::size_t{1} << kInPlaceDigitBits> end{}, next;
  for (const Rec& r : recs) ++end[digit(r.word)];
  for (std::size_t d = 0, at = 0; d < digits; ++d) {
    next[d] = at;
    at += end[d];
    end[d] = at;
  }
  for (std::size_t d = 0; d < digits; ++d) {
    while (next[d] < end[d]) {
      const std::size_t i = next[d];
      const std::size_t e = digit(recs[i].word);
      if (e == d) {
        ++next[d];
      } else {
        std::swap(recs[i], recs[next[e]++]);
      }
    }
  }
  for (std::size_t d = 0, from = 0; d < digits; ++d) {
    if (end[d] - from > 1) sort_distinct_keys(recs.subspan(from, end[d] - from));
    from = end[d];
  }
}

/// Writes the pairs `visit` gives into `recs` (as `word` and `value`) in ascending key order,
/// on the calling thread: `visit(f)` must call f(key, value) once for each of recs.size()
/// pairs with distinct keys, the same pairs on each of its three calls. The first pass writes
/// each pair straight into its piece, sequential writes from a source read in order, so only
/// the pieces are left to sort in place.
template <class Rec, class Visit>
void sort_distinct_into(Visit visit, std::span<Rec> recs) {
  const std::size_t n = recs.size();
  if (n == 0) return;
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  visit([&](std::uint64_t k, const auto&) {
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  });
  const DigitPlan digit(lo, hi, n, kFirstPassDigitBits);
  const std::size_t digits = digit(hi) + 1;
  Vec<std::uint64_t> end(digits, 0), next(digits);
  visit([&](std::uint64_t k, const auto&) { ++end[digit(k)]; });
  for (std::size_t d = 0, at = 0; d < digits; ++d) {
    next[d] = at;
    at += end[d];
    end[d] = at;
  }
  visit([&](std::uint64_t k, const auto& v) {
    Rec& r = recs[next[digit(k)]++];
    r.word = k;
    r.value = v;
  });
  for (std::size_t d = 0, from = 0; d < digits; ++d) {
    if (end[d] - from > 1) sort_distinct_keys(recs.subspan(from, end[d] - from));
    from = end[d];
  }
}

}  // namespace native::sort
