// Large blocks kept between buffers: reuse, the high-water bound, the release after idle,
// many threads at once, a forked child and a mapping that cannot be had.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "common/alloc.hpp"
#include "pool/pool.hpp"

namespace native {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

/// A buffer of `mib` MiB, every page written.
Vec<char> filled(std::size_t mib) {
  Vec<char> v(mib * kMiB);
  std::fill(v.begin(), v.end(), 'x');
  return v;
}

/// Pages resident in [p, p + bytes), p page-aligned; a page no longer mapped has none.
std::size_t resident_pages(const void* p, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t n = 0;
  for (std::size_t at = 0; at < bytes; at += page) {
    unsigned char in = 0;
    const int rc = ::mincore(const_cast<char*>(static_cast<const char*>(p)) + at, page, &in);
    EXPECT_TRUE(rc == 0 || errno == ENOMEM);
    n += rc == 0 && (in & 1) != 0;
  }
  return n;
}

class KeptBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kKeepBlocks) GTEST_SKIP() << "the sanitizer build keeps no blocks";
    release_kept_blocks();
  }
  void TearDown() override { release_kept_blocks(); }
};

TEST_F(KeptBlocks, TheNextBufferThatFitsReusesAFreedBlock) {
  const char* first;
  {
    auto a = filled(8);
    first = a.data();
  }
  EXPECT_GE(block_bytes().kept, 8 * kMiB);
  EXPECT_EQ(block_bytes().live, 0u);
  {
    Vec<char> same(8 * kMiB);
    EXPECT_EQ(same.data(), first);
    EXPECT_EQ(block_bytes().kept, 0u);
  }
  {
    // A smaller buffer takes the block and leaves the pages past its end in place, until a
    // buffer that would take the process past its high-water mark needs them gone.
    Vec<char> smaller(4 * kMiB);
    EXPECT_EQ(smaller.data(), first);
    const char* tail = first - kCacheLine + 5 * kMiB;
    EXPECT_GT(resident_pages(tail, 3 * kMiB), 0u);
    // Read before the new buffer is written: a transparent huge page faulted in beside the
    // block can bring pages of its tail back in.
    Vec<char> other(8 * kMiB);
    EXPECT_EQ(resident_pages(tail, 3 * kMiB), 0u);
  }
  {
    // Nothing kept fits: the kept block would take the process past its high-water mark.
    Vec<char> larger(16 * kMiB);
    EXPECT_NE(larger.data(), first);
    EXPECT_EQ(block_bytes().kept, 0u);
  }
}

TEST_F(KeptBlocks, SmallerBuffersAreCarvedFromOneFreedBlockAndJoinItAgain) {
  const char* first;
  {
    auto a = filled(64);
    first = a.data();
  }
  const char* const begin = first - kCacheLine;
  const auto inside = [&](const char* p, std::size_t mib) {
    return p >= begin && p + mib * kMiB <= begin + 66 * kMiB;
  };
  const std::size_t kept = block_bytes().kept;
  {
    // Three buffers of one call in the one block, on the pages it had in place.
    Vec<char> a(16 * kMiB), b(16 * kMiB), c(24 * kMiB);
    EXPECT_EQ(a.data(), first);
    for (const auto* v : {&a, &b, &c}) {
      SCOPED_TRACE(v->size());
      EXPECT_TRUE(inside(v->data(), v->size() / kMiB));
    }
    EXPECT_GE(resident_pages(b.data() - kCacheLine, 16 * kMiB), 16 * kMiB / 4096);
    EXPECT_LT(block_bytes().kept, kept / 4);
    b.clear();
    b.shrink_to_fit();
    // A piece freed between two in use is kept on its own and fits its size again.
    Vec<char> d(12 * kMiB);
    EXPECT_TRUE(inside(d.data(), 12));
  }
  // Freed, the pieces are the one block again: a buffer as large as it takes it whole.
  Vec<char> whole(64 * kMiB);
  EXPECT_EQ(whole.data(), first);
}

