// Tables of dense slots: a state and a presence bit for each slot, over memory the table does
// not own: a worker's table of the slot partitions (partitioned.hpp), or a chunk's of direct
// slots (direct.hpp). No Python here.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "common/alloc.hpp"
#include "groupby/entry.hpp"

namespace native::groupby {

/// One table of slots over memory it does not own: a view, whose const members may write the
/// slots. The tables of direct slots (direct.hpp) hand out one too.
template <agg::Aggregation Agg>
struct SlotTable {
  using Entry = GroupEntry<Agg, NoRow>;
  Entry* states;
  std::uint64_t* present;
  std::size_t n_slots;

  bool has(std::uint64_t s) const noexcept { return (present[s >> 6] >> (s & 63)) & 1; }
  void mark(std::uint64_t s) const noexcept { present[s >> 6] |= std::uint64_t{1} << (s & 63); }
  /// Takes one row into slot `s`. A fresh slot holds the initial state, so adding the first
  /// value starts the group; marking every row costs less than a branch on presence.
  void take(std::uint64_t s, typename Agg::Value v) const noexcept {
    mark(s);
    states[s].add(v);
  }

  /// Takes every record of `records` into slot `r.word - first_word`; false, with the records
  /// before taken, at the first whose slot is not below `limit` (at most n_slots).
  template <class Record>
  bool fold(std::span<const Record> records, std::uint64_t first_word,
            std::uint64_t limit) const noexcept {
    // Locals the loop keeps in registers: the presence store may alias any 64-bit word that
    // the loop would otherwise read again from memory on every record.
    Entry* const st = states;
    std::uint64_t* const bits = present;
    for (const Record& r : records) {
      const std::uint64_t s = r.word - first_word;
      if (s >= limit) [[unlikely]] return false;
      bits[s >> 6] |= std::uint64_t{1} << (s & 63);
      st[s].add(r.value);
    }
    return true;
  }

  /// Present slots in [lo, hi): lo a multiple of 64, hi one too or n_slots (no slot past
  /// n_slots is ever marked).
  std::uint64_t count(std::size_t lo, std::size_t hi) const noexcept {
    std::uint64_t n = 0;
    for (std::size_t w = lo / 64; w * 64 < hi; ++w) {
      n += static_cast<std::uint64_t>(std::popcount(present[w]));
    }
    return n;
  }
  std::uint64_t count() const noexcept { return count(0, n_slots); }

  /// Calls `f(slot)` for every present slot in [lo, hi) (as for count), ascending.
  template <class F>
  void for_each(std::size_t lo, std::size_t hi, F f) const {
    for (std::size_t w = lo / 64; w * 64 < hi; ++w) {
      for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
        f(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
      }
    }
  }
  template <class F>
  void for_each(F f) const {
    for_each(0, n_slots, f);
  }

  /// Leaves slot `s` empty (its presence word is cleared separately).
  void reset_state(std::uint64_t s) const noexcept { states[s] = Entry{}; }
  /// Clears every presence bit.
  void clear_present() const noexcept { std::fill_n(present, words(), 0); }

  std::size_t words() const noexcept { return (n_slots + 63) / 64; }
};

}  // namespace native::groupby
