// Seeded hashing for every hash map and the partition hash.
//
// Seeds: four 64-bit words drawn once per process from the OS random source
// (`cached_hash_seeds`). Words 0 and 1 key the multi-key partition hash
// (`partition_hash_keys`); word 3 starts the map seed streams. Each map gets its own seed from
// `fresh_map_seed`, a per-thread stream started from the process seeds, so two maps never
// share a hash order.
//
// Bits: boost::unordered_flat_map positions by the high bits of a hash and tags by the low
// bits. `KeyHash` is a full-avalanche mix of the key with the map's own seed, so a map's bits
// are independent of any partition hash (which uses other seeds). No Python here.
#pragma once

#include <array>
#include <cstdint>

namespace native {

/// Four random words, drawn from the OS on first use and fixed for the process.
const std::array<std::uint64_t, 4>& cached_hash_seeds();

/// A seed no other map of this process has been given (with overwhelming probability).
std::uint64_t fresh_map_seed() noexcept;

/// The two words of the multi-key partition hash, fixed for the process.
struct PartitionHashKeys {
  std::uint64_t hash_pad;
  std::uint64_t hash_init;
};

inline PartitionHashKeys partition_hash_keys() {
  const auto& s = cached_hash_seeds();
  return {s[0], s[1]};
}

/// 64x64 -> 128 multiply folded to 64 bits: a fast mix with full avalanche after two rounds.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline constexpr std::uint64_t kMixA = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kMixB = 0xD6E8FEB86659FD93ull;

/// Hash of one int64 key under `seed`.
inline std::uint64_t hash_word(std::uint64_t seed, std::uint64_t k) noexcept {
  return fold_mul(fold_mul(k ^ seed, kMixA), kMixB ^ seed);
}

/// The hasher of every single-key map: seeded per map, marked avalanching so Boost does not
/// re-mix it.
struct KeyHash {
  using is_avalanching = void;
  KeyHash() noexcept : seed(fresh_map_seed()) {}
  std::uint64_t seed;
  std::size_t operator()(std::int64_t k) const noexcept {
    return hash_word(seed, static_cast<std::uint64_t>(k));
  }
};

}  // namespace native
