// The one partitioning routine of the group-by core, for every key kind: each row becomes one
// record, and the records are laid out partition by partition, ascending by row within each
// partition, so a fold over a partition sees every group's rows in row order and results do
// not depend on the layout.
//
// Two passes over blocks of kScatterBlockRows rows: count each block's rows per partition,
// then turn the counts into partition-major offsets (block order within a partition) and
// write each row's record at its block's next offset, through write-combining buffers
// (WriteCombining below). Every block owns its offsets, so there are no atomics and the
// layout does not depend on the thread count.
//
// A row's partition is asked for once, in the count pass, and kept (one byte a row); the
// write pass reads only the kept byte. The keys behind `part_of` may be changed by another
// thread during the call, and a row that moved between the passes would be written past its
// block's room, leaving another position unwritten. With the byte, every position is written
// exactly once whatever the keys do.
//
// With kMayFold the count pass may fold rows on the caller's side (the rows of hot keys,
// groupby/hot.hpp): such a row is neither counted nor written, and that answer too is kept,
// one bit a row, so the write pass skips exactly the rows the count pass left out. The caller
// is told each row's block (ScatterBlock), which one task counts in ascending rows: a table of
// its own a block needs no atomics and does not depend on the thread count.
// Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "partition/hash.hpp"
#include "pool/pool.hpp"

namespace native::partition {

/// Rows per block: several blocks per thread keep the passes balanced.
inline constexpr std::size_t kScatterBlockRows = 1 << 16;

/// The blocks of `n_rows` rows: block b holds rows [b * kScatterBlockRows, (b + 1) * ...).
inline constexpr std::size_t scatter_blocks(std::size_t n_rows) noexcept {
  return (n_rows + kScatterBlockRows - 1) / kScatterBlockRows;
}

static_assert(kParts <= 256, "a row's partition is kept in one byte");

/// Records a partition's write-combining buffer holds: four cache lines of 16-byte records,
/// five of 20-byte ones. Fewer lines flush more often for the same bytes; more only take
/// cache from the records streaming past.
inline constexpr std::size_t kCombineRecords = 16;

/// Records laid out by partition: partition p holds records[starts[p] .. starts[p + 1]).
template <class Record>
struct Partitioned {
  Vec<Record> records;
  Vec<std::uint64_t> starts;  // kParts + 1

  std::span<Record> part(std::size_t p) noexcept {
    return {records.data() + starts[p], starts[p + 1] - starts[p]};
  }
};

/// One worker's write-combining buffers for the ranges of one block. The buffers' memory is
/// the worker's, lent for the block, so that no block allocates: freed buffers leave malloc
/// holding pages that the call's peak counts.
///
/// The write pass sends records to kParts places at once. A plain store to a line that is not
/// in cache reads the line first, so every record would move its bytes twice, and kParts open
/// lines per worker do not stay in L1. Here each partition's records gather in a buffer of a
/// few lines that stays in cache, aligned with the output (position `pos` takes slot
/// pos % kCombineRecords), and a full buffer goes out as whole lines with non-temporal stores,
/// which neither read the lines nor fill the caches. Lines at the head and tail of a range
/// are shared with other blocks' ranges: those records go out one by one with plain stores.
template <class Record>
class WriteCombining {
  static_assert(std::is_trivially_copyable_v<Record>);
  static constexpr std::size_t kBufferBytes = kCombineRecords * sizeof(Record);
  static_assert(kBufferBytes % kCacheLine == 0, "a full buffer is whole lines of the output");

 public:
  /// Records `buffers` holds, aligned as the output.
  static constexpr std::size_t kRecords = kParts * kCombineRecords;

  /// Buffers in `buffers` (kRecords of them) for a block whose partition p's range of `out`
  /// (64-byte aligned) starts at `first[p]`.
  WriteCombining(Record* out, Record* buffers, const std::uint64_t* first)
      : out_(out), buffers_(buffers) {
    std::copy(first, first + kParts, first_.begin());
  }

  /// Places `r` at position `pos` of partition `p`'s range.
  void put(std::size_t p, std::uint64_t pos, const Record& r) noexcept {
    buffers_[p * kCombineRecords + pos % kCombineRecords] = r;
    if ((pos + 1) % kCombineRecords == 0) flush(p, pos + 1);
  }

