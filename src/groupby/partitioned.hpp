// The partitioned routes, for many groups: one pipeline, PartitionedGroupBy, in three phases.
//   lay_out    the scatter (partition/scatter.hpp) writes each row as a record into its
//              partition (by hash, key range or dense slot), ascending rows within each; the
//              rows of hot keys fold on the way instead (hot.hpp).
//   fold       one task a partition folds its records into its worker's table (MapTable,
//              SlotTable) and gives the table's groups to the sink of the call's order.
//   hand_over  the sink (SlotSink, ParkedSink, FirstRowSink, PartSink) gives the call's groups.
// Every group lives in one partition and sees its rows in ascending order, so results, ties
// and first rows equal those of the per-chunk route. Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/chunked.hpp"
#include "groupby/direct.hpp"
#include "groupby/entry.hpp"
#include "groupby/first_row_merge.hpp"
#include "groupby/grouped.hpp"
#include "groupby/hot.hpp"
#include "groupby/route.hpp"
#include "keys/encode.hpp"
#include "partition/hash.hpp"
#include "partition/ranges.hpp"
#include "partition/scatter.hpp"
#include "pool/pool.hpp"
#include "sort/records.hpp"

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

/// The call's records by partition: p holds [starts[p], starts[p + 1]).
template <class Keys, class V, class Row>
struct PartitionedRows {
  using Record = RowRecord<V, std::conditional_t<kOneWord<Keys>, Row, NoRow>>;
  Vec<Record> records;
  Vec<std::uint64_t> starts;

  std::span<Record> part(std::size_t p) noexcept {
    return {records.data() + starts[p], starts[p + 1] - starts[p]};
  }
};

// ------------------------------------------------------------------------------------------
// Partitioners: HashParts (partition/hash.hpp), RangeParts (partition/ranges.hpp), SlotParts

/// Partitions by the high bits of a key's dense slot, so partitions stand in key order. A key
/// outside the domain (a caller rewriting keys during the call) lands in the last partition;
/// the word a record carries is read again when laid out and may differ by then, so each
/// partition's fold checks every word against its own slots.
struct SlotParts {
  std::uint64_t base;
  unsigned shift;
  std::uint64_t n_slots;  // the domain's
  static SlotParts of(const keys::Domain& domain) noexcept {
    unsigned shift = 0;
    while (((domain.n_slots - 1) >> shift) >= kParts) ++shift;
    return {static_cast<std::uint64_t>(domain.base), shift, domain.n_slots};
  }
  std::size_t slots_per_part() const noexcept { return std::size_t{1} << shift; }
  std::size_t operator()(std::int64_t k) const noexcept {
    return std::min<std::uint64_t>((static_cast<std::uint64_t>(k) - base) >> shift, kParts - 1);
  }
  /// The first word of partition `p`'s slot `lo` and how many slots from it a fold may take,
  /// up to `n`: none past the domain (a partition past it holds only rewritten keys).
  std::pair<std::uint64_t, std::uint64_t> words(std::size_t p, std::uint64_t lo,
                                                std::uint64_t n) const noexcept {
    const std::uint64_t first_slot = (std::uint64_t{p} << shift) + lo;
    return {base + first_slot, first_slot < n_slots ? std::min(n, n_slots - first_slot) : 0};
  }
};

/// Slot partitions fold into slot tables, the others into maps; partitions by key range or
/// slot stand in key order.
template <class PartOf>
inline constexpr bool kBySlot = std::is_same_v<PartOf, SlotParts>;
template <class PartOf>
inline constexpr bool kPartsInKeyOrder = !std::is_same_v<PartOf, partition::HashParts>;

// ------------------------------------------------------------------------------------------
// Tables: a worker's map or slot table, each folding one partition at a time

/// Room (bytes) up to which an emptied map keeps it for the worker's next partition: regrowing
/// costs rehashes in proportion to the groups, larger maps kept by every worker lift the peak.
inline constexpr std::size_t kKeptFoldMapBytes = std::size_t{256} << 10;

