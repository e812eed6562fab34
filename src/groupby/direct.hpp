// The direct route: keys of a narrow dense range index an array of entries, no hashing. Each
// chunk folds into its own array in ascending rows; then, by ranges of slots in parallel, the
// arrays are absorbed into the first in chunk order. Without first rows the present slots come
// out in slot order, which is key order. With them, each chunk notes the slots it starts, in
// row order; the notes of slots no earlier chunk held, chunk after chunk, are the groups in
// first-row order (row_ordered). Every array costs n_slots entries: the route is taken only
// while all stay below what the hash routes use. Runs without the GIL.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Bytes of scratch per input row the hash routes' partitioning takes at least (a key and a
/// value per row): the direct arrays together must stay below that.
inline constexpr std::uint64_t kDirectBytesPerRow = 16;
/// Largest table of one chunk: past it the tables' random accesses leave the caches, and
/// partitioning by slot (streaming passes, small tables) is faster.
inline constexpr std::uint64_t kDirectMaxTableBytes = std::uint64_t{4} << 20;
/// Slots a range of the merge holds, and notes a piece of the first-row emit: a few
/// cache-sized pieces per thread.
inline constexpr std::size_t kDirectMergeSlots = 4096;
/// Chunks a thread folds at most: while the tables are small, more chunks than threads let
/// the threads that finish early take over the rows of one slowed by other load.
inline constexpr std::uint64_t kDirectChunksPerThread = 4;
/// Bytes a row allowed for tables beyond one a thread: a sixteenth of what a fold of one key
/// column reads, so their clearing and merge stay a small share of the call.
inline constexpr std::uint64_t kDirectSpareBytesPerRow = 1;
/// Largest table cut into more chunks than threads: past the L2 every row already waits on a
/// farther cache, and the extra tables' zeroing and merge cost more than the balance gains.
inline constexpr std::uint64_t kDirectSpareMaxTableBytes = std::uint64_t{512} << 10;

/// Presence bits of eight slots. Byte words: each row's read-modify-write waits on the last row
/// that marked the same word, and over few slots (100 fill two 64-bit words) narrow words spread
/// the rows over more chains. A type of its own: a store to it aliases no field of the keys, so
/// the fold keeps their loads out of its loop.
enum class Marks : std::uint8_t {};

/// One chunk's slots: a state and a presence bit a slot and, for first-seen order, a note of
/// each slot the chunk starts, in row order. Notes lie apart and are written only when a slot
/// starts, so the arrays every row touches stay small and more of them in cache.
template <agg::Aggregation Agg, class Row>
struct DirectTable {
  Vec<GroupEntry<Agg, NoRow>> states;
  Vec<Marks> marks;
  Vec<Row> notes;  // room for every slot; empty unless Row keeps rows
  std::size_t n_notes = 0;

  explicit DirectTable(std::size_t n_slots)
      : states(n_slots), marks((n_slots + 7) / 8, Marks{0}) {
    if constexpr (kKeepsRows<Row>) notes.resize(n_slots);
  }
  DirectTable() = default;

  std::size_t n_slots() const noexcept { return states.size(); }
  bool has(std::uint64_t s) const noexcept { return (bits(marks[s >> 3]) >> (s & 7)) & 1; }

