// The direct route: keys of a narrow dense range index an array of entries, no hashing. Each
// run of rows folds into its own array in ascending row order; then, slot block by slot
// block in parallel, the arrays are absorbed in run order into the first (the lower run
// absorbing the higher, as on the per-chunk route). Without first rows the present slots are
// emitted in slot order, which is key order. With them, each run has noted the slots it
// started in row order, and the notes of the slots no earlier run held, run after run, are
// the groups in first-row order: the order step finds nothing to move. Every array costs
// n_slots entries, so the route is taken only while all of them together stay below what the
// hash routes would use. Runs without the GIL.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "groupby/slot_table.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Bytes of scratch per input row the hash routes' partitioning takes at least (a key and a
/// value per row): the direct arrays together must stay below that.
inline constexpr std::uint64_t kDirectBytesPerRow = 16;
/// Largest table of one run: past it the tables' random accesses leave the caches, and
/// partitioning by slot (streaming passes, small tables) is faster.
inline constexpr std::uint64_t kDirectMaxTableBytes = std::uint64_t{4} << 20;
/// Slots a block of the merge handles, and notes a piece of the first-row emit: a few
/// cache-sized pieces per thread.
inline constexpr std::size_t kDirectMergeBlock = 4096;

/// One run's slots: a state and a presence bit per slot and, for first-seen order, a note of
/// each slot the run starts, in row order. The fold touches the states and the bitmap on every
/// row; notes are written one after the other, and only when a slot starts, so the hot arrays
/// stay as small as the states themselves and more of them stays in cache.
template <agg::Aggregation Agg, class Row>
struct DirectTable {
  Vec<GroupEntry<Agg, NoRow>> states;
  Vec<std::uint64_t> present;
  Vec<Row> notes;  // room for every slot; empty unless Row keeps rows
  std::size_t n_notes = 0;

  explicit DirectTable(std::size_t n_slots) : states(n_slots), present((n_slots + 63) / 64, 0) {
    if constexpr (kKeepsRows<Row>) notes.resize(n_slots);
  }
  DirectTable() = default;

  /// The states and presence bits as a view (slot_table.hpp).
  SlotTable<Agg> slots() noexcept { return {states.data(), present.data(), states.size()}; }

  /// Takes one row into slot `s` (SlotTable::take). With notes the branch on presence is
  /// needed anyway, and marking inside it spares a store a row.
  void take(std::size_t s, typename Agg::Value v) noexcept {
    const SlotTable<Agg> t = slots();
    if constexpr (kKeepsRows<Row>) {
      if (!t.has(s)) [[unlikely]] {
        notes[n_notes++] = static_cast<Row>(s);
        t.mark(s);
      }
      t.states[s].add(v);
    } else {
      t.take(s, v);
    }
  }

  /// The slots of `later`, a table of later rows, in [lo, hi) join this table's (lo a
  /// multiple of 64, hi too or the end of the slots). `later` is left marking only the slots
  /// it holds first: those whose notes first-row order keeps.
  void absorb(std::size_t lo, std::size_t hi, DirectTable& later) noexcept {
    for (std::size_t w = lo / 64; w * 64 < hi; ++w) {
      const std::uint64_t mine = present[w], theirs = later.present[w];
      for (std::uint64_t bits = theirs; bits != 0; bits &= bits - 1) {
        const std::size_t s = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if ((mine >> (s & 63)) & 1) {
          states[s].absorb(later.states[s]);  // this table's rows are the earlier ones
        } else {
          states[s] = later.states[s];
        }
      }
      present[w] = mine | theirs;
      later.present[w] = theirs & ~mine;
    }
  }

  /// Bytes of one slot at most: its state, its presence bit rounded up and, where Row keeps
  /// rows, its note (a row's width, as a first row kept by slot would take).
  static constexpr std::uint64_t kSlotBytes =
      sizeof(GroupEntry<Agg, NoRow>) + (kKeepsRows<Row> ? sizeof(Row) : 0) + 1;
};

/// Whether `n_tables` tables over `domain` stay within the memory the hash routes would take
/// for `n_rows` rows.
template <agg::Aggregation Agg, class Row>
bool dense_tables_fit(std::size_t n_rows, const keys::Domain& domain, std::uint64_t n_tables) {
  if (domain.n_slots == 0) return false;
  const auto bytes = static_cast<unsigned __int128>(domain.n_slots) * n_tables *
                     DirectTable<Agg, Row>::kSlotBytes;
  return bytes <= static_cast<unsigned __int128>(n_rows) * kDirectBytesPerRow;
}

/// Whether `domain` is narrow enough for direct slots over `n_rows` rows: every run's table
/// stays cache-sized and all of them together within the hash routes' memory.
template <agg::Aggregation Agg, class Row>
bool direct_fits(std::size_t n_rows, const keys::Domain& domain) {
  return domain.n_slots <= kDirectMaxTableBytes / DirectTable<Agg, Row>::kSlotBytes &&
         dense_tables_fit<Agg, Row>(n_rows, domain, Chunks::of(n_rows).count);
}