/// Rows of a partition whose new keys tell whether its map should take its full room at once.
inline constexpr std::size_t kMapProbeRows = 1024;

/// Rows a tuple fold looks ahead: their words sit at random places in the columns.
inline constexpr std::size_t kPrefetchRows = 16;

/// A worker's map, seeded for it, folding its partitions one after another, emptied in
/// between. A group's first row is, for one-word keys, the place of its first record in the
/// partition (FirstRowPlaces); for tuples, the row itself.
template <agg::Aggregation Agg, class Row, class Keys>
class MapTable {
 public:
  using Map = EntryMap<Agg, Row, typename Keys::Key>;

  explicit MapTable(const Keys& keys) : keys_(keys) {}

  /// Folds `part`, calls `sink(map)` and empties the map; always true. Where nine in ten of the
  /// first kMapProbeRows rows bring new one-word keys, most rows are groups of their own: the map
  /// takes its room at once rather than grow through rehashes. Tuple maps only grow, as one
  /// reserved for every row would hold a tuple's room for rows that repeat keys.
  template <class Record, class Sink>
  bool fold(std::size_t, std::span<const Record> part, Sink&& sink) {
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
    sink(std::as_const(map_));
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

/// The groups of one slice of a slot table, for a sink; either take leaves the table empty. A
/// note's row is the group's first row when the partition folds whole (its first slice is its
/// last), else the place of its first record in the partition.
template <agg::Aggregation Agg, class Row>
struct SlotGroups {
  GroupEntry<Agg, NoRow>* states;
  std::span<std::uint64_t> present;  // a bit a slot
  std::uint64_t first_word;          // the key of slot 0
  std::span<const std::uint64_t> note_slots;
  std::span<const Row> note_rows;
  bool first_slice, last_slice;  // of the partition

  /// f(key, value) for each group, ascending by key.
  template <class F>
  void take_by_slot(F f) const {
    for (std::size_t w = 0; w < present.size(); ++w) {
      for (std::uint64_t bits = std::exchange(present[w], 0); bits != 0; bits &= bits - 1) {
        const std::uint64_t s = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        f(static_cast<std::int64_t>(first_word + s), Agg::finalize(states[s].state));
        states[s] = {};
      }
    }
  }
  /// f(row, value) for each group, ascending by first row.
  template <class F>
  void take_by_note(F f) const {
    for (std::size_t k = 0; k < note_slots.size(); ++k) {
      const std::uint64_t s = note_slots[k];
      f(note_rows[k], Agg::finalize(states[s].state));
      states[s] = {};
    }
    std::fill(present.begin(), present.end(), 0);
  }
};

/// A worker's table of one slice, a state and a presence bit a slot, with its scratch: made
/// once and left empty by every sink, it serves every partition and slice the worker folds. A
/// fresh slot holds the initial state, so adding the first value starts the group and marking
/// every row costs less than a branch on presence. For first-seen order the fold notes each
/// slot a slice starts, with its record's row, in the order they come.
template <agg::Aggregation Agg, class Row, class Record>
class SlotTable {
  using Out = typename Agg::Out;

 public:
  SlotTable(SlotParts parts, SlotSlices slices)
      : parts_(parts), slices_(slices), states_(slices.slots()),
        present_((slices.slots() + 63) / 64, 0) {
    if constexpr (kKeepsRows<Row>) {
      note_slots_.resize(slices.slots() + 1);
      note_rows_.resize(slices.slots() + 1);
    }
  }

  /// Folds partition `p`'s records slice by slice, calling `sink(groups)` after each (a
  /// SlotGroups); false at a word outside the partition's slots.
  template <class Sink>
  bool fold(std::size_t p, std::span<const Record> part, Sink&& sink) {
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
          // Emptied as a sink would: the worker's next partition folds into this table, and
          // its sink would take these groups, past its records.
          SlotGroups<Agg, NoRow>{states, present_, first_word, {}, {}, j == 0, true}
              .take_by_slot([](std::int64_t, Out) {});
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
      sink(SlotGroups<Agg, Row>{states, present_, first_word, std::span(note_slots_).first(n),
                                std::span(note_rows_).first(n), j == 0,
                                j + 1 == slices_.count});
      return true;
    });
  }