  /// Folds rows [lo, hi) of `keys` (codes from `base` on) and `values`; false, with the rows
  /// before taken, at the first row whose slot lies outside the table.
  template <class Keys>
  bool fold(const Keys& keys, std::span<const typename Agg::Value> values, std::uint64_t base,
            std::size_t lo, std::size_t hi) noexcept {
    // Locals the compiler keeps in registers.
    GroupEntry<Agg, NoRow>* const st = states.data();
    Marks* const words = marks.data();
    const std::uint64_t limit = n_slots();
    const typename Agg::Value* const vals = values.data();
    // A pointer, not an index: one register fewer keeps `st` out of the stack.
    Row* next_note = notes.data() + n_notes;
    bool inside = true;
    for (std::size_t row = lo; row < hi; ++row) {
      const std::uint64_t s = static_cast<std::uint64_t>(keys(row)) - base;
      if (s >= limit) [[unlikely]] {
        inside = false;
        break;
      }
      const unsigned word = bits(words[s >> 3]);
      if constexpr (kKeepsRows<Row>) {
        // Notes need the branch on presence anyway: marking inside it spares a store a row,
        // and testing the bit in place a register.
        if (((word >> (s & 7)) & 1) == 0) [[unlikely]] {
          *next_note++ = static_cast<Row>(s);
          words[s >> 3] = Marks(word | (1u << (s & 7)));
        }
      } else {
        // Marking every row costs less than a branch on presence.
        words[s >> 3] = Marks(word | (1u << (s & 7)));
      }
      st[s].add(vals[row]);
    }
    n_notes = static_cast<std::size_t>(next_note - notes.data());
    return inside;
  }

  /// The slots of `later`, a table of later rows, in [lo, hi) join this table's (lo a
  /// multiple of 8, hi too or the end of the slots). `later` is left marking only the slots
  /// it holds first: those whose notes first-row order keeps.
  void absorb(std::size_t lo, std::size_t hi, DirectTable& later) noexcept {
    for (std::size_t w = lo / 8; w * 8 < hi; ++w) {
      const unsigned mine = bits(marks[w]), theirs = bits(later.marks[w]);
      for (unsigned t = theirs; t != 0; t &= t - 1) {
        const std::size_t s = w * 8 + static_cast<std::size_t>(std::countr_zero(t));
        if ((mine >> (s & 7)) & 1) {
          states[s].absorb(later.states[s]);  // this table's rows are the earlier ones
        } else {
          states[s] = later.states[s];
        }
      }
      marks[w] = Marks(mine | theirs);
      later.marks[w] = Marks(theirs & ~mine);
    }
  }

  /// Present slots in [lo, hi), bounded as for absorb (no slot past the end is ever marked).
  std::uint64_t count(std::size_t lo, std::size_t hi) const noexcept {
    std::uint64_t n = 0;
    for (std::size_t w = lo / 8; w * 8 < hi; ++w) {
      n += static_cast<std::uint64_t>(std::popcount(bits(marks[w])));
    }
    return n;
  }

  /// Calls `f(slot)` for every present slot in [lo, hi) (as for count), ascending.
  template <class F>
  void for_each(std::size_t lo, std::size_t hi, F f) const {
    for (std::size_t w = lo / 8; w * 8 < hi; ++w) {
      for (unsigned t = bits(marks[w]); t != 0; t &= t - 1) {
        f(static_cast<std::uint64_t>(w * 8 + static_cast<std::size_t>(std::countr_zero(t))));
      }
    }
  }

  /// Bytes of one slot at most: its state, its presence bit rounded up and, where Row keeps
  /// rows, its note (a row's width, as a first row kept by slot would take).
  static constexpr std::uint64_t kSlotBytes =
      sizeof(GroupEntry<Agg, NoRow>) + (kKeepsRows<Row> ? sizeof(Row) : 0) + 1;

 private:
  static unsigned bits(Marks m) noexcept { return static_cast<std::uint8_t>(m); }
};

/// How the direct route cuts `n_rows` rows into chunks for tables of `table_bytes` each: the
/// call's chunks (`one`, a chunk a thread), and up to kDirectChunksPerThread while the extra tables stay within
/// kDirectSpareBytesPerRow a row and each within kDirectSpareMaxTableBytes.
inline Chunks direct_chunks(std::size_t n_rows, std::uint64_t table_bytes, Chunks one) {
  if (table_bytes > kDirectSpareMaxTableBytes) return one;
  const unsigned __int128 spare =
      static_cast<unsigned __int128>(n_rows) * kDirectSpareBytesPerRow;
  const unsigned __int128 per_round =
      static_cast<unsigned __int128>(one.count) * std::max<std::uint64_t>(table_bytes, 1);
  const auto per_thread = static_cast<std::uint64_t>(
      std::clamp<unsigned __int128>(spare / per_round, 1, kDirectChunksPerThread));
  const std::size_t chunk =
      std::max(kMinChunkRows, (n_rows + one.count * per_thread - 1) / (one.count * per_thread));
  return {chunk, (n_rows + chunk - 1) / chunk};
}

