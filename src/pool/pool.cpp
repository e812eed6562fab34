// The process-wide oneTBB arena, its thread count, the start-up check of its threads and the
// fork gate, which stops the pool and oneTBB's workers for a fork. Safe without the GIL.
#include "pool/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "common/fork.hpp"
#include "common/messages.hpp"

namespace native::pool {

std::optional<std::size_t> parse_positive(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  std::size_t v = 0;
  constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  for (; *p >= '0' && *p <= '9'; ++p) {
    const std::size_t d = static_cast<std::size_t>(*p - '0');
    // Too large for size_t is still a positive number: it saturates, and callers clamp it.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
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

std::string error_text(const char* what, int code) {
  return std::string(what) + " has failed: " + std::system_category().message(code);
}

/// Address space glibc reserves for a thread's malloc arena.
constexpr std::size_t kMallocArenaBytes = std::size_t{64} << 20;

/// Nothing when `bytes` of address space can be mapped at this moment, else why not.
std::optional<std::string> map_and_release(std::size_t bytes) {
  if (bytes == 0) return std::nullopt;
  void* block = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (block == MAP_FAILED) return error_text("mmap", errno);
  ::munmap(block, bytes);
  return std::nullopt;
}

/// How long a fork tries to stop oneTBB's workers while someone else holds its scheduler, and
/// how often.
constexpr auto kSchedulerStopWait = std::chrono::milliseconds(100);
constexpr auto kSchedulerStopPoll = std::chrono::milliseconds(1);

/// How long the warm-up waits for every worker to arrive; past it the pool runs regardless.
constexpr auto kWarmUpWait = std::chrono::seconds(5);

/// Address space a pool of `threads` takes besides its workers' stacks and malloc arenas:
/// oneTBB's own state, which its allocator maps in chunks (7-19 MiB up to 128 threads, 56 MiB
/// at 1024 on glibc 2.36 and oneTBB 2021.8), with room to spare. A worker that finds none
/// ends the process.
std::size_t pool_state_bytes(std::size_t threads) {
  constexpr std::size_t kFixed = std::size_t{32} << 20, kPerThread = std::size_t{64} << 10;
  return kFixed + threads * kPerThread;
}

struct Pool {
  Pool(std::size_t n, std::size_t stack_bytes)
      : threads(n),
        parallelism(tbb::global_control::max_allowed_parallelism, n),
        stack(tbb::global_control::thread_stack_size, stack_bytes),
        arena(static_cast<int>(n)) {
    arena.initialize();
    warm_up();
  }

  /// Holds n tasks until n threads run them at once, so oneTBB starts every worker now,
  /// right after the probe showed it can, instead of later under other conditions.
  void warm_up() {
    std::atomic<std::size_t> running{0};
    const auto deadline = std::chrono::steady_clock::now() + kWarmUpWait;
    arena.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, threads, 1),
          [&](const tbb::blocked_range<std::size_t>&) {
            running.fetch_add(1);
            while (running.load() < threads && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          },
          tbb::simple_partitioner());
    });
  }

  std::size_t threads;
  tbb::global_control parallelism;
  tbb::global_control stack;
  tbb::task_arena arena;
};

/// The pool (made on first use), or why it can never start.
struct PoolState {
  std::mutex mutex;
  // Held from the pool's start until a fork stops oneTBB: while it is, finalizing another
  // handle only gives back the calling thread's share of the scheduler.
  std::optional<tbb::task_scheduler_handle> scheduler;
  std::unique_ptr<Pool> pool;
  std::string failure;
  std::size_t threads = 0;  // 0 until the environment was read, once
  std::size_t stack_bytes = 0;
  bool exit_handler = false;  // before_exit is installed
  // The C library's exit handlers have begun: oneTBB's own, which run after, tear down the
  // lists its global_control objects and scheduler handles join.
  bool exiting = false;
  // oneTBB's workers may run: from the pool's start until a fork stops them, although a fork
  // that could not stop them dropped the pool.
  bool workers_may_run = false;
  bool workers_kept = false;  // the fork being taken could not stop oneTBB's workers
  bool single_thread = false;  // a child of such a fork: it has no workers, whatever oneTBB thinks
};

/// Never destroyed, as the fork gate below: a daemon thread may still be inside a call while
/// the C library's exit handlers run.
PoolState& cached_pool_state() {
  static PoolState& state = *new PoolState;
  return state;
}

/// Counts the threads inside the pool; a fork holds `mutex` from prepare until after the fork.
struct ForkGate {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t inside = 0;
};

ForkGate& cached_fork_gate() {
  static ForkGate& gate = *new ForkGate;
  return gate;
}