 private:
  SlotParts parts_;
  SlotSlices slices_;
  Vec<GroupEntry<Agg, NoRow>> states_;
  Vec<std::uint64_t> present_;
  SliceScratch<Record> scratch_;
  Vec<std::uint64_t> note_slots_;  // one past the slots: the last row writes one note ahead
  Vec<Row> note_rows_;
};

// ------------------------------------------------------------------------------------------
// Sinks: each takes the groups of every partition's table and hands the call's groups over

/// Slot partitions without first rows: each slice folded leaves its presence bits and, after
/// the values taken so far, its groups' values in slot order; once the records are gone the
/// bits give the keys, in key order. At most the rows, a bit a slot and 8 bytes a group are
/// held at once, where groups parked in the records would take 16 and keep the rows to the end.
template <agg::Aggregation Agg>
class SlotSink {
  using Out = typename Agg::Out;

 public:
  /// Room for as many groups as there can be: only pages where values are taken are touched.
  SlotSink(SlotParts parts, SlotSlices slices, std::size_t n_rows)
      : base_(parts.base), shift_(slices.shift), words_((slices.slots() + 63) / 64),
        bits_(kParts * slices.count * words_),
        values_(std::min<std::uint64_t>(n_rows, parts.n_slots)),
        at_(kParts * slices.count), n_groups_(kParts * slices.count, 0) {}

  auto of(std::size_t) {
    return [this](const SlotGroups<Agg, NoRow>& groups) { take(groups); };
  }

  /// Every table's slices hold as many slots, so slice i starts at the domain's slot i << shift_.
  void take(const SlotGroups<Agg, NoRow>& groups) {
    const std::uint64_t i = (groups.first_word - base_) >> shift_;
    std::uint64_t n = 0;
    for (const std::uint64_t w : groups.present) n += static_cast<std::uint64_t>(std::popcount(w));
    const std::uint64_t at = taken_.fetch_add(n, std::memory_order_relaxed);
    NATIVE_CHECK(i < n_groups_.size() && groups.present.size() == words_ &&
                     at + n <= values_.size(),
                 msg::kFaultGroupLengths);
    std::copy(groups.present.begin(), groups.present.end(), bits_.begin() + i * words_);
    at_[i] = at;
    n_groups_[i] = n;
    Out* value = values_.data() + at;
    groups.take_by_slot([&](std::int64_t, Out v) { *value++ = v; });
  }

  /// The call's groups, in key order.
  Grouped<Out, NoRow> hand_over() {
    const std::size_t n_slices = n_groups_.size();
    Vec<std::uint64_t> from(n_slices + 1, 0);
    for (std::size_t i = 0; i < n_slices; ++i) from[i + 1] = from[i] + n_groups_[i];
    Grouped<Out, NoRow> out;
    out.resize(from[n_slices], 1);
    out.key_ordered = true;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, n_slices, [&](std::size_t i) {
        // A slice no table took has no bits written.
        if (n_groups_[i] == 0) return;
        const std::uint64_t first_word = base_ + (std::uint64_t{i} << shift_);
        const Out* taken = values_.data() + at_[i];
        std::int64_t* key = out.keys[0].data() + from[i];
        Out* value = out.values.data() + from[i];
        for (std::size_t w = 0; w < words_; ++w) {
          for (std::uint64_t bits = bits_[i * words_ + w]; bits != 0; bits &= bits - 1) {
            const auto s = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
            *key++ = static_cast<std::int64_t>(first_word + s);
            *value++ = *taken++;
          }
        }
      });
    });
    return out;
  }

 private:
  std::uint64_t base_;
  unsigned shift_;
  std::size_t words_;  // of a slice
  Vec<std::uint64_t> bits_;
  Vec<Out> values_;
  Vec<std::uint64_t> at_;  // where a slice's values start
  Vec<std::uint64_t> n_groups_;
  std::atomic<std::uint64_t> taken_{0};
};