/// Whether `n_tables` tables over `domain` stay within the memory the hash routes would take
/// for `n_rows` rows.
template <agg::Aggregation Agg, class Row>
bool dense_tables_fit(std::size_t n_rows, const keys::Domain& domain, std::uint64_t n_tables) {
  if (domain.n_slots == 0) return false;
  const auto bytes = static_cast<unsigned __int128>(domain.n_slots) * n_tables *
                     DirectTable<Agg, Row>::kSlotBytes;
  return bytes <= static_cast<unsigned __int128>(n_rows) * kDirectBytesPerRow;
}

/// Whether `domain` is narrow enough for direct slots over `n_rows` rows cut into `chunks`:
/// every chunk's table stays cache-sized and a table a chunk within the hash routes' memory
/// (direct_chunks adds tables only within a small share of it).
template <agg::Aggregation Agg, class Row>
bool direct_fits(std::size_t n_rows, const keys::Domain& domain, Chunks chunks) {
  return domain.n_slots <= kDirectMaxTableBytes / DirectTable<Agg, Row>::kSlotBytes &&
         dense_tables_fit<Agg, Row>(n_rows, domain, chunks.count);
}

/// The groups of merged table `t` from key `base` on, in slot order; `range_groups[b]` is how
/// many lie in the merge's ranges of slots before range b.
template <agg::Aggregation Agg>
Grouped<typename Agg::Out, NoRow> put_by_slot(const DirectTable<Agg, NoRow>& t,
                                              std::uint64_t base,
                                              std::span<const std::uint64_t> range_groups) {
  const std::size_t n_ranges = range_groups.size() - 1;
  Grouped<typename Agg::Out, NoRow> out;
  out.resize(range_groups[n_ranges], 1);
  out.key_ordered = true;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, n_ranges, [&](std::size_t b) {
      std::uint64_t g = range_groups[b];
      const std::size_t lo = b * kDirectMergeSlots;
      const std::size_t hi = std::min(t.n_slots(), lo + kDirectMergeSlots);
      t.for_each(lo, hi, [&](std::uint64_t s) {
        out.template put<Agg>(g++, static_cast<std::int64_t>(base + s), t.states[s]);
      });
    });
  });
  return out;
}

/// The `n_groups` groups of `tables`, merged into the first, from key `base` on, in first-row
/// order: chunk after chunk, the notes of the slots the chunk holds first. Their first rows
/// are not kept, as they served only that order. Frees the later tables' states.
template <agg::Aggregation Agg, class Row>
Grouped<typename Agg::Out, Row> put_by_first_row(Vec<DirectTable<Agg, Row>>& tables,
                                                 std::uint64_t base, std::uint64_t n_groups) {
  const DirectTable<Agg, Row>& first = tables[0];
  // Absorbed into the first: only the later chunks' notes and marks are read from here on.
  for (std::size_t c = 1; c < tables.size(); ++c) {
    tables[c].states = Vec<GroupEntry<Agg, NoRow>>();
  }
  // Pieces of every chunk's notes, then the groups each piece keeps and where they go.
  struct Piece {
    std::size_t chunk, lo, hi;
  };
  std::vector<Piece> pieces;
  for (std::size_t c = 0; c < tables.size(); ++c) {
    for (std::size_t lo = 0; lo < tables[c].n_notes; lo += kDirectMergeSlots) {
      pieces.push_back({c, lo, std::min(tables[c].n_notes, lo + kDirectMergeSlots)});
    }
  }
  const auto for_each_kept = [&](const Piece& p, auto f) {
    const DirectTable<Agg, Row>& t = tables[p.chunk];  // of a later chunk, the marks alone
    for (std::size_t i = p.lo; i < p.hi; ++i) {
      if (t.has(t.notes[i])) f(t.notes[i]);
    }
  };
  Vec<std::uint64_t> at(pieces.size() + 1, 0);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t j) {
      std::uint64_t kept = 0;
      for_each_kept(pieces[j], [&](Row) { ++kept; });
      at[j + 1] = kept;
    });
  });
  for (std::size_t j = 0; j < pieces.size(); ++j) at[j + 1] += at[j];
  NATIVE_CHECK(at[pieces.size()] == n_groups, msg::kFaultGroupLengths);

  Grouped<typename Agg::Out, Row> out;
  out.keys.resize(1);
  out.keys[0].resize(n_groups);
  out.values.resize(n_groups);
  out.row_ordered = true;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t j) {
      std::uint64_t g = at[j];
      for_each_kept(pieces[j], [&](Row s) {
        out.keys[0][g] = static_cast<std::int64_t>(base + s);
        out.values[g] = Agg::finalize(first.states[s].state);
        ++g;
      });
    });
  });
  return out;
}

