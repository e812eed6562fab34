// The one process-wide worker pool: a oneTBB arena made on first use, sized from
// GROUPBY_NUM_THREADS, else GROUPBY_THREADS, else the CPUs this process may use (affinity mask
// and cgroup quota), clamped to 1..65535. Worker stacks are 2 MiB unless GROUPBY_STACK_SIZE
// says otherwise. Every parallel step runs through `run_in_pool`. No Python here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <oneapi/tbb/task_arena.h>

namespace native::pool {

inline constexpr std::size_t kMaxThreads = 65535;
inline constexpr std::size_t kDefaultStackBytes = 2u << 20;

/// A positive decimal integer from `text`, or nothing (missing, empty, junk, zero, overflow).
std::optional<std::size_t> parse_positive(const char* text) noexcept;

/// The thread count the environment and the machine give, 1..65535.
std::size_t configured_thread_count() noexcept;

/// CPUs this process may run on: affinity mask, reduced by a cgroup CPU quota; at least 1.
std::size_t available_cpus() noexcept;

/// The process-wide arena. May throw when the pool cannot start.
tbb::task_arena& cached_arena();

/// Threads of the pool running the caller, else of the process-wide pool (made on first use).
std::size_t pool_thread_count();

/// Runs `f` inside the arena of the caller if it is a pool worker, else inside the process
/// pool; blocks until it returns.
template <class F>
decltype(auto) run_in_pool(F&& f) {
  if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) {
    return std::forward<F>(f)();
  }
  return cached_arena().execute(std::forward<F>(f));
}

}  // namespace native::pool
