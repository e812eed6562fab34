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

/// The `n` pairs (key_at(j), position_at(j)).
template <class K, class KeyAt, class PositionAt>
Vec<KeyAndPosition<K>> pairs_of(std::size_t n, KeyAt key_at, PositionAt position_at) {
  Vec<KeyAndPosition<K>> recs(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRecordChunk), [&](auto r) {
      for (std::size_t j = r.begin(); j < r.end(); ++j) recs[j] = {key_at(j), position_at(j)};
    });
  });
  return recs;
}

/// Sorts the pairs by key, stably, and returns their positions.
template <int KeyBytes, class K>
Perm sorted_positions(Vec<KeyAndPosition<K>> recs) {
  using Rec = KeyAndPosition<K>;
  const std::size_t n = recs.size();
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
  return sorted_positions<sizeof(K)>(pairs_of<K>(
      keys.size(), [&](std::size_t j) { return keys[j]; }, [](std::size_t j) { return j; }));
}

}  // namespace

Perm radix_sort_perm_by_u32(std::span<const std::uint32_t> keys) {
  return identity_perm_by(keys);
}

Perm radix_sort_perm_by_u64(std::span<const std::uint64_t> keys) {
  return identity_perm_by(keys);
}

Perm radix_sort_perm_by_i64_for_indices(std::span<const std::int64_t> keys, Perm indices) {
  const std::size_t n_keys = keys.size();
  auto recs = pairs_of<std::uint64_t>(
      indices.size(),
      [&](std::size_t j) {
        NATIVE_CHECK(indices[j] < n_keys, "radix sort: index out of range");
        return keys::order_word(keys[indices[j]]);
      },
      [&](std::size_t j) { return indices[j]; });
  indices = Perm();  // the pairs hold them now
  return sorted_positions<8>(std::move(recs));
}

}  // namespace native::sort
