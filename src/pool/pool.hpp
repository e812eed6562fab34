// The one process-wide worker pool: a oneTBB arena made on first use, sized from
// GROUPBY_NUM_THREADS, else GROUPBY_THREADS, else the CPUs this process may use (affinity mask
// and cgroup quota), clamped to 1..65535. Worker stacks are 2 MiB unless GROUPBY_STACK_SIZE
// says otherwise. Every parallel step runs through `run_in_pool`. No Python here.
// The pool starts all its workers when it is made, after checking on the calling thread that
// they and what they take can be had (a worker that fails to start a thread or to allocate ends
// the process); if not, that use throws PoolStartError and the next one checks again. A failure
// after oneTBB began is final: every later use throws the same. A fork waits until no call is
// inside the pool, then stops the pool and oneTBB's workers; parent and child each start it
// again, all its threads, on their next use.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <oneapi/tbb/task_arena.h>

namespace native::pool {

inline constexpr std::size_t kMaxThreads = 65535;
inline constexpr std::size_t kDefaultStackBytes = 2u << 20;

/// The pool could not start its threads; carries the reason.
struct PoolStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A positive decimal integer from `text` (one too large for size_t gives SIZE_MAX), or
/// nothing (missing, empty, junk, zero).
std::optional<std::size_t> parse_positive(const char* text) noexcept;

/// Starts `n` threads with `stack_bytes` of stack, one after the other, each taking a malloc
/// arena as a worker does; with all of them alive, maps `reserve_bytes` of address space more,
/// and room for one more malloc arena unless none fits once they are gone; then releases it
/// all. Nothing when everything fit, else why something did not.
std::optional<std::string> probe_threads(std::size_t n, std::size_t stack_bytes,
                                         std::size_t reserve_bytes) noexcept;

/// The thread count the environment and the machine give, 1..65535.
std::size_t configured_thread_count() noexcept;

/// CPUs this process may run on: affinity mask, reduced by a cgroup CPU quota; at least 1.
std::size_t available_cpus() noexcept;

/// The process-wide arena. Throws PoolStartError when the pool cannot start.
tbb::task_arena& cached_arena();

/// Marks the calling thread as inside the pool for its scope; a fork waits until no thread is,
/// and one being taken blocks this until it is done. Scopes nest: the outermost one, on leaving,
/// gives back the oneTBB state the thread took, which would keep a fork from stopping the
/// workers; the main thread keeps its own, which is costly to make again and which a fork on
/// that thread gives back itself. A call opens one around its whole computation, so that its
/// steps share that state.
class InsidePool {
 public:
  InsidePool();
  ~InsidePool();
  InsidePool(const InsidePool&) = delete;
  InsidePool& operator=(const InsidePool&) = delete;
};

namespace detail {

/// The arena the calling thread is running a parallel step in, if any. Set only on the thread
/// that starts the step: workers never ask for the thread count.
inline thread_local tbb::task_arena* active_arena = nullptr;

class ActiveArena {
 public:
  explicit ActiveArena(tbb::task_arena* a) noexcept : saved_(active_arena) { active_arena = a; }
  ~ActiveArena() { active_arena = saved_; }
  ActiveArena(const ActiveArena&) = delete;
  ActiveArena& operator=(const ActiveArena&) = delete;

 private:
  tbb::task_arena* saved_;
};
}  // namespace detail

/// Threads of the arena the caller runs in (see with_arena), else of the process-wide pool,
/// which this makes on first use. Call it from the thread that starts a parallel step.
std::size_t pool_thread_count();

/// Runs `f` in the arena the caller already runs in, else in the process-wide pool; blocks
/// until it returns.
template <class F>
decltype(auto) run_in_pool(F&& f) {
  if (detail::active_arena != nullptr) return std::forward<F>(f)();
  InsidePool inside;
  tbb::task_arena& arena = cached_arena();
  return arena.execute([&]() -> decltype(auto) {
    detail::ActiveArena scope(&arena);
    return std::forward<F>(f)();
  });
}

/// Runs `f` with `arena` as the pool (tests use this to compare thread counts).
template <class F>
decltype(auto) with_arena(tbb::task_arena& arena, F&& f) {
  return arena.execute([&]() -> decltype(auto) {
    detail::ActiveArena scope(&arena);
    return std::forward<F>(f)();
  });
}

}  // namespace native::pool