TEST_F(KeptBlocks, KeptPagesAndLiveBuffersNeverPassTheMostTheLiveBuffersHeld) {
  // Each step allocates a buffer (a positive size in MiB) or frees the one allocated at step
  // -s (s <= 0). Buffers below kKeepMinBytes come from malloc, beside the kept blocks.
  const std::vector<std::vector<int>> sequences = {
      {8, 8, -0, 4, -3, 16, -1, 16, -5, -7},
      {100, -0, 60, 100, -2, -3},  // the smaller buffer borrows the larger block
      {4, 4, 4, 4, -0, -1, -2, -3, 12, 1, 1, 1},
      {32, -0, 1, 2, 3, 4, 5, 6, 7, 8},
      {16, 24, -0, 2, 2, 2, 2, 2, 2, 2, 2, 8},  // a freed block, then tables filling beside it
  };
  // What a fresh buffer holds: a block has a page for its header.
  const auto fresh_bytes = [](int mib) {
    const std::size_t bytes = static_cast<std::size_t>(mib) * kMiB;
    return bytes + (bytes >= kKeepMinBytes ? 4096 : 0);
  };
  for (const auto& steps : sequences) {
    SCOPED_TRACE(::testing::PrintToString(steps));
    release_kept_blocks();
    std::vector<std::optional<Vec<char>>> held(steps.size());
    // What fresh buffers would hold: the live ones, and the pages malloc keeps from buffers
    // freed before (the sequence frees none of its own), which its next buffers take first.
    std::size_t live = 0, malloc_kept = block_bytes().malloc_kept, most = malloc_kept;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] > 0) {
        held[i] = filled(static_cast<std::size_t>(steps[i]));
        live += fresh_bytes(steps[i]);
        if (fresh_bytes(steps[i]) < kKeepMinBytes) {
          malloc_kept -= std::min(malloc_kept, fresh_bytes(steps[i]));
        }
      } else {
        held[static_cast<std::size_t>(-steps[i])].reset();
        live -= fresh_bytes(steps[-steps[i]]);
      }
      most = std::max(most, live + malloc_kept);
      EXPECT_LE(block_bytes().kept + live + malloc_kept, most) << "after step " << i;
    }
  }
}

TEST_F(KeptBlocks, MakeRoomGivesBackKeptPagesForMemoryTakenElsewhere) {
  { auto a = filled(16); }  // the mark: 16 MiB, all of it kept now
  auto live = filled(2);    // too small for a block: from malloc, beside the kept one
  const BlockBytes before = block_bytes();
  ASSERT_GT(before.kept, 0u);
  // Room that fits beside kept and live blocks under the mark leaves the kept ones alone.
  make_room(0);
  EXPECT_EQ(block_bytes().kept, before.kept);
  // 10 MiB from elsewhere: kept, live and those 10 MiB stay within the mark.
  make_room(10 * kMiB);
  const BlockBytes after = block_bytes();
  EXPECT_LT(after.kept, before.kept);
  EXPECT_LE(after.kept + after.live + 10 * kMiB, after.high_water + 2 * kCacheLine + 4096);
  EXPECT_EQ(after.high_water, before.high_water);
}

TEST_F(KeptBlocks, ABufferFromMallocTakesItsPagesFromTheKeptBlocks) {
  if (block_bytes().malloc_kept != 0) {
    GTEST_SKIP() << "malloc keeps pages of buffers freed by tests run before in this process";
  }
  const char* first;
  {
    auto a = filled(8);
    first = a.data();
  }
  // Past the mark by its pages, which are not a whole number of pages' bytes: as many of the
  // kept block's last pages go.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = kCountMinBytes + 1000;
  const std::size_t dropped = (bytes + page - 1) / page * page;
  Vec<char> table(bytes);
  const char* end = first - kCacheLine + 8 * kMiB + page;  // the buffer, and a header page
  EXPECT_EQ(resident_pages(end - dropped, dropped), 0u);
  EXPECT_EQ(resident_pages(end - dropped - page, page), 1u);
}

TEST_F(KeptBlocks, PagesMallocKeepsFromFreedBuffersStillCount) {
  { auto a = filled(16); }  // the mark: 16 MiB, all of it kept now
  { auto table = filled(2); }
  // A result taken from elsewhere, beside the table's pages that malloc keeps: all within the
  // mark.
  make_room(2 * kMiB);
  const BlockBytes after = block_bytes();
  EXPECT_LE(after.kept + 2 * kMiB + 2 * kMiB, after.high_water);
}