/// One-word keys without first rows, in maps: each partition parks its groups at the front of
/// its own records, which the fold no longer reads, as order word (sign bit flipped) and
/// finalized value bits; one copy then sets them side by side with the hot groups. Partitions
/// in key order park theirs sorted and merge the hot groups in by key, so no sort of all the
/// groups is needed. At most the rows and the groups are held together.
template <agg::Aggregation Agg, class Keys, bool kKeyOrder>
class ParkedSink {
  using Out = typename Agg::Out;
  using V = typename Agg::Value;
  static_assert(sizeof(Out) == sizeof(V), "a finalized value parks in a value's place");
  static_assert(sizeof(Out) == sizeof(std::uint64_t));

 public:
  using Rows = PartitionedRows<Keys, V, NoRow>;
  using Record = typename Rows::Record;

  explicit ParkedSink(Rows& rows) : rows_(rows), parked_(kParts, 0) {}

  auto of(std::size_t p) {
    return [this, p](const auto& groups) { take(p, groups); };
  }

  template <class Map>
  void take(std::size_t p, const Map& map) {
    Record* const front = rows_.records.data() + rows_.starts[p] + parked_[p];
    if constexpr (kKeyOrder) {
      // Flattened: the sort walks the map three times; an iterator step not inlined costs 5-8%.
      sort::sort_distinct_into(
          [&](auto&& f) __attribute__((flatten)) {
            for (const auto& [k, e] : map) {
              f(keys::order_word(k), std::bit_cast<V>(Agg::finalize(e.state)));
            }
          },
          std::span(front, map.size()));
    } else {
      std::size_t n = 0;
      for (const auto& [k, e] : map) {
        front[n++] = Record{keys::order_word(k), std::bit_cast<V>(Agg::finalize(e.state)), {}};
      }
    }
    parked_[p] += map.size();
  }

  /// The call's groups, `hot` among them.
  Grouped<Out, NoRow> hand_over(HotGroups<Agg, NoRow> hot, const auto& part_of) {
    // The hot groups of partition p are [hot_from[p], hot_from[p + 1]): merged by key into
    // their partitions for key order, else all after the last partition's groups.
    Vec<std::uint64_t> hot_from(kParts + 1, 0);
    if constexpr (kKeyOrder) {
      hot.sort_by_key();
      for (const std::int64_t k : hot.keys) ++hot_from[part_of(k) + 1];
      for (std::size_t p = 0; p < kParts; ++p) hot_from[p + 1] += hot_from[p];
    } else {
      hot_from[kParts] = hot.size();
    }
    Vec<std::uint64_t> base(kParts + 1, 0);
    for (std::size_t p = 0; p < kParts; ++p) {
      base[p + 1] = base[p] + parked_[p] + (hot_from[p + 1] - hot_from[p]);
    }
    Grouped<Out, NoRow> out;
    out.resize(base[kParts], 1);
    out.key_ordered = kKeyOrder;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        std::uint64_t h = hot_from[p];
        const std::uint64_t h_end = hot_from[p + 1];
        const Record* cold = rows_.records.data() + rows_.starts[p];
        const Record* const cold_end = cold + parked_[p];
        for (std::uint64_t g = base[p]; g < base[p + 1]; ++g) {
          const std::uint64_t word = cold != cold_end ? cold->word : 0;
          if (h < h_end &&
              (cold == cold_end || (kKeyOrder && keys::order_word(hot.keys[h]) < word))) {
            out.keys[0][g] = hot.keys[h];
            out.values[g] = Agg::finalize(hot.entries[h].state);
            ++h;
          } else {
            out.keys[0][g] = keys::key_of_order_word(word);
            const auto value = cold->value;  // a copy: a packed field binds to no reference
            out.values[g] = std::bit_cast<Out>(value);
            ++cold;
          }
        }
      });
    });
    return out;
  }

 private:
  Rows& rows_;
  Vec<std::uint64_t> parked_;
};

