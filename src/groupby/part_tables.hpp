// The tables of the partitioned routes (partitioned.hpp): a worker's table folds one partition
// at a time and gives the partition's groups to a sink (part_sinks.hpp) as a PartGroups view,
// the one view every table gives and every sink takes. MapTable folds into a flat map (hash
// and key-range partitions), SlotTable into a state a slot over a slot partition's slots,
// slice by slice where the table outgrows the cache. A table is empty again after each view it
// gives, whatever the sink took, so a worker's next partition folds into it. Runs without the
// GIL.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "groupby/chunked.hpp"
#include "groupby/direct.hpp"
#include "groupby/entry.hpp"
#include "groupby/route.hpp"
#include "keys/encode.hpp"
#include "partition/hash.hpp"
#include "partition/scatter.hpp"
#include "partition/slots.hpp"

namespace native::groupby {

using partition::kParts;

// ------------------------------------------------------------------------------------------
// Records

/// A row as the scatter writes it. A one-word key travels with its value (and first row), so
/// a fold reads its partition front to back; a tuple, larger than its columns, travels as its
/// row index and the fold reads the columns again. Packed to 4 bytes so that a key, a value
/// and a 32-bit first row take 20 bytes, as separate arrays would, not 24; every other record
/// then has its 8-byte fields 4-byte aligned: they are read by copy, never bound to a reference.
#pragma pack(push, 4)
template <class V, class Row>
struct RowRecord {
  std::uint64_t word;  // the key, or the row index of a tuple
  V value;
  [[no_unique_address]] Row row;  // one-word keys that keep first rows only
};
#pragma pack(pop)
static_assert(sizeof(RowRecord<double, NoRow>) == 16);
static_assert(sizeof(RowRecord<double, std::uint32_t>) == 20);

/// The record of a call's rows: a first row travels only with a one-word key.
template <class Keys, class V, class Row>
using PartRecord = RowRecord<V, std::conditional_t<kOneWord<Keys>, Row, NoRow>>;

// ------------------------------------------------------------------------------------------
// The contracts

namespace detail {
/// Stands for any walk over groups in the concepts below; never called.
struct AnyWalk {
  template <class... Args>
  void operator()(const Args&...) const;
};
}  // namespace detail

/// A table's groups of one partition, or of one slice of it: the view every sink takes.
/// - visit(f) calls f(key, value, row) for each group, and may be called again;
/// - take(f) does the same once, and take_by_row(f) calls f(row, value) once a group; either
///   may leave the groups taken;
/// where value is finalized and row, for tuples, the group's first row; for one-word keys the
/// place of its first record in the partition, or its first row where rows_ascending(), when
/// take_by_row ascends by row over the whole partition. Walks by key give rows of type KeyRow
/// (NoRow where the table keeps none by group), in key order if kKeyOrdered. A partition's
/// views run from the one that starts_part() to the one that ends_part().
template <class G>
concept PartGroups = requires(const G& groups, detail::AnyWalk walk) {
  typename G::Key;
  typename G::KeyRow;
  { std::bool_constant<G::kKeyOrdered>{} };
  { groups.size() } -> std::same_as<std::size_t>;
  { groups.starts_part() } -> std::same_as<bool>;
  { groups.ends_part() } -> std::same_as<bool>;
  { groups.rows_ascending() } -> std::same_as<bool>;
  groups.visit(walk);
  groups.take(walk);
  groups.take_by_row(walk);
};

namespace detail {
/// Stands for any sink's take in PartTable; never called.
struct AnyTake {
  template <PartGroups G>
  void operator()(const G&) const;
};
}  // namespace detail

/// A worker's table: folds partition p's records (ascending rows) and calls take(groups) with
/// its Groups, once or once a slice; false, the table left empty, at a word outside the
/// partition's slots. kHotRows: the rows of hot keys fold on the way for it (hot.hpp).
template <class T, class Record>
concept PartTable = PartGroups<typename T::Groups> &&
    requires(T& table, std::size_t p, std::span<const Record> part, detail::AnyTake take) {
  { std::bool_constant<T::kHotRows>{} };
  { table.fold(p, part, take) } -> std::same_as<bool>;
};

// ------------------------------------------------------------------------------------------
// Maps

/// Room (bytes) up to which an emptied map keeps it for the worker's next partition: regrowing
/// costs rehashes in proportion to the groups, larger maps kept by every worker lift the peak.
inline constexpr std::size_t kKeptFoldMapBytes = std::size_t{256} << 10;

/// Rows of a partition whose new keys tell whether its map should take its full room at once.
inline constexpr std::size_t kMapProbeRows = 1024;

/// Rows a tuple fold looks ahead: their words sit at random places in the columns.
inline constexpr std::size_t kPrefetchRows = 16;

/// A map's groups, of a whole partition, in the map's order.
template <agg::Aggregation Agg, class Map>
struct MapGroups {
  using Key = typename Map::key_type;
  using KeyRow = decltype(Map::mapped_type::first_row);
  static constexpr bool kKeyOrdered = false;

