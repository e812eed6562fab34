// The row hash that picks a row's partition, and the hashers of the per-partition maps.
//
// Who uses which bits:
// - `partition_hash` is keyed by the process-wide words (hash_pad, hash_init) =
//   cached_hash_seeds()[0..1]. Only its LOW 10 bits are used: they name the partition
//   (hash & kPartitionMask). The whole 64-bit value is kept in `row_hashes` so the scatter
//   pass need not hash again; no other code reads the upper bits.
// - The partition maps (boost::unordered_flat_map) position by the HIGH bits of their hash and
//   tag by the low 8. Every key of one partition shares the low 10 bits of `partition_hash`,
//   so a map must never reuse it: `FixedKeyHash` and `CompositeKeyHash` mix the key with a
//   fresh per-map seed (`fresh_map_seed`), independent of the partition keys, and finish with
//   a full-avalanche step, so they are marked `is_avalanching` and Boost does not re-mix.
// Pure functions of the seeds and the columns; safe on any thread. Runs without the GIL.
#pragma once

#include <bit>
#include <cstdint>

#include "common/fault.hpp"
#include "common/hash.hpp"
#include "common/messages.hpp"
#include "partition/keys.hpp"

namespace native::partition {

inline constexpr std::size_t kNumPartitions = 1024;
inline constexpr std::uint64_t kPartitionMask = kNumPartitions - 1;
/// The multiplier of every per-word step of `partition_hash`.
inline constexpr std::uint64_t kHashMultiplier = 0x5851f42d4c957f2dull;

/// One word into the running partition-hash state.
inline std::uint64_t partition_hash_step(std::uint64_t s, std::int64_t word) noexcept {
  return fold_mul(s ^ static_cast<std::uint64_t>(word), kHashMultiplier);
}

/// The finished partition hash of running state `s`.
inline std::uint64_t partition_hash_finish(std::uint64_t s, std::uint64_t hash_pad) noexcept {
  return std::rotl(fold_mul(s, hash_pad), static_cast<int>(s & 63));
}

/// partition_hash of `words` (in key-column order) under `keys`.
inline std::uint64_t partition_hash(std::span<const std::int64_t> words,
                                    PartitionHashKeys keys) noexcept {
  std::uint64_t s = keys.hash_init;
  for (std::int64_t w : words) s = partition_hash_step(s, w);
  return partition_hash_finish(s, keys.hash_pad);
}

/// partition_hash of the first N columns at `row`; every bound is checked before hashing.
template <int N>
std::uint64_t compute_hash_fixed(KeyCols key_cols, std::size_t row) {
  const PartitionHashKeys keys = partition_hash_keys();
  NATIVE_CHECK(key_cols.size() >= static_cast<std::size_t>(N), msg::kFaultTooFewKeyColumns);
  for (int j = 0; j < N; ++j) NATIVE_CHECK(row < key_cols[j].size(), msg::kFaultRowPastColumn);
  std::uint64_t s = keys.hash_init;
  for (int j = 0; j < N; ++j) s = partition_hash_step(s, key_cols[j][row]);
  return partition_hash_finish(s, keys.hash_pad);
}

/// partition_hash of all columns at `row`, zero columns included.
inline std::uint64_t compute_hash_composite(KeyCols key_cols, std::size_t row) {
  const PartitionHashKeys keys = partition_hash_keys();
  std::uint64_t s = keys.hash_init;
  for (const auto& col : key_cols) {
    NATIVE_CHECK(row < col.size(), msg::kFaultRowPastColumn);
    s = partition_hash_step(s, col[row]);
  }
  return partition_hash_finish(s, keys.hash_pad);
}

/// Hasher of a FixedKey<N> map: fed N, then the N words; seeded per map.
template <int N>
struct FixedKeyHash {
  using is_avalanching = void;
  FixedKeyHash() noexcept : seed(fresh_map_seed()), start(fold_mul(seed ^ N, kMixA)) {}
  std::uint64_t seed;
  std::uint64_t start;  // the state after N was fed: the same for every key of the map
  std::size_t operator()(const FixedKey<N>& k) const noexcept {
    std::uint64_t s = start;
    for (int j = 0; j < N; ++j) s = fold_mul(s ^ static_cast<std::uint64_t>(k.words[j]), kMixA);
    return fold_mul(s, kMixB ^ seed);
  }
};

/// Hasher of a CompositeKey map: fed each word alone, in order, and no count; seeded per map.
struct CompositeKeyHash {
  using is_avalanching = void;
  CompositeKeyHash() noexcept : seed(fresh_map_seed()) {}
  std::uint64_t seed;
  std::size_t operator()(const CompositeKey& k) const noexcept {
    std::uint64_t s = seed;
    for (std::int64_t w : k.words()) s = fold_mul(s ^ static_cast<std::uint64_t>(w), kMixA);
    return fold_mul(s, kMixB ^ seed);
  }
};

namespace detail {
template <int W>
struct KeyHashOfArm {
  using type = FixedKeyHash<W>;
};
template <>
struct KeyHashOfArm<kCompositeArm> {
  using type = CompositeKeyHash;
};
}  // namespace detail

/// The map hasher of arm W.
template <int W>
using KeyHashOf = typename detail::KeyHashOfArm<W>::type;

}  // namespace native::partition
