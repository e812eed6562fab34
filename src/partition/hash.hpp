// The hash bits of every key kind: one-word keys (a key column or packed tuples) and tuples.
//
// - `hash_key(seed, key)` is the one formula: each word folded into a running state, then a
//   final mix with the seed.
// - A row's partition is the TOP kPartBits of hash_key under process seed word 2
//   (`HashParts`); nothing else reads that hash.
// - Every map hashes with `MapHash`: hash_key under a fresh seed of its own. Boost positions by
//   the high bits and tags by the low 8; all keys of one partition share their partition
//   bits, but under another seed, so a map's bits stay independent of its partition. The mix
//   avalanches fully, so the hashers are marked `is_avalanching` and Boost does not re-mix.
// Pure functions of the seeds and the keys; safe on any thread. Runs without the GIL.
#pragma once

#include <cstdint>
#include <span>

#include "common/hash.hpp"
#include "keys/tuple.hpp"

namespace native::partition {

/// 256 partitions: on 10M rows this beat 64, 128 and 1024 from 10^5 to 10^7 groups. Fewer
/// write streams make the scatter faster; a partition's map or table still fits the caches.
inline constexpr int kPartBits = 8;
inline constexpr std::size_t kParts = std::size_t{1} << kPartBits;

/// The hash of a key's words under `seed`.
template <std::size_t Extent>
std::uint64_t hash_words(std::uint64_t seed, std::span<const std::int64_t, Extent> words) noexcept {
  std::uint64_t s = seed;
  for (std::int64_t w : words) s = fold_mul(s ^ static_cast<std::uint64_t>(w), kMixA);
  return fold_mul(s, kMixB ^ seed);
}

template <class Key>
std::uint64_t hash_key(std::uint64_t seed, const Key& key) noexcept {
  return hash_words(seed, keys::key_words(key));
}

/// The partition of a key: the top bits of its hash under the process's partition seed.
struct HashParts {
  static constexpr bool kInKeyOrder = false;
  std::uint64_t seed = cached_hash_seeds()[2];
  template <class Key>
  std::size_t operator()(const Key& key) const noexcept {
    return static_cast<std::size_t>(hash_key(seed, key) >> (64 - kPartBits));
  }
};

/// The hasher of every map: seeded per map.
template <class Key>
struct MapHash {
  using is_avalanching = void;
  MapHash() noexcept : seed(fresh_map_seed()) {}
  std::uint64_t seed;
  std::size_t operator()(const Key& key) const noexcept { return hash_key(seed, key); }
};

}  // namespace native::partition