  const Map& map;

  std::size_t size() const noexcept { return map.size(); }
  bool starts_part() const noexcept { return true; }
  bool ends_part() const noexcept { return true; }
  bool rows_ascending() const noexcept { return false; }
  template <class F>
  void visit(F&& f) const {
    for (const auto& [k, e] : map) f(k, Agg::finalize(e.state), e.first_row);
  }
  /// The table empties the map.
  template <class F>
  void take(F&& f) const {
    visit(f);
  }
  template <class F>
  void take_by_row(F&& f) const {
    for (const auto& [k, e] : map) f(e.first_row, Agg::finalize(e.state));
  }
};

/// A worker's map, seeded for it, folding its partitions one after another, emptied in
/// between. A group's first row is, for one-word keys, the place of its first record in the
/// partition; for tuples, the row itself.
template <agg::Aggregation Agg, class Row, class Keys>
class MapTable {
 public:
  using Map = EntryMap<Agg, Row, typename Keys::Key>;
  using Groups = MapGroups<Agg, Map>;
  // Maps over one-word keys fold the rows a few keys hold in the scatter (a look-up is one
  // compare) rather than write them and hash them again.
  static constexpr bool kHotRows = kOneWord<Keys>;

  explicit MapTable(const Keys& keys) : keys_(keys) {}

  /// Folds `part`, calls `take(groups)` and empties the map; always true. Where nine in ten of
  /// the first kMapProbeRows rows bring new one-word keys, most rows are groups of their own: the
  /// map takes its room at once rather than grow through rehashes. Tuple maps only grow, as one
  /// reserved for every row would hold a tuple's room for rows that repeat keys.
  template <class Record, class Take>
  bool fold(std::size_t, std::span<const Record> part, Take&& take) {
    const auto fold_rows = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const Record r = part[i];
        typename Keys::Key key;
        if constexpr (kOneWord<Keys>) {
          key = static_cast<std::int64_t>(r.word);
        } else {
          if (i + kPrefetchRows < part.size()) keys_.prefetch(part[i + kPrefetchRows].word);
          key = keys_(r.word);
        }
        auto [it, inserted] = map_.try_emplace(key);
        if (inserted) {
          it->second.start(r.value, kOneWord<Keys> ? row_as<Row>(i) : row_as<Row>(r.word));
        } else {
          it->second.add(r.value);
        }
      }
    };
    if constexpr (kOneWord<Keys>) {
      const std::size_t probe_end = std::min(part.size(), kMapProbeRows);
      fold_rows(0, probe_end);
      if (map_.size() * 10 > probe_end * 9) map_.reserve(part.size());
      fold_rows(probe_end, part.size());
    } else {
      fold_rows(0, part.size());
    }
    take(Groups{map_});
    if (map_.bucket_count() * sizeof(typename Map::value_type) > kKeptFoldMapBytes) {
      map_ = Map();
    } else {
      map_.clear();
    }
    return true;
  }

 private:
  const Keys& keys_;
  Map map_;
};

// ------------------------------------------------------------------------------------------
// Slot tables

/// Bytes of a slot table that a fold keeps hot at once: half the 512 KiB second-level cache,
/// the rest for the records streaming past. A table far past it sends every row to memory.
inline constexpr std::size_t kSlotSliceBytes = std::size_t{256} << 10;

/// Slices up to which a table folds whole: laying the records out by slice costs a pass,
/// which a table within about a worker's share of the last-level cache does not repay.
inline constexpr std::size_t kWholeTableSlices = 8;

