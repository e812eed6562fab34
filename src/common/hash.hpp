// Seeds and mixing steps of every hash. Which bits each user takes: partition/hash.hpp.
//
// Seeds: four 64-bit words drawn once per process from the OS random source
// (`cached_hash_seeds`). Word 2 keys the partition hash; word 3 starts the map seed streams.
// Each map gets its own seed from `fresh_map_seed`, a per-thread stream started from the
// process seeds, so two maps never share a hash order. No Python here.
#pragma once

#include <array>
#include <cstdint>

namespace native {

/// Four random words, drawn from the OS on first use and fixed for the process.
const std::array<std::uint64_t, 4>& cached_hash_seeds();

/// A seed no other map of this process has been given (with overwhelming probability).
std::uint64_t fresh_map_seed() noexcept;

/// 64x64 -> 128 multiply folded to 64 bits: a fast mix with full avalanche after two rounds.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline constexpr std::uint64_t kMixA = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kMixB = 0xD6E8FEB86659FD93ull;

}  // namespace native
