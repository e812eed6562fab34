// The process-wide oneTBB arena and its thread count. Safe without the GIL.
#include "pool/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <oneapi/tbb/global_control.h>

namespace native::pool {

std::optional<std::size_t> parse_positive(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  std::size_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const std::size_t d = static_cast<std::size_t>(*p - '0');
    if (v > (static_cast<std::size_t>(-1) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (*p != '\0' || v == 0) return std::nullopt;
  return v;
}

namespace {

// cgroup v2 "cpu.max" ("max 100000" or "200000 100000"), else v1 cfs quota and period.
std::optional<double> cgroup_cpu_limit() noexcept {
  try {
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string quota, period;
    if (v2 >> quota >> period) {
      if (quota == "max") return std::nullopt;
      const double q = std::stod(quota), p = std::stod(period);
      if (q > 0 && p > 0) return q / p;
      return std::nullopt;
    }
    std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    long long q = 0, p = 0;
    if (q1 >> q && p1 >> p && q > 0 && p > 0) return static_cast<double>(q) / static_cast<double>(p);
  } catch (...) {
  }
  return std::nullopt;
}

struct Pool {
  explicit Pool(std::size_t n)
      : threads(n),
        parallelism(tbb::global_control::max_allowed_parallelism, n),
        stack(tbb::global_control::thread_stack_size, stack_bytes()),
        arena(static_cast<int>(n)) {
    arena.initialize();
  }
  static std::size_t stack_bytes() noexcept {
    return parse_positive(std::getenv("GROUPBY_STACK_SIZE")).value_or(kDefaultStackBytes);
  }
  std::size_t threads;
  tbb::global_control parallelism;
  tbb::global_control stack;
  tbb::task_arena arena;
};

Pool& cached_pool() {
  // Made once; a failed start throws out of here and is retried by the next call.
  static Pool pool(configured_thread_count());
  return pool;
}

}  // namespace

std::size_t available_cpus() noexcept {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = 1;
  if (auto limit = cgroup_cpu_limit()) {
    const auto quota = static_cast<std::size_t>(std::max(1.0, std::ceil(*limit)));
    n = std::min(n, quota);
  }
  return n;
}

std::size_t configured_thread_count() noexcept {
  std::size_t n = 0;
  if (auto v = parse_positive(std::getenv("GROUPBY_NUM_THREADS"))) {
    n = *v;
  } else if (auto old = parse_positive(std::getenv("GROUPBY_THREADS"))) {
    n = *old;
  } else {
    n = available_cpus();
  }
  return std::clamp<std::size_t>(n, 1, kMaxThreads);
}

tbb::task_arena& cached_arena() { return cached_pool().arena; }

std::size_t pool_thread_count() {
  if (detail::active_arena != nullptr) {
    return static_cast<std::size_t>(std::max(1, detail::active_arena->max_concurrency()));
  }
  return cached_pool().threads;
}

}  // namespace native::pool