/// A slot partition's table cut by the next bits of the slot. A slot past the partition's (a
/// key rewritten during the call) lands in the last slice, whose fold finds it out.
struct SlotSlices {
  unsigned shift;
  std::size_t count;
  /// Slices no larger than kSlotSliceBytes (at least 64 slots, one presence word; at most
  /// kMaxSlices), or one for a table of up to kWholeTableSlices of them.
  static SlotSlices of(std::size_t part_slots, std::size_t slot_bytes) noexcept {
    unsigned shift = 6;
    while ((std::size_t{2} << shift) * slot_bytes <= kSlotSliceBytes) ++shift;
    while (((part_slots - 1) >> shift) >= kMaxSlices) ++shift;
    const std::size_t count = ((part_slots - 1) >> shift) + 1;
    if (count <= kWholeTableSlices) return {static_cast<unsigned>(std::bit_width(part_slots - 1)), 1};
    return {shift, count};
  }
  /// As many as the scatter's partitions: the split goes through the same write-combining
  /// buffers, and a record's slice is kept in one byte.
  static constexpr std::size_t kMaxSlices = kParts;
  std::size_t slots() const noexcept { return std::size_t{1} << shift; }
  std::size_t operator()(std::uint64_t slot) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(slot >> shift, count - 1));
  }
};

/// A worker's buffers for laying a partition out by slice, kept from one partition to the next.
template <class Record>
struct SliceScratch {
  Vec<std::uint8_t> slice;
  Vec<Record> buffers;
  Vec<Record> laid_out;
};

/// Calls `fold(j, records)` for each slice j of slot partition `part` (ascending rows), in
/// slice order and each slice in row order, `slot_of(record)` being a record's slot in the
/// partition; false as soon as a fold is. With more than one slice the records are first laid
/// out again in `scratch`, as `lay(record, i)` (i its place in `part`), so the fold's random
/// accesses stay within one cache-sized slice of the table. A record's slice is asked once and
/// kept, so every laid-out place is written exactly once whatever `slot_of` answers.
template <class Record, class SlotOf, class Lay, class Fold>
bool fold_by_slices(std::span<const Record> part, SlotSlices slices, SlotOf slot_of, Lay lay,
                    SliceScratch<Record>& scratch, Fold fold) {
  if (slices.count == 1) return fold(std::size_t{0}, part);
  static_assert(SlotSlices::kMaxSlices - 1 <= std::numeric_limits<std::uint8_t>::max());
  // Cleared first, so that growing copies nothing.
  scratch.slice.clear();
  scratch.slice.resize(part.size());
  std::array<std::uint64_t, kParts> next{};
  for (std::size_t i = 0; i < part.size(); ++i) {
    const std::size_t j = slices(slot_of(part[i]));
    scratch.slice[i] = static_cast<std::uint8_t>(j);
    ++next[j];
  }
  std::uint64_t at = 0;
  for (std::uint64_t& n : next) at += std::exchange(n, at);
  scratch.laid_out.clear();
  scratch.laid_out.resize(part.size());
  if (scratch.buffers.empty()) scratch.buffers.resize(partition::WriteCombining<Record>::kRecords);
  partition::WriteCombining<Record> combining(scratch.laid_out.data(), scratch.buffers.data(),
                                              next.data());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const std::size_t j = scratch.slice[i];
    combining.put(j, next[j]++, lay(part[i], i));
  }
  combining.finish(next.data());
  // next[j] is now where slice j ends.
  std::uint64_t from = 0;
  for (std::size_t j = 0; j < slices.count; ++j) {
    const std::span<const Record> slice(scratch.laid_out.data() + from, next[j] - from);
    if (!fold(j, slice)) return false;
    from = next[j];
  }
  return true;
}

/// The groups of one slice of a slot table, by slot, which is key order. A note's row is the
/// group's first row when the partition folds whole (its first slice is its last), else the
/// place of its first record in the partition.
template <agg::Aggregation Agg, class Row>
struct SlotGroups {
  using Key = std::int64_t;
  using KeyRow = NoRow;
  using Out = typename Agg::Out;
  static constexpr bool kKeyOrdered = true;

  GroupEntry<Agg, NoRow>* states;
  std::span<std::uint64_t> present;  // a bit a slot
  std::uint64_t first_word;          // the key of slot 0
  std::span<const std::uint64_t> note_slots;
  std::span<const Row> note_rows;
  bool first_slice, last_slice;  // of the partition

  std::size_t size() const noexcept {
    if constexpr (kKeepsRows<Row>) {
      return note_slots.size();
    } else {
      std::size_t n = 0;
      for (const std::uint64_t w : present) n += static_cast<std::size_t>(std::popcount(w));
      return n;
    }
  }
  bool starts_part() const noexcept { return first_slice; }
  bool ends_part() const noexcept { return last_slice; }
  bool rows_ascending() const noexcept { return first_slice && last_slice; }

