// Process-wide hash seeds and the per-thread stream of map seeds. Safe without the GIL.
#include "common/hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/fault.hpp"

namespace native {

namespace {
std::array<std::uint64_t, 4> draw_seeds() noexcept {
  std::array<std::uint64_t, 4> s{};
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  std::size_t got = 0;
  while (got < sizeof(s)) {
    const ssize_t r = ::getrandom(p + got, sizeof(s) - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      fault("could not draw hash seeds from the OS random source");
    }
    got += static_cast<std::size_t>(r);
  }
  return s;
}

std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

const std::array<std::uint64_t, 4>& cached_hash_seeds() {
  static const std::array<std::uint64_t, 4> seeds = draw_seeds();
  return seeds;
}

std::uint64_t fresh_map_seed() noexcept {
  // A per-thread stream: no atomics and no syscall per map. Each thread starts from its own
  // OS draw mixed with the process seeds.
  thread_local std::uint64_t state = [] {
    std::uint64_t own = 0;
    while (::getrandom(&own, sizeof(own), 0) != static_cast<ssize_t>(sizeof(own))) {
      if (errno != EINTR) fault("could not draw hash seeds from the OS random source");
    }
    return own ^ cached_hash_seeds()[3];
  }();
  return splitmix(state);
}

}  // namespace native
