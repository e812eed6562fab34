// Allocation that reports its size on failure. Every buffer the kernels make goes through
// `Allocator`, so an exhausted machine surfaces as `AllocError` carrying the requested byte
// count, which the entry point turns into MemoryError. Large buffers come from blocks that
// are kept for reuse once freed (alloc.cpp). No Python here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace native {

/// Thrown when a buffer cannot be had; `bytes` is the size that was asked for.
struct AllocError : std::bad_alloc {
  explicit AllocError(std::size_t n) noexcept : bytes(n) {}
  const char* what() const noexcept override { return "native allocation failed"; }
  std::size_t bytes;
};

/// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge pages: a fresh
/// 4 KiB page costs a fault each, which dominates filling a large new buffer.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

/// Buffers from this size on are worth huge pages.
inline constexpr std::size_t kHugePageMinBytes = std::size_t{4} << 20;

/// Every buffer starts and ends on a cache line of its own, so the small per-worker tables of
/// two threads never share a line: sharing one doubled the time of a 100-group call.
inline constexpr std::size_t kCacheLine = 64;

/// Buffers from this size on are mapped as blocks of their own, and a freed block is kept for
/// a while for the next buffer that fits in it: the kernel zeroes every fresh page it hands
/// out, which took 12-15% of a call over millions of groups. Smaller ones stay with malloc:
/// from 256 KiB on, the maps of hash partitions, made and dropped as they grow, took blocks
/// too and those calls ran 1.4 to 1.5 times slower.
inline constexpr std::size_t kKeepMinBytes = std::size_t{4} << 20;

/// Whether buffers from kKeepMinBytes on take blocks. The sanitizer build gives them to
/// malloc instead: AddressSanitizer sees nothing inside a block mapped and reused here.
#if defined(NATIVE_SANITIZE)
inline constexpr bool kKeepBlocks = false;
#else
inline constexpr bool kKeepBlocks = true;
#endif

/// Smaller buffers from this size on are counted with the blocks (see below): kept pages
/// beside them would otherwise lift a call's peak past where fresh blocks leave it, as when
/// partitions' tables fill beside the freed buffer of the rows' partitions. Smaller ones
/// are too few bytes to matter and too many to count.
inline constexpr std::size_t kCountMinBytes = std::size_t{64} << 10;

/// A block for `bytes` (at least kKeepMinBytes), aligned to kCacheLine: a kept one that fits,
/// else a fresh one. Nullptr when the machine has no room, even after the kept blocks went.
void* take_block(std::size_t bytes) noexcept;
/// Gives back a block from take_block(bytes), to be kept or unmapped.
void give_back_block(void* p, std::size_t bytes) noexcept;

/// Counts `bytes` taken from malloc as in use beside the blocks, giving back kept pages
/// first if they would pass the high-water mark; uncount_buffer() once freed, after which
/// malloc keeps their pages for its next buffers.
void count_buffer(std::size_t bytes) noexcept;
void uncount_buffer(std::size_t bytes) noexcept;

/// Bytes of the kept blocks; of the blocks and counted buffers in use; of the pages malloc
/// keeps from counted buffers freed; and the most all three may hold together: the most the
/// last two held at once, lowered by what went unused for long.
struct BlockBytes {
  std::size_t kept, live, malloc_kept, high_water;
};
BlockBytes block_bytes() noexcept;
/// Unmaps every kept block now.
void release_kept_blocks() noexcept;
/// Gives back kept pages until `bytes` more, taken from elsewhere (NumPy's own arrays), fit
/// under the high-water mark beside the kept and live blocks: a call's peak then stays where
/// fresh blocks would have left it.
void make_room(std::size_t bytes) noexcept;

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw AllocError(static_cast<std::size_t>(-1));
    const std::size_t bytes = n * sizeof(T);
    constexpr std::size_t kAlign = std::max(alignof(T), kCacheLine);
    // No object may exceed PTRDIFF_MAX bytes, so no such request can succeed; refusing it
    // here also bounds the rounded size below, which the compiler otherwise warns may not be.
    constexpr std::size_t kMaxBytes = std::size_t{PTRDIFF_MAX} - (kAlign - 1);
    if (bytes > kMaxBytes) throw AllocError(bytes);
    if (kKeepBlocks && kAlign == kCacheLine && bytes >= kKeepMinBytes) {
      void* block = take_block(bytes);
      if (block == nullptr) throw AllocError(bytes);
      return static_cast<T*>(block);
    }
    const std::size_t size = (std::max<std::size_t>(bytes, 1) + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, size);
    if (p == nullptr) throw AllocError(bytes);
    // Counted before its pages are first written.
    if (bytes >= kCountMinBytes) count_buffer(bytes);
    if (bytes >= kHugePageMinBytes) advise_huge_pages(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    constexpr std::size_t kAlign = std::max(alignof(T), kCacheLine);
    const std::size_t bytes = n * sizeof(T);
    if (kKeepBlocks && kAlign == kCacheLine && bytes >= kKeepMinBytes) {
      give_back_block(p, bytes);
      return;
    }
    std::free(p);
    if (bytes >= kCountMinBytes) uncount_buffer(bytes);
  }

  // resize() without a value leaves trivial elements uninitialised: buffers that are written
  // in full afterwards skip a pass of zeroing. Callers that need zeros say so.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

/// The vector type of every buffer the kernels own or return.
template <class T>
using Vec = std::vector<T, Allocator<T>>;

}  // namespace native