/// The groups of merged table `t` from key `base` on, in slot order; `block_groups[b]` is how
/// many lie in the merge blocks before block b.
template <agg::Aggregation Agg>
Grouped<typename Agg::Out, NoRow> put_by_slot(const SlotTable<Agg>& t, std::uint64_t base,
                                              std::span<const std::uint64_t> block_groups) {
  const std::size_t n_blocks = block_groups.size() - 1;
  Grouped<typename Agg::Out, NoRow> out;
  out.resize(block_groups[n_blocks], 1);
  out.key_ordered = true;
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1), [&](const auto& blocks) {
      for (std::size_t b = blocks.begin(); b < blocks.end(); ++b) {
        std::uint64_t g = block_groups[b];
        const std::size_t lo = b * kDirectMergeBlock;
        const std::size_t hi = std::min(t.n_slots, lo + kDirectMergeBlock);
        t.for_each(lo, hi, [&](std::uint64_t s) {
          out.template put<Agg>(g++, static_cast<std::int64_t>(base + s), t.states[s]);
        });
      }
    });
  });
  return out;
}

/// The `n_groups` groups of `tables`, merged into the first, from key `base` on, in first-row
/// order: run after run, the notes of the slots the run holds first. Their first rows are not
/// kept, as they served only that order. Frees the later tables' states.
template <agg::Aggregation Agg, class Row>
Grouped<typename Agg::Out, Row> put_by_first_row(Vec<DirectTable<Agg, Row>>& tables,
                                                 std::uint64_t base, std::uint64_t n_groups) {
  const DirectTable<Agg, Row>& first = tables[0];
  // The later runs' states went into the first; their notes and marks are what is left.
  for (std::size_t c = 1; c < tables.size(); ++c) {
    tables[c].states = Vec<GroupEntry<Agg, NoRow>>();
  }
  // Pieces of every run's notes, then the groups each piece keeps and where they go.
  struct Piece {
    std::size_t run, lo, hi;
  };
  std::vector<Piece> pieces;
  for (std::size_t c = 0; c < tables.size(); ++c) {
    for (std::size_t lo = 0; lo < tables[c].n_notes; lo += kDirectMergeBlock) {
      pieces.push_back({c, lo, std::min(tables[c].n_notes, lo + kDirectMergeBlock)});
    }
  }
  const auto for_each_kept = [&](const Piece& p, auto f) {
    DirectTable<Agg, Row>& t = tables[p.run];
    const SlotTable<Agg> marks = t.slots();  // of a later run, the marks alone
    for (std::size_t i = p.lo; i < p.hi; ++i) {
      if (marks.has(t.notes[i])) f(t.notes[i]);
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

/// Groups by direct slot. Nothing when a row's key fell outside the domain, which only a
/// caller changing the keys during the call can cause; the caller then takes a hash route.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_direct(
    const Keys& keys, std::span<const typename Agg::Value> values) {
  using Table = DirectTable<Agg, Row>;
  const keys::Domain& domain = keys.domain();
  const std::size_t n_rows = values.size();
  const std::size_t n_slots = domain.n_slots;
  const auto [chunk, n_runs] = Chunks::of(n_rows);
  const auto base = static_cast<std::uint64_t>(domain.base);

  Vec<Table> tables(n_runs);
  Vec<std::uint8_t> outside(n_runs, 0);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_runs, 1), [&](const auto& runs) {
      // Copies the compiler can keep in registers: stores to the tables might alias the
      // captured originals.
      const std::uint64_t first_key = base, slots = n_slots;
      const std::span<const typename Agg::Value> vals = values;
      for (std::size_t c = runs.begin(); c < runs.end(); ++c) {
        Table table(slots);
        const std::size_t lo = c * chunk, hi = std::min(n_rows, lo + chunk);
        for (std::size_t row = lo; row < hi; ++row) {
          const std::uint64_t s = static_cast<std::uint64_t>(keys(row)) - first_key;
          if (s >= slots) [[unlikely]] {
            outside[c] = 1;
            break;
          }
          table.take(s, vals[row]);
        }
        tables[c] = std::move(table);
      }
    });
  });
  for (std::uint8_t o : outside) {
    if (o != 0) return std::nullopt;
  }

  // Absorb the later runs into the first, block by block, then count each block's groups.
  const std::size_t n_blocks = (n_slots + kDirectMergeBlock - 1) / kDirectMergeBlock;
  Vec<std::uint64_t> block_groups(n_blocks + 1, 0);
  Table& first = tables[0];
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1), [&](const auto& blocks) {
      for (std::size_t b = blocks.begin(); b < blocks.end(); ++b) {
        const std::size_t lo = b * kDirectMergeBlock;
        const std::size_t hi = std::min(n_slots, lo + kDirectMergeBlock);
        for (std::size_t c = 1; c < n_runs; ++c) first.absorb(lo, hi, tables[c]);
        block_groups[b + 1] = first.slots().count(lo, hi);
      }
    });
  });
  for (std::size_t b = 0; b < n_blocks; ++b) block_groups[b + 1] += block_groups[b];
  if constexpr (kKeepsRows<Row>) {
    return put_by_first_row<Agg>(tables, base, block_groups[n_blocks]);
  } else {
    for (std::size_t c = 1; c < n_runs; ++c) tables[c] = Table();
    return put_by_slot<Agg>(first.slots(), base, block_groups);
  }
}

}  // namespace native::groupby