/// One-word keys in first-seen order: each partition's groups by ascending first row, merged
/// into the call's order with the hot groups as one more partition's
/// (merge_by_first_row). A slot table folded whole notes its groups in row order already; a
/// sliced one, and a map, place theirs by the place of their first record (FirstRowPlaces).
template <agg::Aggregation Agg, class Row, class Keys>
class FirstRowSink {
  using Out = typename Agg::Out;

 public:
  using Rows = PartitionedRows<Keys, typename Agg::Value, Row>;
  using Record = typename Rows::Record;

  explicit FirstRowSink(Rows& rows) : rows_(rows), by_part_(kParts + 1) {}

  auto of(std::size_t p) {
    return [this, p](const auto& groups) { take(p, groups); };
  }

  template <class Map>
  void take(std::size_t p, const Map& map) {
    FirstRowPlaces<Record>& places = places_.local();
    places.start(rows_.part(p));
    for (const auto& [k, e] : map) {
      NATIVE_CHECK(e.first_row < rows_.part(p).size(), msg::kFaultGroupLengths);
      places.park(e.first_row, Agg::finalize(e.state));
    }
    hand_over_places(p, places);
  }
  void take(std::size_t p, const SlotGroups<Agg, Row>& groups) {
    if (groups.first_slice && groups.last_slice) {
      FirstRowGroups<Out, Row>& mine = by_part_[p];
      mine.values.resize(groups.note_slots.size());
      mine.rows.resize(groups.note_slots.size());
      std::size_t g = 0;
      groups.take_by_note([&](Row row, Out v) {
        mine.values[g] = v;
        mine.rows[g] = row;
        ++g;
      });
      return;
    }
    // Slice by slice: the groups wait at their places until the partition's last slice.
    FirstRowPlaces<Record>& places = places_.local();
    if (groups.first_slice) places.start(rows_.part(p));
    groups.take_by_note([&](Row place, Out v) { places.park(place, v); });
    if (groups.last_slice) hand_over_places(p, places);
  }

  Grouped<Out, Row> hand_over(const Keys& keys, const HotGroups<Agg, Row>& hot) {
    by_part_[kParts] = hot.by_first_row();
    return merge_by_first_row(keys, by_part_);
  }

 private:
  void hand_over_places(std::size_t p, const FirstRowPlaces<Record>& places) {
    FirstRowGroups<Out, Row>& mine = by_part_[p];
    mine.values.resize(places.size());
    mine.rows.resize(places.size());
    places.hand_over(mine.values.data(), mine.rows.data());
  }

  Rows& rows_;
  Vec<FirstRowGroups<Out, Row>> by_part_;
  tbb::enumerable_thread_specific<FirstRowPlaces<Record>> places_;
};

/// Tuples: each partition's groups as a result of its own, joined in partition order at the end.
template <agg::Aggregation Agg, class Row, class Keys>
class PartSink {
  using Part = Grouped<typename Agg::Out, Row>;

 public:
  PartSink(const Keys& keys) : words_(keys.words_per_key()), parts_(kParts) {}

  auto of(std::size_t p) {
    return [this, p](const auto& map) {
      parts_[p].resize(map.size(), words_);
      std::size_t g = 0;
      for (const auto& [k, e] : map) parts_[p].template put<Agg>(g++, k, e);
    };
  }

  Part hand_over() {
    Vec<std::uint64_t> base(kParts + 1, 0);
    for (std::size_t p = 0; p < kParts; ++p) base[p + 1] = base[p] + parts_[p].size();
    Part out;
    out.resize(base[kParts], words_);
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        Part& part = parts_[p];
        if (part.size() == 0) return;  // a partition without rows has no columns either
        for (std::size_t j = 0; j < words_; ++j) {
          std::copy(part.keys[j].begin(), part.keys[j].end(), out.keys[j].begin() + base[p]);
        }
        std::copy(part.values.begin(), part.values.end(), out.values.begin() + base[p]);
        if constexpr (kKeepsRows<Row>) {
          std::copy(part.first_rows.begin(), part.first_rows.end(),
                    out.first_rows.begin() + base[p]);
        }
        part = Part();
      });
    });
    return out;
  }

 private:
  std::size_t words_;
  Vec<Part> parts_;
};