  /// Writes what the buffers still hold; partition p's range ends before `end[p]`. The fence
  /// orders the non-temporal stores before whatever tells other threads the block is done.
  void finish(const std::uint64_t* end) noexcept {
    for (std::size_t p = 0; p < kParts; ++p) {
      if (end[p] != first_[p] && end[p] % kCombineRecords != 0) flush(p, end[p]);
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }

 private:
  /// Writes partition p's buffered records that end before `end`.
  void flush(std::size_t p, std::uint64_t end) noexcept {
    const std::uint64_t line = (end - 1) / kCombineRecords * kCombineRecords;
    const Record* buffer = &buffers_[p * kCombineRecords];
    if (line >= first_[p] && end - line == kCombineRecords) {
      stream(out_ + line, buffer);
    } else {
      const std::uint64_t from = std::max(line, first_[p]);
      std::memcpy(out_ + from, buffer + (from - line), (end - from) * sizeof(Record));
    }
  }

  /// A full buffer to its lines of the output, past the caches where the machine allows.
  static void stream(Record* to, const Record* from) noexcept {
#if defined(__SSE2__)
    auto* d = reinterpret_cast<__m128i*>(to);
    const auto* s = reinterpret_cast<const __m128i*>(from);
    for (std::size_t k = 0; k < kBufferBytes / sizeof(__m128i); ++k) {
      _mm_stream_si128(d + k, _mm_load_si128(s + k));
    }
#else
    std::memcpy(to, from, kBufferBytes);
#endif
  }

  Record* out_;
  Record* buffers_;
  std::array<std::uint64_t, kParts> first_;
};

/// The block of the row a partition is asked for: one task asks for a block's rows, in
/// ascending order, so what the caller keeps per block needs no atomics.
struct ScatterBlock {
  std::size_t index;
};

/// A row's kept partition. Not a character type: a store through one may alias anything, and
/// the count pass then read the key reader's state again on every row, at twice the time.
enum class PartByte : std::uint8_t {};

/// What sends a key to its partition: a pure function of the key, below kParts, copied into
/// every task that asks. Partitions in key order hold every key of p below every key of p + 1.
/// Over packed tuples a partitioner may ask for fewer leading columns than the tuple has
/// (`leading_columns(packed)`), where the others never move a row.
template <class P, class Key>
concept Partitioner = std::copyable<P> && requires(const P& parts, const Key& key) {
  { parts(key) } -> std::convertible_to<std::size_t>;
  { std::bool_constant<P::kInKeyOrder>{} };
};

/// What `part_of` may answer, with kMayFold, for a row the caller folded itself.
inline constexpr std::size_t kFolded = kParts;

/// Lays rows 0..n-1 out by `part_of(block, row)` (below kParts; a ScatterBlock and the row) as
/// `record_of(row)`, calling each once per row. With kMayFold a row answered kFolded (the
/// caller having folded it) is left out: `record_of` is not called for it and the partitions
/// hold only the other rows. Both callables should hold what they read by value (see the
/// passes).
template <bool kMayFold = false, class PartOf, class RecordOf>
auto scatter(std::size_t n, PartOf part_of, RecordOf record_of) {
  using Record = std::invoke_result_t<RecordOf&, std::size_t>;
  static_assert(kScatterBlockRows % 64 == 0, "a word of folded rows lies in one block");
  const std::size_t m = scatter_blocks(n);
  Vec<std::uint64_t> offsets(m * kParts, 0);
  Vec<PartByte> part(n);
  Vec<std::uint64_t> folded(kMayFold ? (n + 63) / 64 : 0);  // bit r % 64 of word r / 64
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* count = &offsets[c * kParts];
      const std::size_t lo = c * kScatterBlockRows, hi = std::min(n, lo + kScatterBlockRows);
      // A private copy, as in the write pass: the stores of every row may alias what a shared
      // callable refers to, which would then be read again on every row.
      const PartOf ask = part_of;
      if constexpr (kMayFold) {
        for (std::size_t w = lo; w < hi; w += 64) {
          const std::size_t end = std::min(hi, w + 64);
          // Rows past the input count as folded: the write pass skips them.
          std::uint64_t word = end - w < 64 ? ~std::uint64_t{0} << (end - w) : 0;
          for (std::size_t i = w; i < end; ++i) {
            const std::size_t p = ask(ScatterBlock{c}, i);
            if (p == kFolded) {
              word |= std::uint64_t{1} << (i - w);
            } else {
              part[i] = PartByte{static_cast<std::uint8_t>(p)};
              ++count[static_cast<std::uint8_t>(p)];
            }
          }
          folded[w / 64] = word;
        }
      } else {
        for (std::size_t i = lo; i < hi; ++i) {
          const auto p = static_cast<std::uint8_t>(ask(ScatterBlock{c}, i));
          part[i] = PartByte{p};
          ++count[p];
        }
      }
    });
  });
  Partitioned<Record> out;
  out.starts.assign(kParts + 1, 0);
  std::uint64_t run = 0;
  for (std::size_t p = 0; p < kParts; ++p) {
    out.starts[p] = run;
    for (std::size_t c = 0; c < m; ++c) {
      const std::uint64_t count = offsets[c * kParts + p];
      offsets[c * kParts + p] = run;
      run += count;
    }
  }
  out.starts[kParts] = run;
  out.records.resize(run);
  tbb::enumerable_thread_specific<Vec<Record>> buffers;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t c) {
      std::uint64_t* next = &offsets[c * kParts];
      Vec<Record>& own = buffers.local();
      if (own.empty()) own.resize(WriteCombining<Record>::kRecords);
      WriteCombining<Record> combining(out.records.data(), own.data(), next);
      // A private copy: the flushes store through types that may alias anything, and what
      // a shared callable refers to would be read again on every row.
      const RecordOf make = record_of;
      const std::size_t lo = c * kScatterBlockRows, hi = std::min(n, lo + kScatterBlockRows);
      if constexpr (kMayFold) {
        for (std::size_t w = lo / 64; w < (hi + 63) / 64; ++w) {
          for (std::uint64_t kept = ~folded[w]; kept != 0; kept &= kept - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(kept));
            const auto p = static_cast<std::size_t>(part[i]);
            combining.put(p, next[p]++, make(i));
          }
        }
      } else {
        for (std::size_t i = lo; i < hi; ++i) {
          const auto p = static_cast<std::size_t>(part[i]);
          combining.put(p, next[p]++, make(i));
        }
      }
      combining.finish(next);
    });
  });
  return out;
}

}  // namespace native::partition