/// Calls `f(read)` with `read(row)` the key of `row`: keys that choose their form once for a
/// whole loop (packed pairs) give a reader of their own.
template <class Keys, class F>
decltype(auto) with_rows(const Keys& keys, F f) {
  if constexpr (requires { keys.with_rows(f); }) {
    return keys.with_rows(f);
  } else {
    return f(keys);
  }
}

/// Groups by direct slot, the rows cut from the call's `chunks` on. Nothing when a row's key
/// fell outside the domain, which only a caller changing the keys during the call (or a
/// guessed domain) can cause; the caller then takes another route.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_direct(
    const Keys& keys, std::span<const typename Agg::Value> values, Chunks chunks) {
  using Table = DirectTable<Agg, Row>;
  const keys::Domain& domain = keys.domain();
  const std::size_t n_rows = values.size();
  const std::size_t n_slots = domain.n_slots;
  const auto [chunk, n_chunks] = direct_chunks(n_rows, n_slots * Table::kSlotBytes, chunks);
  const auto base = static_cast<std::uint64_t>(domain.base);

  Vec<Table> tables(n_chunks);
  Vec<std::uint8_t> outside(n_chunks, 0);
  pool::run_in_pool([&] {
    // A task a chunk, so that idle threads take whole chunks from a slowed one.
    tbb::parallel_for(
        std::size_t{0}, n_chunks,
        [&](std::size_t c) {
          Table table(n_slots);
          const std::size_t lo = c * chunk, hi = std::min(n_rows, lo + chunk);
          const bool inside = with_rows(keys, [&](const auto& read) {
            return table.fold(read, values, base, lo, hi);
          });
          if (!inside) outside[c] = 1;
          tables[c] = std::move(table);
        },
        tbb::simple_partitioner());
  });
  if (std::ranges::any_of(outside, [](std::uint8_t o) { return o != 0; })) return std::nullopt;

  const std::size_t n_ranges = (n_slots + kDirectMergeSlots - 1) / kDirectMergeSlots;
  Vec<std::uint64_t> range_groups(n_ranges + 1, 0);
  Table& first = tables[0];
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, n_ranges, [&](std::size_t b) {
      const std::size_t lo = b * kDirectMergeSlots;
      const std::size_t hi = std::min(n_slots, lo + kDirectMergeSlots);
      for (std::size_t c = 1; c < n_chunks; ++c) first.absorb(lo, hi, tables[c]);
      range_groups[b + 1] = first.count(lo, hi);
    });
  });
  for (std::size_t b = 0; b < n_ranges; ++b) range_groups[b + 1] += range_groups[b];
  if constexpr (kKeepsRows<Row>) {
    return put_by_first_row<Agg>(tables, base, range_groups[n_ranges]);
  } else {
    for (std::size_t c = 1; c < n_chunks; ++c) tables[c] = Table();
    return put_by_slot<Agg>(first, base, range_groups);
  }
}

}  // namespace native::groupby