// ------------------------------------------------------------------------------------------
// The pipeline

/// One partitioned group-by: the partitioner sets the table and key order; Row and keys the sink.
template <agg::Aggregation Agg, class Row, class Keys, class PartOf>
class PartitionedGroupBy {
  using V = typename Agg::Value;
  using Out = typename Agg::Out;
  using Rows = PartitionedRows<Keys, V, Row>;
  using Record = typename Rows::Record;
  // Maps over one-word keys fold the rows a few keys hold in the scatter (a look-up is one
  // compare) rather than write them and hash them again.
  static constexpr bool kHot = kOneWord<Keys> && !kBySlot<PartOf>;
  using Sink = std::conditional_t<
      !kOneWord<Keys>, PartSink<Agg, Row, Keys>,
      std::conditional_t<kKeepsRows<Row>, FirstRowSink<Agg, Row, Keys>,
                         std::conditional_t<kBySlot<PartOf>, SlotSink<Agg>,
                                            ParkedSink<Agg, Keys, kPartsInKeyOrder<PartOf>>>>>;

 public:
  PartitionedGroupBy(const Keys& keys, std::span<const V> values, PartOf part_of)
      : keys_(keys), values_(values), part_of_(part_of) {}

  /// The groups; nothing when a key fell outside a slot partition's domain.
  std::optional<Grouped<Out, Row>> run() {
    lay_out();
    Sink sink = make_sink();
    if (!fold(sink)) return std::nullopt;
    return hand_over(sink);
  }

 private:
  /// The records by partition, hot keys' rows folded instead. A row is hot or cold by the count
  /// pass's one look-up, whatever its key reads later.
  void lay_out() {
    const std::size_t n = values_.size();
    // Columns and hot look-up by value: the scatter's private copy keeps them in registers.
    const auto record_of = [keys = keys_, values = values_](std::size_t i) {
      if constexpr (kOneWord<Keys>) {
        return Record{static_cast<std::uint64_t>(keys(i)), values[i], row_as<Row>(i)};
      } else {
        return Record{i, values[i], {}};
      }
    };
    if constexpr (kHot) {
      hot_ = HotRows<Agg, Row>(HotKeys::sampled(keys_, n), n);
      if (!hot_.empty()) {
        auto laid = partition::scatter<true>(
            n,
            [keys = keys_, values = values_, hot = hot_.folder(), &part_of = part_of_](
                partition::ScatterBlock block, std::size_t i) {
              const std::int64_t k = keys(i);
              const std::size_t j = hot.find(k);
              if (j == HotKeys::kCold) return part_of(k);
              hot.fold(block, i, j, values[i]);
              return partition::kFolded;
            },
            record_of);
        rows_ = {std::move(laid.records), std::move(laid.starts)};
        return;
      }
    }
    auto laid = partition::scatter(n, part_of_row(), record_of);
    rows_ = {std::move(laid.records), std::move(laid.starts)};
  }

  /// A row's partition. Packed tuples read their words unchecked, and for a slot partition
  /// only their leading columns that reach its bits: a column wholly below them never moves a
  /// row. A row outside the ranges may land in any partition, but its record carries the
  /// checked word, which no partition's slots hold and the decode refuses.
  auto part_of_row() const {
    constexpr bool kChecked = std::is_same_v<Keys, keys::CheckedPackedKeys>;
    if constexpr (kChecked || std::is_same_v<Keys, keys::PackedKeys>) {
      const keys::PackedKeys& packed = [&]() -> const keys::PackedKeys& {
        if constexpr (kChecked) {
          return keys_.packed;
        } else {
          return keys_;
        }
      }();
      std::size_t m = packed.n_cols();
      if constexpr (kBySlot<PartOf>) m = packed.columns_reaching(part_of_.shift);
      return [&packed, parts = part_of_, m](partition::ScatterBlock, std::size_t i) {
        return parts(packed.leading(i, m));
      };
    } else {
      return [keys = keys_, part_of = part_of_](partition::ScatterBlock, std::size_t i) {
        return part_of(keys(i));
      };
    }
  }

