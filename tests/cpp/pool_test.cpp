// The worker pool's configuration and start-up check: thread-count parsing and clamping, the
// probe that starts the workers' threads on the calling thread, where a failure can still be
// reported instead of ending the process, the pool a forked child gets, and the order in which
// a fork waits for calls and locks the blocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "common/alloc.hpp"
#include "pool/pool.hpp"

namespace {

using native::pool::configured_thread_count;
using native::pool::parse_positive;
using native::pool::probe_threads;

TEST(ParsePositive, Table) {
  const struct {
    const char* text;
    std::optional<std::size_t> want;
  } table[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"junk", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"3x", std::nullopt},
      {"7", 7},
      {" +12\n", 12},
      {"18446744073709551615", static_cast<std::size_t>(-1)},
      // Too large for 64 bits is still a positive number.
      {"18446744073709551616", static_cast<std::size_t>(-1)},
      {"99999999999999999999999", static_cast<std::size_t>(-1)},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(parse_positive(c.text), c.want);
  }
}

/// Sets (or with nullptr removes) an environment variable for its scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfiguredThreadCount, ClampsAndFallsBack) {
  const std::size_t cpus = native::pool::available_cpus();
  const struct {
    const char* current;
    const char* older;
    std::size_t want;
  } table[] = {
      {"3", "5", 3},
      {"99999999999999999999999", "5", 65535},
      {"65536", nullptr, 65535},
      {"junk", "99999999999999999999999", 65535},
      {"0", "5", 5},
      {nullptr, nullptr, cpus},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.current ? c.current : "(unset)") + " / " +
                 (c.older ? c.older : "(unset)"));
    EnvVar current("GROUPBY_NUM_THREADS", c.current), older("GROUPBY_THREADS", c.older);
    EXPECT_EQ(configured_thread_count(), c.want);
  }
}

TEST(ProbeThreads, StartsThreadsOrSaysWhyNot) {
  constexpr std::size_t kStack = native::pool::kDefaultStackBytes;
  EXPECT_EQ(probe_threads(0, kStack, 0), std::nullopt);
  EXPECT_EQ(probe_threads(8, kStack, 0), std::nullopt);
  EXPECT_EQ(probe_threads(8, kStack, std::size_t{64} << 20), std::nullopt);
  // No thread to start: the stack size does not matter.
  EXPECT_EQ(probe_threads(0, 1, 0), std::nullopt);
  // Below the platform's minimum stack, and more address space than a machine has.
  EXPECT_EQ(probe_threads(2, 1, 0), "pthread_attr_setstacksize has failed: Invalid argument");
  const auto huge = probe_threads(2, std::size_t{1} << 50, 0);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->rfind("pthread_create has failed: ", 0), 0u) << *huge;
  const auto huge_reserve = probe_threads(2, kStack, std::size_t{1} << 50);
  ASSERT_TRUE(huge_reserve.has_value());
  EXPECT_EQ(huge_reserve->rfind("mmap has failed: ", 0), 0u) << *huge_reserve;
}

/// Threads that run a step of `n` tasks in the pool, each task held until all `n` run at once
/// or five seconds passed.
std::size_t threads_in_a_step(std::size_t n) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<std::size_t> running{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  native::pool::run_in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>&) {
          {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
          }
          running.fetch_add(1);
          while (running.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
  return seen.size();
}

TEST(ForkedChild, StartsThePoolAgainUnlessOneTbbCannotStop) {
  // A pool of several threads whatever the machine, if this test makes it (ctest runs each
  // test in a process of its own).
  EnvVar threads("GROUPBY_NUM_THREADS", "3");
  const std::size_t n = native::pool::pool_thread_count();
  if (n < 2) GTEST_SKIP() << "an earlier test made the pool with one thread";
  ASSERT_EQ(threads_in_a_step(n), n);
  // An arena of someone else's keeps oneTBB's workers alive through the fork: the child then
  // runs on its calling thread, and says so.
  for (const bool other_arena : {false, true}) {
    SCOPED_TRACE(other_arena ? "another arena held" : "the pool alone");
    std::optional<tbb::task_arena> other;
    if (other_arena) other.emplace(2).initialize();
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      const std::size_t want = other_arena ? 1 : n;
      const bool ok = native::pool::pool_thread_count() == want && threads_in_a_step(n) == want;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent starts its pool again, whole.
    EXPECT_EQ(native::pool::pool_thread_count(), n);
    EXPECT_EQ(threads_in_a_step(n), n);
  }
}

TEST(Fork, WaitsForCallsToLeaveThePoolBeforeItLocksTheBlocks) {
  // A fork taken while a call is inside the pool, the call taking and giving back a block
  // only once the fork has begun: the fork must wait for the call to leave the pool before it
  // locks the blocks, or each would wait for the other for ever. In a child of its own, so
  // that a hang is seen and ended.
  const pid_t tester = ::fork();
  ASSERT_NE(tester, -1);
  if (tester == 0) {
    std::atomic<bool> entered{false};
    std::thread call([&] {
      native::pool::InsidePool inside;
      entered.store(true);
      // Time for the fork's prepare handlers to reach their waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      void* block = native::take_block(native::kKeepMinBytes);
      if (block != nullptr) native::give_back_block(block, native::kKeepMinBytes);
    });
    while (!entered.load()) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    const bool ok = pid != -1 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    call.join();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(tester, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(tester, SIGKILL);
    ::waitpid(tester, &status, 0);
    FAIL() << "the fork did not finish";
  }
  ASSERT_EQ(done, tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
