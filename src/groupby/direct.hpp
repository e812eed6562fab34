// The direct route: keys of a narrow dense range index an array of entries, no hashing. Each
// run of rows folds into its own array in ascending row order; then, slot block by slot
// block in parallel, the arrays are absorbed in run order into the first (the lower run
// absorbing the higher, as on the per-chunk route), and the present slots are emitted in
// slot order, which is key order. Every array costs n_slots entries, so the route is taken
// only while all of them together stay below what the hash routes would use.
// Runs without the GIL.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Bytes of scratch per input row the hash routes' partitioning takes at least (a key and a
/// value per row): the direct arrays together must stay below that.
inline constexpr std::uint64_t kDirectBytesPerRow = 16;
/// Largest table of one run: past it the tables' random accesses leave the caches, and
/// partitioning by slot (streaming passes, small tables) is faster.
inline constexpr std::uint64_t kDirectMaxTableBytes = std::uint64_t{4} << 20;
/// Slots a block of the merge handles: a few cache-sized pieces per thread.
inline constexpr std::size_t kDirectMergeBlock = 4096;

/// One run's slots: a state per slot, a presence bit per slot and, for first-seen order, a
/// first row per slot. The fold touches the states and the bitmap on every row but the first
/// rows only when a slot starts, so they sit apart and the hot array stays as small as the
/// states themselves: more of it stays in cache.
template <agg::Aggregation Agg, class Row>
struct DirectTable {
  Vec<GroupEntry<Agg, NoRow>> states;
  Vec<Row> first_rows;  // empty unless Row keeps rows
  Vec<std::uint64_t> present;

  explicit DirectTable(std::size_t n_slots) : states(n_slots), present((n_slots + 63) / 64, 0) {
    if constexpr (kKeepsRows<Row>) first_rows.resize(n_slots);
  }
  DirectTable() = default;

  bool has(std::size_t s) const noexcept { return (present[s >> 6] >> (s & 63)) & 1; }
  /// Present slots in [lo, hi); lo is a multiple of 64.
  std::uint64_t count_present(std::size_t lo, std::size_t hi) const noexcept {
    std::uint64_t n = 0;
    for (std::size_t w = lo / 64; w * 64 < hi; ++w) {
      n += static_cast<std::uint64_t>(std::popcount(present[w]));
    }
    return n;
  }
  void mark(std::size_t s) noexcept { present[s >> 6] |= std::uint64_t{1} << (s & 63); }

  /// Takes one row into slot `s`. A fresh slot holds the initial state, so adding the first
  /// value starts the group; marking every row costs less than a branch on presence.
  void take(std::size_t s, typename Agg::Value v, Row row) noexcept {
    if constexpr (kKeepsRows<Row>) {
      if (!has(s)) [[unlikely]] first_rows[s] = row;
    }
    states[s].add(v);
    mark(s);
  }

  /// Slot `s` of `later`, a table of later rows, joins slot `s` of this one.
  void absorb(std::size_t s, const DirectTable& later) noexcept {
    if (has(s)) {
      states[s].absorb(later.states[s]);  // this table's first row is the earlier one
    } else {
      states[s] = later.states[s];
      if constexpr (kKeepsRows<Row>) first_rows[s] = later.first_rows[s];
      mark(s);
    }
  }

  /// The entry of present slot `s`.
  GroupEntry<Agg, Row> entry(std::size_t s) const noexcept {
    GroupEntry<Agg, Row> e;
    e.state = states[s].state;
    if constexpr (kKeepsRows<Row>) e.first_row = first_rows[s];
    return e;
  }

  /// Bytes of one slot, the presence bit rounded up.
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
         dense_tables_fit<Agg, Row>(n_rows, domain, Runs::of(n_rows).count);
}

/// Calls `f(slot)` for every present slot of `t` in [lo, hi), ascending; lo is a multiple
/// of 64.
template <class Table, class F>
void for_each_present(const Table& t, std::size_t lo, std::size_t hi, F f) {
  for (std::size_t w = lo / 64; w * 64 < hi; ++w) {
    for (std::uint64_t bits = t.present[w]; bits != 0; bits &= bits - 1) {
      const std::size_t s = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (s < hi) f(s);
    }
  }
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
  const auto [chunk, n_runs] = Runs::of(n_rows);
  const auto base = static_cast<std::uint64_t>(domain.base);

  Vec<Table> tables(n_runs);
  Vec<std::uint8_t> outside(n_runs, 0);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_runs, 1), [&](const auto& runs) {
      for (std::size_t c = runs.begin(); c < runs.end(); ++c) {
        Table table(n_slots);
        const std::size_t lo = c * chunk, hi = std::min(n_rows, lo + chunk);
        for (std::size_t row = lo; row < hi; ++row) {
          const std::uint64_t s = static_cast<std::uint64_t>(keys(row)) - base;
          if (s >= n_slots) [[unlikely]] {
            outside[c] = 1;
            break;
          }
          table.take(s, values[row], row_as<Row>(row));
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
        for (std::size_t c = 1; c < n_runs; ++c) {
          const Table& later = tables[c];
          for_each_present(later, lo, hi, [&](std::size_t s) { first.absorb(s, later); });
        }
        block_groups[b + 1] = first.count_present(lo, hi);
      }
    });
  });
  for (std::size_t c = 1; c < n_runs; ++c) tables[c] = Table();
  for (std::size_t b = 0; b < n_blocks; ++b) block_groups[b + 1] += block_groups[b];

  Grouped<typename Agg::Out, Row> out;
  out.resize(block_groups[n_blocks], 1);
  out.key_ordered = true;
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1), [&](const auto& blocks) {
      for (std::size_t b = blocks.begin(); b < blocks.end(); ++b) {
        std::uint64_t g = block_groups[b];
        const std::size_t lo = b * kDirectMergeBlock;
        const std::size_t hi = std::min(n_slots, lo + kDirectMergeBlock);
        for_each_present(first, lo, hi, [&](std::size_t s) {
          out.template put<Agg>(g++, static_cast<std::int64_t>(base + s), first.entry(s));
        });
      }
    });
  });
  return out;
}

}  // namespace native::groupby