  Sink make_sink() {
    if constexpr (std::is_same_v<Sink, SlotSink<Agg>>) {
      return Sink(part_of_, slices(), values_.size());
    } else if constexpr (kOneWord<Keys>) {
      return Sink(rows_);
    } else {
      return Sink(keys_);
    }
  }

  /// How a slot partition's table folds: whole, or slice by slice.
  SlotSlices slices() const {
    return SlotSlices::of(part_of_.slots_per_part(), DirectTable<Agg, NoRow>::kSlotBytes);
  }

  /// Folds every partition into its worker's table, giving each table's groups to the sink;
  /// false when a key fell outside the slots.
  bool fold(Sink& sink) {
    using Table = std::conditional_t<kBySlot<PartOf>, SlotTable<Agg, Row, Record>,
                                     MapTable<Agg, Row, Keys>>;
    tbb::enumerable_thread_specific<std::unique_ptr<Table>> tables([&] {
      if constexpr (kBySlot<PartOf>) {
        return std::make_unique<Table>(part_of_, slices());
      } else {
        return std::make_unique<Table>(keys_);
      }
    });
    std::atomic<bool> outside{false};
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        // Once a key fell outside, the call's groups are dropped: the rest need not fold.
        if (outside.load(std::memory_order_relaxed)) return;
        const std::span<const Record> part = rows_.part(p);
        if (!part.empty() && !tables.local()->fold(p, part, sink.of(p))) {
          outside.store(true, std::memory_order_relaxed);
        }
      });
    });
    return !outside.load();
  }

  /// The records go before the call's groups take their room, unless the groups park in them.
  Grouped<Out, Row> hand_over(Sink& sink) {
    if constexpr (!kOneWord<Keys> || std::is_same_v<Sink, SlotSink<Agg>>) {
      rows_ = Rows();
      return sink.hand_over();
    } else if constexpr (kKeepsRows<Row>) {
      auto hot = hot_.groups();
      rows_ = Rows();
      return sink.hand_over(keys_, hot);
    } else {
      return sink.hand_over(hot_.groups(), part_of_);
    }
  }

  const Keys& keys_;
  std::span<const V> values_;
  PartOf part_of_;
  HotRows<Agg, Row> hot_;
  Rows rows_;
};

/// Groups by hash (Route::kPartitions), key range (kKeyRanges; one-word keys without first
/// rows, else by hash) or dense slot (kSlotPartitions; one-word keys over a domain). Groups
/// come out in key order from key ranges and slots without first rows, in first-row order for
/// one-word keys with them, else in partition order. Nothing when a key fell outside the slots
/// (see group_direct).
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_partitioned(
    const Keys& keys, std::span<const typename Agg::Value> values, Route route) {
  if constexpr (kOneWord<Keys>) {
    if (route == Route::kSlotPartitions) {
      return PartitionedGroupBy<Agg, Row, Keys, SlotParts>(keys, values,
                                                           SlotParts::of(keys.domain()))
          .run();
    }
    if constexpr (!kKeepsRows<Row>) {
      if (route == Route::kKeyRanges) {
        const auto part_of =
            partition::RangeParts::of(values.size(), [&](std::size_t i) { return keys(i); });
        return PartitionedGroupBy<Agg, Row, Keys, partition::RangeParts>(keys, values, part_of)
            .run();
      }
    }
  }
  return PartitionedGroupBy<Agg, Row, Keys, partition::HashParts>(keys, values, {}).run();
}

}  // namespace native::groupby