  template <class F>
  void visit(F&& f) const {
    for (std::size_t w = 0; w < present.size(); ++w) {
      for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t s = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        f(static_cast<std::int64_t>(first_word + s), Agg::finalize(states[s].state), NoRow{});
      }
    }
  }
  template <class F>
  void take(F&& f) const {
    for (std::size_t w = 0; w < present.size(); ++w) {
      for (std::uint64_t bits = std::exchange(present[w], 0); bits != 0; bits &= bits - 1) {
        const std::uint64_t s = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        f(static_cast<std::int64_t>(first_word + s), Agg::finalize(states[s].state), NoRow{});
        states[s] = {};
      }
    }
  }
  /// In the order the slice started its groups: ascending by row.
  template <class F>
  void take_by_row(F&& f) const {
    for (std::size_t k = 0; k < note_slots.size(); ++k) {
      const std::uint64_t s = note_slots[k];
      f(note_rows[k], Agg::finalize(states[s].state));
      states[s] = {};
    }
    std::fill(present.begin(), present.end(), 0);
  }
  /// Empties what a sink left.
  void drop() const {
    take([](std::int64_t, Out, NoRow) {});
  }
};

/// A worker's table of one slice, a state and a presence bit a slot, with its scratch: made
/// once and empty after every slice, it serves every partition and slice the worker folds. A
/// fresh slot holds the initial state, so adding the first value starts the group and marking
/// every row costs less than a branch on presence. For first-seen order the fold notes each
/// slot a slice starts, with its record's row, in the order they come.
template <agg::Aggregation Agg, class Row, class Record>
class SlotTable {
 public:
  using Groups = SlotGroups<Agg, Row>;
  static constexpr bool kHotRows = false;

  SlotTable(partition::SlotParts parts, SlotSlices slices)
      : parts_(parts), slices_(slices), states_(slices.slots()),
        present_((slices.slots() + 63) / 64, 0) {
    if constexpr (kKeepsRows<Row>) {
      note_slots_.resize(slices.slots() + 1);
      note_rows_.resize(slices.slots() + 1);
    }
  }

  /// Folds partition `p`'s records slice by slice, calling `take(groups)` after each; false at
  /// a word outside the partition's slots.
  template <class Take>
  bool fold(std::size_t p, std::span<const Record> part, Take&& take) {
    const std::uint64_t first_slot = std::uint64_t{p} << parts_.shift;
    const auto slot_of = [&](const Record& r) { return r.word - parts_.base - first_slot; };
    // A laid-out record carries its place in the partition as its row: sinks place groups by it.
    const auto lay = [](Record r, std::size_t i) {
      if constexpr (kKeepsRows<Row>) r.row = static_cast<Row>(i);
      return r;
    };
    return fold_by_slices(part, slices_, slot_of, lay, scratch_,
                          [&](std::size_t j, std::span<const Record> slice) {
      const auto [first_word, limit] =
          parts_.words(p, std::uint64_t{j} << slices_.shift, slices_.slots());
      // Locals, so they stay in registers: the presence store may alias any 64-bit word, and
      // the loop would reload them every record.
      GroupEntry<Agg, NoRow>* const states = states_.data();
      std::uint64_t* const present = present_.data();
      std::uint64_t* const note_slot = note_slots_.data();
      Row* const note_row = note_rows_.data();
      std::size_t n = 0;
      for (const Record& r : slice) {
        const std::uint64_t s = r.word - first_word;
        if (s >= limit) [[unlikely]] {
          // The worker's next partition folds into this table, and its sink would take these
          // groups, past its records.
          Groups{states, present_, first_word, {}, {}, j == 0, true}.drop();
          return false;
        }
        const std::uint64_t bit = std::uint64_t{1} << (s & 63);
        if constexpr (kKeepsRows<Row>) {
          // Written every row, kept for a fresh slot: cheaper than a half-mispredicted branch.
          note_slot[n] = s;
          note_row[n] = r.row;
          n += (present[s >> 6] & bit) == 0;
        }
        present[s >> 6] |= bit;
        states[s].add(r.value);
      }
      const Groups groups{states,         present_, first_word, std::span(note_slots_).first(n),
                          std::span(note_rows_).first(n), j == 0, j + 1 == slices_.count};
      take(groups);
      groups.drop();
      return true;
    });
  }

 private:
  partition::SlotParts parts_;
  SlotSlices slices_;
  Vec<GroupEntry<Agg, NoRow>> states_;
  Vec<std::uint64_t> present_;
  SliceScratch<Record> scratch_;
  Vec<std::uint64_t> note_slots_;  // one past the slots: the last row writes one note ahead
  Vec<Row> note_rows_;
};

}  // namespace native::groupby