/// Finalizes the pool's scheduler handle (one attached now if the pool holds none), which
/// blocks until oneTBB's workers are gone; false when another holder of the scheduler (an
/// arena or thread outside the pool) keeps them.
bool stop_scheduler(PoolState& state) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + kSchedulerStopWait;
  for (;;) {
    try {
      if (!state.scheduler) state.scheduler.emplace(tbb::attach{});
    } catch (...) {
      return false;
    }
    // Finalizing gives the handle back, stopped or not.
    const bool stopped = tbb::finalize(*state.scheduler, std::nothrow);
    state.scheduler.reset();
    if (stopped || std::chrono::steady_clock::now() >= deadline) return stopped;
    std::this_thread::sleep_for(kSchedulerStopPoll);
  }
}

}  // namespace

// Registered with the blocks' handlers (common/fork.hpp): this prepare handler runs first.
void before_fork() noexcept {
  ForkGate& gate = cached_fork_gate();
  std::unique_lock lock(gate.mutex);
  // Calls leave the pool before they need the interpreter lock, so this wait always ends.
  gate.idle.wait(lock, [&] { return gate.inside == 0; });
  lock.release();
  // A child gets none of the workers, yet its oneTBB would count on them and run every call on
  // the calling thread alone: stop the pool and the workers, and let parent and child each
  // start them again on next use.
  PoolState& state = cached_pool_state();
  // The pool's thread limit stays until the stop is done: without it oneTBB's own falls to the
  // CPUs, and with fewer CPUs than threads finalizing waits for ever on workers it no longer
  // counts.
  std::optional<tbb::global_control> limit;
  if (state.workers_may_run && !state.single_thread) {
    try {
      limit.emplace(tbb::global_control::max_allowed_parallelism, state.threads);
    } catch (...) {
    }
  }
  state.pool.reset();
  // Workers an earlier fork could not stop still run with no pool: try again.
  if (!state.workers_may_run) return;
  // Not in a child of such a fork: it has only oneTBB's records of its parent's workers, no
  // workers to stop, and its children run on one thread as it does.
  if (state.single_thread) {
    state.workers_kept = true;
    return;
  }
  state.workers_kept = !stop_scheduler(state);
  state.workers_may_run = state.workers_kept;
}

void after_fork_in_parent() noexcept {
  cached_pool_state().workers_kept = false;
  cached_fork_gate().mutex.unlock();
}

void after_fork_in_child() noexcept {
  PoolState& state = cached_pool_state();
  if (state.workers_kept) state.single_thread = true;
  state.workers_kept = false;
  state.exiting = false;  // the child is not
  cached_fork_gate().mutex.unlock();
}

namespace {

/// Gives back the calling thread's share of oneTBB's scheduler, which it would otherwise keep
/// until it ends, and which would keep a fork from stopping the workers. Not the main thread's:
/// oneTBB makes that again by reading /proc/self/maps (pthread_getattr_np), which costs more
/// than a small call, and a fork taken on the main thread gives it back itself.
void release_calling_thread() noexcept {
  if (::gettid() == ::getpid()) return;
  PoolState& state = cached_pool_state();
  // Held throughout, so that the exit handler waits for a release under way.
  std::lock_guard lock(state.mutex);
  if (!state.scheduler || state.exiting) return;
  try {
    tbb::task_scheduler_handle mine(tbb::attach{});
    (void)tbb::finalize(mine, std::nothrow);
  } catch (...) {
  }
}

/// Keeps daemon threads still inside calls away from oneTBB's state that its exit handlers
/// tear down.
void before_exit() noexcept {
  PoolState& state = cached_pool_state();
  std::lock_guard lock(state.mutex);
  state.exiting = true;
}

/// Makes the pool into `state`, or throws PoolStartError. The probe leaves nothing behind, so
/// after its failure the next call tries again. A failure once oneTBB objects exist is kept for
/// good: oneTBB's process-wide state (its thread server, a worker it began to start) is not
/// undone with them, and a second start on top of it is untested ground.
void make_pool(PoolState& state) {
  if (state.threads == 0) {
    state.threads = configured_thread_count();
    state.stack_bytes =
        parse_positive(std::getenv("GROUPBY_STACK_SIZE")).value_or(kDefaultStackBytes);
  }
  // A child of a fork that could not stop the workers runs on its calling thread alone.
  const std::size_t n = state.single_thread ? 1 : state.threads;
  if (auto failure = probe_threads(n - 1, state.stack_bytes, pool_state_bytes(n))) {
    throw PoolStartError(*failure);
  }
  // Installed here, after the library's load installed oneTBB's exit handlers: exit handlers
  // run in reverse order, so before_exit runs before oneTBB's. The fork handlers were
  // registered as the library loaded (common/fork.hpp).
  if (!state.exit_handler) {
    // Only for want of memory can it fail, which leaves exits as they were without it.
    (void)std::atexit(before_exit);
    state.exit_handler = true;
  }
  if (const int e = fork_handlers().pool; e != 0) {
    throw PoolStartError(error_text("pthread_atfork", e));
  }
  try {
    if (!state.scheduler) state.scheduler.emplace(tbb::attach{});
    state.pool = std::make_unique<Pool>(n, state.stack_bytes);
    state.workers_may_run = true;
  } catch (const std::exception& e) {
    state.failure = e.what();
    throw PoolStartError(state.failure);
  }
}

Pool& cached_pool() {
  PoolState& state = cached_pool_state();
  std::unique_lock lock(state.mutex);
  if (!state.failure.empty()) throw PoolStartError(state.failure);
  if (!state.pool && state.exiting) {
    // A start would join oneTBB's torn-down lists: sleep until the process is gone.
    lock.unlock();
    for (;;) ::pause();
  }
  if (!state.pool) make_pool(state);
  return *state.pool;
}

}  // namespace