TEST_F(KeptBlocks, ReleasedOnceUnusedForAWhile) {
  { auto a = filled(8); }
  ASSERT_GT(block_bytes().kept, 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (block_bytes().kept > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const BlockBytes after = block_bytes();
  EXPECT_EQ(after.kept, 0u);
  EXPECT_EQ(after.high_water, after.live + after.malloc_kept);
  // And kept again afterwards, by a new thread.
  { auto b = filled(8); }
  EXPECT_GT(block_bytes().kept, 0u);
}

TEST_F(KeptBlocks, PagesMallocKeepsGoBackOnceNoBufferWasTakenOrFreedForAWhile) {
  using Clock = std::chrono::steady_clock;
  const auto wait_for_trim = [] {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (block_bytes().malloc_kept > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  { auto table = filled(2); }
  ASSERT_GT(block_bytes().malloc_kept, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // A buffer taken and freed puts the trim off by as long again, so malloc's pages stay for
  // the calls that follow one another.
  const auto freed = Clock::now();
  { auto table = filled(1); }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const bool in_time = Clock::now() - freed < std::chrono::milliseconds(900);
  const std::size_t kept_then = block_bytes().malloc_kept;
  if (in_time) {
    EXPECT_GT(kept_then, 0u);
  }
  wait_for_trim();
  const BlockBytes after = block_bytes();
  EXPECT_EQ(after.malloc_kept, 0u);
  EXPECT_EQ(after.high_water, after.kept + after.live);
  // Again for the next buffer freed, by a new thread.
  { auto table = filled(2); }
  EXPECT_GT(block_bytes().malloc_kept, 0u);
  wait_for_trim();
  EXPECT_EQ(block_bytes().malloc_kept, 0u);
}

TEST_F(KeptBlocks, ManyThreadsAtOnceKeepEveryBufferTheirOwn) {
  constexpr std::size_t kTasks = 256;
  // Eight threads whatever the machine: oneTBB gives an arena no more threads than CPUs
  // unless allowed more.
  tbb::global_control allowed(tbb::global_control::max_allowed_parallelism, 8);
  tbb::task_arena eight(8);
  std::atomic<int> wrong{0};
  pool::with_arena(eight, [&] {
    tbb::parallel_for(std::size_t{0}, kTasks, [&](std::size_t t) {
      // Sizes around the threshold and above, so blocks are both reused and borrowed.
      const std::size_t bytes = kKeepMinBytes / 2 + (t * 7919) % (4 * kMiB);
      Vec<std::uint64_t> v(bytes / sizeof(std::uint64_t), t);
      std::this_thread::yield();
      if (std::any_of(v.begin(), v.end(), [&](std::uint64_t x) { return x != t; })) ++wrong;
    });
  });
  EXPECT_EQ(wrong.load(), 0);
  const BlockBytes after = block_bytes();
  EXPECT_EQ(after.live, 0u);
  EXPECT_LE(after.kept, after.high_water);
}

TEST_F(KeptBlocks, AForkedChildUnmapsWhatItInherited) {
  { auto a = filled(8); }
  ASSERT_GT(block_bytes().kept, 0u);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    const bool none = block_bytes().kept == 0;
    // And it keeps blocks of its own, with a thread of its own to release them.
    { auto b = filled(8); }
    const bool own = block_bytes().kept > 0;
    ::_exit(none && own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

/// The process's address space in bytes.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key && key != "VmSize:") status.ignore(1 << 10, '\n');
  status >> kib;
  return kib << 10;
}

TEST_F(KeptBlocks, KeptBlocksMakeWayForAMappingThatWouldNotFitBesideThem) {
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    { auto a = filled(64); }
    const rlimit limit{mapped_bytes() + 8 * kMiB, RLIM_INFINITY};
    bool ok = ::setrlimit(RLIMIT_AS, &limit) == 0;
    try {
      // Too large for the kept block and for the room left beside it.
      Vec<char> v(70 * kMiB);
      ok = ok && block_bytes().kept == 0;
    } catch (const AllocError&) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KeptBlocks, AMappingThatCannotBeHadIsAnAllocErrorAfterTheKeptBlocksWent) {
  { auto a = filled(8); }
  ASSERT_GT(block_bytes().kept, 0u);
  const std::size_t huge = std::size_t{1} << 62;
  try {
    Vec<char> v(huge);
    FAIL() << "a mapping of 2^62 bytes succeeded";
  } catch (const AllocError& e) {
    EXPECT_EQ(e.bytes, huge);
  }
  const BlockBytes after = block_bytes();
  EXPECT_EQ(after.kept, 0u);
  EXPECT_EQ(after.live, 0u);
}

}  // namespace
}  // namespace native
