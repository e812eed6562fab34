// Radix-sort permutations. Runs without the GIL.
//
// Each pass moves (key, position) pairs rather than reading keys through the permutation:
// a random read per entry and pass is what makes a naive index sort slow once the keys
// outgrow the cache. A pass in which every key has the same digit would leave the order
// unchanged (the passes are stable), so it is skipped. The result is the same permutation.
#include "sort/radix.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <oneapi/tbb/parallel_for.h>

#include "common/fault.hpp"
#include "pool/pool.hpp"

namespace native::sort {

namespace {

using Counts = std::array<std::uint64_t, 256>;

inline unsigned digit(std::uint64_t key, int shift) noexcept {
  return static_cast<unsigned>((key >> shift) & 0xFF);
}

/// Exclusive prefix sums in place; false when one digit holds every entry (pass is a no-op).
bool to_starts(Counts& c, std::size_t n) noexcept {
  std::uint64_t run = 0;
  bool trivial = false;
  for (auto& x : c) {
    if (x == n) trivial = true;
    const std::uint64_t x0 = x;
    x = run;
    run += x0;
  }
  return !trivial;
}

template <class K, int Passes>
Perm sequential_perm(std::span<const K> keys) {
  const std::size_t n = keys.size();
  if (n == 0) return {};
  Vec<K> k0(keys.begin(), keys.end()), k1(n);
  Perm i0(n), i1(n);
  std::iota(i0.begin(), i0.end(), std::uint64_t{0});
  for (int p = 0; p < Passes; ++p) {
    const int shift = 8 * p;
    Counts starts{};
    for (K k : k0) ++starts[digit(k, shift)];
    if (!to_starts(starts, n)) continue;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t pos = starts[digit(k0[j], shift)]++;
      NATIVE_CHECK(pos < n, "radix sort: destination out of range");
      k1[pos] = k0[j];
      i1[pos] = i0[j];
    }
    k0.swap(k1);
    i0.swap(i1);
  }
  return i0;
}

}  // namespace

Perm radix_sort_perm_by_u32(std::span<const std::uint32_t> keys) {
  return sequential_perm<std::uint32_t, 4>(keys);
}

Perm radix_sort_perm_by_u64(std::span<const std::uint64_t> keys) {
  return sequential_perm<std::uint64_t, 8>(keys);
}

Perm radix_sort_perm_by_u64_for_indices_par(std::span<const std::uint64_t> keys,
                                             std::span<const std::uint64_t> indices) {
  const std::size_t n = indices.size();
  if (n < 2) return Perm(indices.begin(), indices.end());
  std::size_t threads = pool::pool_thread_count();
  if (threads == 0) threads = 1;
  const std::size_t chunk = std::max(n / threads, kRadixMinChunk);
  const std::size_t m = (n + chunk - 1) / chunk;
  const std::size_t n_keys = keys.size();

  Perm i0(indices.begin(), indices.end()), i1(n);
  Vec<std::uint64_t> k0(n), k1(n);
  Vec<Counts> hist(m);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
      for (std::size_t j = lo; j < hi; ++j) {
        NATIVE_CHECK(i0[j] < n_keys, "radix sort: index out of range");
        k0[j] = keys[i0[j]];
      }
    });
  });
  for (int p = 0; p < 8; ++p) {
    const int shift = 8 * p;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
        Counts local{};
        const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
        for (std::size_t j = lo; j < hi; ++j) ++local[digit(k0[j], shift)];
        hist[c] = local;
      });
    });
    // Each chunk's first write position per digit, chunk 0's entries first within a digit,
    // so the pass stays stable whatever the thread count.
    Counts totals{};
    for (std::size_t c = 0; c < m; ++c)
      for (int d = 0; d < 256; ++d) totals[d] += hist[c][d];
    if (!to_starts(totals, n)) continue;
    Counts run = totals;
    for (std::size_t c = 0; c < m; ++c) {
      const Counts counts = hist[c];
      hist[c] = run;
      for (int d = 0; d < 256; ++d) run[d] += counts[d];
    }
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
        Counts off = hist[c];
        const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
        for (std::size_t j = lo; j < hi; ++j) {
          const std::uint64_t pos = off[digit(k0[j], shift)]++;
          k1[pos] = k0[j];
          i1[pos] = i0[j];
        }
      });
    });
    k0.swap(k1);
    i0.swap(i1);
  }
  return i0;
}

Perm radix_sort_perm_by_i64_par(std::span<const std::int64_t> keys) {
  const std::size_t n = keys.size();
  Vec<std::uint64_t> flipped(n);
  Perm identity(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](auto r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        flipped[i] = static_cast<std::uint64_t>(keys[i]) ^ 0x8000000000000000ull;
        identity[i] = i;
      }
    });
  });
  return radix_sort_perm_by_u64_for_indices_par(flipped, identity);
}

}  // namespace native::sort
