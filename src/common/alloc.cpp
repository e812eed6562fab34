// Large blocks, kept for reuse once freed, and huge-page advice. Safe without the GIL.
//
// A fresh page costs a fault and a zeroing pass in the kernel, on every call. So a block of
// kKeepMinBytes or more is mapped on its own, and once freed it is kept for the next buffer
// that fits in it: a call that follows another of a similar shape touches no fresh page. A
// smaller buffer is carved from the front of the smallest block that fits, and the rest,
// pages in place, stays kept for the call's next buffers: a call's results and its smaller
// scratch fit where its largest scratch was. Pieces kept side by side join again, so the
// next call's largest buffer finds the whole block. A rest too small for a block of its own
// goes with the buffer, its pages left in place for the block's next use. What is kept is
// bounded twice over:
// - Kept blocks, and live ones with all their pages, stay within a high-water mark: the most
//   the live buffers held at once. A buffer that would pass it has as many pages given back
//   first: the fullest kept blocks' (a block left with none is unmapped), then the spare ones
//   of live blocks. So a call peaks no higher than it would with fresh blocks. Buffers from
//   kCountMinBytes on that malloc serves count too, as live and, once freed, as pages malloc
//   keeps for its next buffers: a call's tables fill beside a block that fresh blocks would
//   have given back, and their pages stay beside its results.
// - A block unused for kKeepFor is unmapped by a thread that runs only while blocks are kept,
//   and the mark falls by as much: a process that stops calling falls back to its live data.
// - kKeepFor after the last block or counted buffer was taken or freed, the same thread asks
//   malloc to give back the free pages it keeps (malloc_trim): after a call it held 15-27 MiB
//   of them, which the next calls of another shape did not reuse but peaked beside. What
//   malloc_trim cannot reach stays: the free top of each worker thread's heap, kept up to a
//   threshold glibc raises to twice the largest buffer it mapped and freed.
// A forked child unmaps the kept blocks it inherited at once: the thread that would have
// unmapped them stayed in the parent.
#include "common/alloc.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fork.hpp"

