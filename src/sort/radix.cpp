// Radix-sort permutations. Runs without the GIL.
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

template <class K, int Passes>
Perm sequential_perm(std::span<const K> keys) {
  const std::size_t n = keys.size();
  if (n == 0) return {};
  Perm src(n), dst(n);
  std::iota(src.begin(), src.end(), std::uint64_t{0});
  for (int p = 0; p < Passes; ++p) {
    const int shift = 8 * p;
    Counts starts{};
    for (std::uint64_t i : src) {
      NATIVE_CHECK(i < n, "radix sort: list entry out of range");
      ++starts[(static_cast<std::uint64_t>(keys[i]) >> shift) & 0xFF];
    }
    std::uint64_t run = 0;
    for (auto& c : starts) {
      const std::uint64_t c0 = c;
      c = run;
      run += c0;
    }
    for (std::uint64_t i : src) {
      const std::uint64_t pos = starts[(static_cast<std::uint64_t>(keys[i]) >> shift) & 0xFF]++;
      NATIVE_CHECK(pos < n, "radix sort: destination out of range");
      dst[pos] = i;
    }
    src.swap(dst);
  }
  return src;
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

  Perm src(indices.begin(), indices.end());
  Perm dst(n);
  Vec<Counts> hist(m);
  for (int p = 0; p < 8; ++p) {
    const int shift = 8 * p;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
        Counts local{};
        const std::size_t lo = c * chunk, hi = std::min(n, lo + chunk);
        for (std::size_t j = lo; j < hi; ++j) {
          const std::uint64_t i = src[j];
          NATIVE_CHECK(i < n_keys, "radix sort: index out of range");
          ++local[(keys[i] >> shift) & 0xFF];
        }
        hist[c] = local;
      });
    });
    // Turn the chunk histograms into each chunk's first write position per digit, chunk 0's
    // entries first within a digit, so the pass stays stable.
    Counts totals{};
    for (std::size_t c = 0; c < m; ++c)
      for (int d = 0; d < 256; ++d) totals[d] += hist[c][d];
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
        for (std::size_t j = lo; j < hi; ++j) {
          const std::uint64_t i = src[j];
          NATIVE_CHECK(i < n_keys, "radix sort: index out of range");
          dst[off[(keys[i] >> shift) & 0xFF]++] = i;
        }
      });
    });
    src.swap(dst);
  }
  return src;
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