std::optional<std::string> probe_threads(std::size_t n, std::size_t stack_bytes,
                                         std::size_t reserve_bytes) noexcept {
  struct Hold {
    std::mutex mutex;
    std::condition_variable allocated, released;
    std::size_t arrived = 0;
    bool go = false;
  } hold;
  auto body = [](void* arg) -> void* {
    auto* h = static_cast<Hold*>(arg);
    // A thread's first allocation gives it a malloc arena when glibc has room for one; at the
    // thread's exit the arena stays free for a worker, which then needs no room for its own.
    void* volatile block = std::malloc(1);
    std::free(block);
    std::unique_lock lock(h->mutex);
    ++h->arrived;
    h->allocated.notify_one();
    h->released.wait(lock, [&] { return h->go; });
    return nullptr;
  };
  std::optional<std::string> failure;
  try {
    std::vector<pthread_t> started;
    started.reserve(n);
    pthread_attr_t attr;
    if (int e = ::pthread_attr_init(&attr); e != 0) return error_text("pthread_attr_init", e);
    // With no thread to start (a pool of one thread has no workers), the size does not matter.
    if (int e = ::pthread_attr_setstacksize(&attr, stack_bytes); e != 0 && n > 0) {
      failure = error_text("pthread_attr_setstacksize", e);
    }
    // One at a time, as oneTBB's workers start each other: each thread allocates with no more
    // stacks around than a worker would have, so it finds an arena wherever a worker could.
    while (!failure && started.size() < n) {
      pthread_t t;
      if (int e = ::pthread_create(&t, &attr, body, &hold); e != 0) {
        failure = error_text("pthread_create", e);
      } else {
        started.push_back(t);
        std::unique_lock lock(hold.mutex);
        hold.allocated.wait(lock, [&] { return hold.arrived == started.size(); });
      }
    }
    ::pthread_attr_destroy(&attr);
    // With every stack and arena in place, what else the pool takes must fit as well, and one
    // more malloc arena: whether glibc's 64 MiB mapping for one lands aligned depends on the
    // layout, so a worker can make an arena where its probe thread could not (one at most: it
    // leaves less than 64 MiB).
    if (!failure) failure = map_and_release(reserve_bytes);
    std::optional<std::string> no_spare_arena;
    if (!failure && n > 0) no_spare_arena = map_and_release(reserve_bytes + kMallocArenaBytes);
    {
      std::lock_guard lock(hold.mutex);
      hold.go = true;
    }
    hold.released.notify_all();
    for (pthread_t t : started) ::pthread_join(t, nullptr);
    // Unless, with the threads gone, there is too little room for any arena.
    if (no_spare_arena && !map_and_release(kMallocArenaBytes)) failure = no_spare_arena;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return failure;
}

namespace {
thread_local std::size_t inside_depth = 0;  // InsidePool scopes open on this thread
}  // namespace

InsidePool::InsidePool() {
  if (inside_depth == 0) {
    ForkGate& gate = cached_fork_gate();
    std::lock_guard lock(gate.mutex);
    ++gate.inside;
  }
  ++inside_depth;
}

InsidePool::~InsidePool() {
  if (--inside_depth > 0) return;
  release_calling_thread();
  ForkGate& gate = cached_fork_gate();
  std::lock_guard lock(gate.mutex);
  if (--gate.inside == 0) gate.idle.notify_all();
}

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
  // Counted as inside: it may make the pool, which starts threads.
  InsidePool inside;
  return cached_pool().threads;
}

}  // namespace native::pool