namespace native {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // Advice only: where the kernel declines, the buffer works with small pages.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {

using Clock = std::chrono::steady_clock;

/// How long a freed block is kept without being used again.
constexpr auto kKeepFor = std::chrono::seconds(1);

/// A kept block goes to a buffer of at least 1/kLendRatio its size. A call's small scratch
/// often comes before its largest: carved from the block that scratch needs next, it would
/// leave the rest too small and the large buffer all fresh pages. A call's results still fit
/// where its scratch was (two of 1/4.6 its size over 4.3M groups).
constexpr std::size_t kLendRatio = 8;

/// Fresh blocks are mapped in whole huge pages: two buffers carved from a freed one then fit
/// where it was, though each rounds up to whole pages and has a header page of its own.
constexpr std::size_t kMapUnit = std::size_t{2} << 20;

/// Each block starts with its mapped size, one cache line before the buffer.
constexpr std::size_t kHeader = kCacheLine;

/// `bytes` rounded up to whole pages. Every count of bytes below is a whole number of pages,
/// so pages are given back from page boundaries.
std::size_t whole_pages(std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
/// The pages a buffer of `bytes` may touch, its block's header included.
std::size_t pages_for(std::size_t bytes) noexcept { return whole_pages(bytes + kHeader); }

/// A mapped block: `resident` bytes from `base` may hold pages, past `used` they are spare.
struct Block {
  char* base;
  std::size_t size;      // mapped bytes
  std::size_t used;      // pages_for() of the buffer in it, while lent
  std::size_t resident;
  Clock::time_point since;  // kept since
};

struct Blocks {
  std::mutex mutex;
  std::vector<Block> kept;
  std::vector<Block> lent;  // live blocks with spare pages
  std::size_t kept_bytes = 0;  // resident bytes of `kept`
  std::size_t live_bytes = 0;  // of the blocks handed out: pages_for() of their buffers, or
                               // their resident bytes when more; and of counted buffers
  std::size_t malloc_kept = 0;  // of counted buffers freed, which malloc keeps for its next ones
  std::size_t high_water = 0;
  bool reaper = false;  // a thread unmaps kept blocks as they expire
  bool trim_due = false;  // buffers went since malloc last gave back its free pages
  Clock::time_point last_use;  // a block or counted buffer last taken or freed
};

/// Bytes in use beside the kept blocks.
std::size_t in_use(const Blocks& b) noexcept { return b.live_bytes + b.malloc_kept; }

/// Never destroyed: a block may be given back, and the reaper may run, while the process
/// exits.
Blocks& blocks() noexcept {
  static Blocks& b = *new Blocks;
  return b;
}

void unmap(const Block& k) noexcept { ::munmap(k.base, k.size); }

/// Takes block i out of `list`, order not kept.
Block take_out(std::vector<Block>& list, std::size_t i) noexcept {
  const Block k = list[i];
  list[i] = list.back();
  list.pop_back();
  return k;
}

/// The least recently kept block; `b.kept` is not empty.
std::size_t oldest_kept(const Blocks& b) noexcept {
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < b.kept.size(); ++i) {
    if (b.kept[i].since < b.kept[oldest].since) oldest = i;
  }
  return oldest;
}

/// Joins `k` with the kept blocks next to it in memory, taking them out of `b.kept`: pieces
/// carved from one block become that block again, for a buffer as large as it. Blocks join
/// only where the pages in place stay one run from the base. Under the lock.
void join_neighbours(Blocks& b, Block& k) noexcept {
  for (std::size_t i = 0; i < b.kept.size();) {
    const Block& n = b.kept[i];
    const bool below = n.base + n.size == k.base;
    const Block& lo = below ? n : k;
    const Block& hi = below ? k : n;
    if ((below || k.base + k.size == n.base) && (lo.resident == lo.size || hi.resident == 0)) {
      const Block joined{lo.base, lo.size + hi.size, 0,
                         hi.resident == 0 ? lo.resident : lo.size + hi.resident,
                         std::max(lo.since, hi.since)};
      b.kept_bytes -= n.resident;
      take_out(b.kept, i);
      k = joined;
      i = 0;
    } else {
      ++i;
    }
  }
}

/// Gives back the last `bytes` of the pages resident in `k`.
void drop_pages(Block& k, std::size_t bytes) noexcept {
  ::madvise(k.base + k.resident - bytes, bytes, MADV_DONTNEED);
  k.resident -= bytes;
}

/// The kept block with the most pages in place; `b.kept` is not empty.
std::size_t fullest_kept(const Blocks& b) noexcept {
  std::size_t fullest = 0;
  for (std::size_t i = 1; i < b.kept.size(); ++i) {
    if (b.kept[i].resident > b.kept[fullest].resident) fullest = i;
  }
  return fullest;
}

/// Gives back `over` bytes of the pages of the kept block with the most; a block with no
/// more than that is taken out whole into `victim` instead (true), to be unmapped once the
/// lock is let go. The last pages of the fullest block go first: it still fits its next
/// buffer, which finds only those pages fresh, where a smaller block given back whole would
/// leave its buffer to be carved from the large one, which its own buffer then no longer
/// fits. Under the lock, `b.kept` not empty.
bool trim_kept(Blocks& b, std::size_t over, Block& victim) noexcept {
  const std::size_t fullest = fullest_kept(b);
  if (b.kept[fullest].resident > over) {
    drop_pages(b.kept[fullest], over);
    b.kept_bytes -= over;
    return false;
  }
  victim = take_out(b.kept, fullest);
  b.kept_bytes -= victim.resident;
  return true;
}

/// While kept and live bytes pass the high-water mark, gives back pages, as few as that
/// takes: those of the fullest kept blocks first (unmapping a block that has no more), then
/// the spare pages of lent ones. Raises the mark to what remains (the live buffers alone, if
/// they pass it). The pages of a block still listed go under the lock: once unlisted, the
/// block may go to a buffer that uses them before the advice lands.
void settle(Blocks& b) noexcept {
  for (;;) {
    Block victim;
    {
      std::lock_guard lock(b.mutex);
      const std::size_t held = b.kept_bytes + in_use(b);
      if (held <= b.high_water) return;
      const std::size_t over = held - b.high_water;
      if (b.kept.empty() && b.lent.empty()) {
        b.high_water = held;
        return;
      }
      if (b.kept.empty()) {
        Block& k = b.lent.back();
        const std::size_t cut = std::min(over, k.resident - k.used);
        drop_pages(k, cut);
        b.live_bytes -= cut;
        if (k.resident == k.used) b.lent.pop_back();
        continue;
      }
      if (!trim_kept(b, over, victim)) continue;
    }
    unmap(victim);
  }
}

/// Gives back the free pages malloc keeps. glibc only: elsewhere they stay with malloc.
void trim_malloc() noexcept {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

/// Unmaps each kept block once it went unused for kKeepFor, lowering the high-water mark by
/// its bytes, and has malloc give back its free pages kKeepFor after the last buffer was
/// taken or freed, lowering the mark by those malloc kept; ends when nothing is left to do.
void reap() noexcept {
  Blocks& b = blocks();
  std::unique_lock lock(b.mutex);
  while (!b.kept.empty() || b.trim_due) {
    Clock::time_point due = b.trim_due ? b.last_use : b.kept[0].since;
    for (const Block& k : b.kept) due = std::min(due, k.since);
    due += kKeepFor;
    if (Clock::now() < due) {
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
      continue;
    }
    if (b.kept.empty() || b.kept[oldest_kept(b)].since + kKeepFor > Clock::now()) {
      b.trim_due = false;
      b.high_water = std::max(b.high_water - std::min(b.high_water, b.malloc_kept),
                              b.kept_bytes + b.live_bytes);
      b.malloc_kept = 0;
      lock.unlock();
      trim_malloc();
      lock.lock();
      continue;
    }
    const Block expired = take_out(b.kept, oldest_kept(b));
    b.kept_bytes -= expired.resident;
    b.high_water = std::max(b.high_water - std::min(b.high_water, expired.resident),
                            b.kept_bytes + in_use(b));
    lock.unlock();
    unmap(expired);
    lock.lock();
  }
  b.reaper = false;
}

}  // namespace

// A fork waits for the lock, so the child finds the kept blocks in order. Registered with the
// pool's handlers, after which this one runs (common/fork.hpp): it never holds the lock while
// a worker needs it.
void blocks_before_fork() noexcept { blocks().mutex.lock(); }
void blocks_after_fork_in_parent() noexcept { blocks().mutex.unlock(); }
void blocks_after_fork_in_child() noexcept {
  Blocks& b = blocks();
  for (const Block& k : b.kept) unmap(k);
  b.kept.clear();
  b.kept_bytes = 0;
  b.high_water = in_use(b);
  b.reaper = false;  // it stayed in the parent
  b.trim_due = false;  // malloc's pages wait for the child's next buffer
  b.mutex.unlock();
}

namespace {

/// Without fork handlers no block is kept: a child would inherit them with no thread to
/// unmap them. Asked as the library loads, which registers every fork handler.
const bool kCanKeep = fork_handlers().blocks == 0;

/// A fresh block for `need` bytes, or nullptr. Only the pages it needs are advised huge: a
/// huge page past them would be faulted in whole by the buffer's last bytes.
char* map_block(std::size_t need) noexcept {
  const std::size_t size = (need + kMapUnit - 1) / kMapUnit * kMapUnit;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (need >= kHugePageMinBytes) advise_huge_pages(p, need);
  *static_cast<std::size_t*>(p) = size;
  return static_cast<char*>(p);
}

/// Notes a block or counted buffer taken or freed, which puts off malloc's trim; with
/// `freed`, one is due. Under the lock; throws when no thread can be started to do it.
void note_use(Blocks& b, bool freed) {
  b.last_use = Clock::now();
  if (!freed) return;
  b.trim_due = true;
  if (!b.reaper) {
    std::thread(reap).detach();
    b.reaper = true;
  }
}

}  // namespace

void* take_block(std::size_t bytes) noexcept {
  Blocks& b = blocks();
  const std::size_t need = pages_for(bytes);
  char* base = nullptr;
  {
    std::lock_guard lock(b.mutex);
    // The smallest kept block that fits, and of those the one with the most pages in place.
    std::size_t best = b.kept.size();
    for (std::size_t i = 0; i < b.kept.size(); ++i) {
      const Block& k = b.kept[i];
      if (k.size < need || k.size / kLendRatio > need) continue;
      if (best == b.kept.size() || k.size < b.kept[best].size ||
          (k.size == b.kept[best].size && k.resident > b.kept[best].resident)) {
        best = i;
      }
    }
    std::size_t charge = need;
    if (best != b.kept.size() && b.kept[best].size - need >= kKeepMinBytes) {
      // Carved: the rest stays kept for the call's next buffers, its pages in place.
      Block& k = b.kept[best];
      const std::size_t head = std::min(k.resident, need);
      base = k.base;
      k.base += need;
      k.size -= need;
      k.resident -= head;
      b.kept_bytes -= head;
      *reinterpret_cast<std::size_t*>(base) = need;
    } else if (best != b.kept.size()) {
      Block k = take_out(b.kept, best);
      b.kept_bytes -= k.resident;
      base = k.base;
      *reinterpret_cast<std::size_t*>(base) = k.size;
      if (k.resident > need) {
        k.used = need;
        try {
          b.lent.push_back(k);
          charge = k.resident;
        } catch (...) {
          ::madvise(k.base + need, k.resident - need, MADV_DONTNEED);
        }
      }
    }
    b.live_bytes += charge;
    b.last_use = Clock::now();
  }
  settle(b);
  if (base == nullptr) base = map_block(need);
  if (base == nullptr) {
    release_kept_blocks();
    base = map_block(need);
  }
  if (base == nullptr) {
    std::lock_guard lock(b.mutex);
    b.live_bytes -= need;
    return nullptr;
  }
  return base + kHeader;
}

void give_back_block(void* p, std::size_t bytes) noexcept {
  Blocks& b = blocks();
  char* const base = static_cast<char*>(p) - kHeader;
  Block k{base, *reinterpret_cast<const std::size_t*>(base), 0, pages_for(bytes), Clock::now()};
  {
    std::lock_guard lock(b.mutex);
    for (std::size_t i = 0; i < b.lent.size(); ++i) {
      if (b.lent[i].base == base) {
        k.resident = take_out(b.lent, i).resident;
        break;
      }
    }
    b.live_bytes -= k.resident;
    if (kCanKeep) {
      join_neighbours(b, k);
      try {
        b.kept.push_back(k);
        note_use(b, true);
        b.kept_bytes += k.resident;
        return;
      } catch (...) {
        // No room to note the block, or no thread to unmap it later: unmapped now.
        if (!b.kept.empty() && b.kept.back().base == k.base) b.kept.pop_back();
      }
    }
  }
  unmap(k);
}

void count_buffer(std::size_t bytes) noexcept {
  Blocks& b = blocks();
  const std::size_t pages = whole_pages(bytes);
  {
    std::lock_guard lock(b.mutex);
    // Pages malloc kept from freed buffers go to this one first.
    b.malloc_kept -= std::min(b.malloc_kept, pages);
    b.live_bytes += pages;
    b.last_use = Clock::now();
  }
  settle(b);
}

void uncount_buffer(std::size_t bytes) noexcept {
  Blocks& b = blocks();
  const std::size_t pages = whole_pages(bytes);
  std::lock_guard lock(b.mutex);
  b.live_bytes -= pages;
  b.malloc_kept += pages;
  try {
    note_use(b, true);
  } catch (...) {
    // No thread to trim with: malloc keeps the pages until a later buffer starts one.
  }
}

void make_room(std::size_t bytes) noexcept {
  Blocks& b = blocks();
  const std::size_t extra = whole_pages(bytes);
  for (;;) {
    Block victim;
    {
      std::lock_guard lock(b.mutex);
      const std::size_t held = b.kept_bytes + in_use(b) + extra;
      if (held <= b.high_water || b.kept.empty()) return;
      if (!trim_kept(b, held - b.high_water, victim)) return;
    }
    unmap(victim);
  }
}

BlockBytes block_bytes() noexcept {
  Blocks& b = blocks();
  std::lock_guard lock(b.mutex);
  return {b.kept_bytes, b.live_bytes, b.malloc_kept, b.high_water};
}

void release_kept_blocks() noexcept {
  Blocks& b = blocks();
  std::vector<Block> kept;
  {
    std::lock_guard lock(b.mutex);
    kept.swap(b.kept);
    b.kept_bytes = 0;
    b.high_water = in_use(b);
  }
  for (const Block& k : kept) unmap(k);
}

}  // namespace native
