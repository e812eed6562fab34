// Radix-sort permutations, as record sorts of (key, position) pairs: the pairs move through
// the passes instead of the keys being read through the permutation, which would cost a
// random read per entry and pass. The permutation is the same. Runs without the GIL.
#include "sort/radix.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/fault.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"
#include "sort/records.hpp"

namespace native::sort {

namespace {

template <class K>
struct KeyAndPosition {
  K key;
  std::uint64_t position;
};

/// Sorts `n` pairs (key_at(j), position_at(j)) by key, stably, and returns the positions.
template <int KeyBytes, class K, class KeyAt, class PositionAt>
Perm sort_positions(std::size_t n, KeyAt key_at, PositionAt position_at) {
  using Rec = KeyAndPosition<K>;
  Vec<Rec> recs(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRecordChunk), [&](auto r) {
      for (std::size_t j = r.begin(); j < r.end(); ++j) recs[j] = Rec{key_at(j), position_at(j)};
    });
  });
  radix_sort_records<KeyBytes>(recs, [](const Rec& r) { return r.key; });
  Perm perm(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRecordChunk), [&](auto r) {
      for (std::size_t j = r.begin(); j < r.end(); ++j) perm[j] = recs[j].position;
    });
  });
  return perm;
}

template <class K>
Perm identity_perm_by(std::span<const K> keys) {
  return sort_positions<sizeof(K), K>(
      keys.size(), [&](std::size_t j) { return keys[j]; }, [](std::size_t j) { return j; });
}

}  // namespace

Perm radix_sort_perm_by_u32(std::span<const std::uint32_t> keys) {
  return identity_perm_by(keys);
}

Perm radix_sort_perm_by_u64(std::span<const std::uint64_t> keys) {
  return identity_perm_by(keys);
}

Perm radix_sort_perm_by_u64_for_indices(std::span<const std::uint64_t> keys,
                                        std::span<const std::uint64_t> indices) {
  const std::size_t n_keys = keys.size();
  return sort_positions<8, std::uint64_t>(
      indices.size(),
      [&](std::size_t j) {
        NATIVE_CHECK(indices[j] < n_keys, "radix sort: index out of range");
        return keys[indices[j]];
      },
      [&](std::size_t j) { return indices[j]; });
}

Perm radix_sort_perm_by_i64(std::span<const std::int64_t> keys) {
  // Flipping the sign bit makes unsigned order the signed order.
  return sort_positions<8, std::uint64_t>(
      keys.size(),
      [&](std::size_t j) { return static_cast<std::uint64_t>(keys[j]) ^ keys::kSignBit; },
      [](std::size_t j) { return j; });
}

}  // namespace native::sort
