// The partitioned routes, for many groups, in three phases. Lay out: the scatter
// (partition/scatter.hpp) writes each row as a record into its partition, by hash, key range
// or dense slot, ascending rows within each, the rows of hot keys folded on the way (hot.hpp).
// Fold: one task a partition folds its records into its worker's table, a map or a slot
// table, a slot table slice by slice where it would not fit the cache. Hand over: the groups
// in key order side by side, per-partition results joined, or, for first-seen order, each
// partition's groups by first row merged (row_runs.hpp). Every group lives in one partition
// and sees its rows in ascending order, so results, ties and first rows equal those of the
// per-chunk route. Runs without the GIL.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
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
#include "groupby/grouped.hpp"
#include "groupby/hot.hpp"
#include "groupby/route.hpp"
#include "groupby/row_runs.hpp"
#include "groupby/slot_table.hpp"
#include "keys/encode.hpp"
#include "partition/hash.hpp"
#include "partition/ranges.hpp"
#include "partition/scatter.hpp"
#include "sort/records.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

using partition::kParts;

/// Partitions by the high bits of a key's dense slot: partition p holds slots
/// [p << shift, (p + 1) << shift), so partitions stand in key order. A key outside the domain
/// (a caller changing the keys during the call) lands in the last partition. The word a row
/// carries is read again when it is laid out and may differ by then, so each partition's fold
/// checks every word against its own slots.
struct SlotParts {
  std::uint64_t base;
  unsigned shift;
  static SlotParts of(const keys::Domain& domain) noexcept {
    unsigned shift = 0;
    while (((domain.n_slots - 1) >> shift) >= kParts) ++shift;
    return {static_cast<std::uint64_t>(domain.base), shift};
  }
  std::size_t slots_per_part() const noexcept { return std::size_t{1} << shift; }
  std::size_t operator()(std::int64_t k) const noexcept {
    return std::min<std::uint64_t>((static_cast<std::uint64_t>(k) - base) >> shift, kParts - 1);
  }
};

/// Bytes of a slot partition's table that its fold keeps hot at once: half the 512 KiB
/// second-level cache, the rest for the records streaming past. At 100 million distinct keys
/// a partition's table took 16 MiB and the fold went to memory on every row.
inline constexpr std::size_t kSlotSliceBytes = std::size_t{256} << 10;

/// The slices of a slot partition's table, by the next bits of the slot: slice j holds slots
/// [j << shift, (j + 1) << shift) of the partition; a slot past the partition's (a word a
/// caller changed during the call) lands in the last slice, whose fold finds it out.
struct SlotSlices {
  unsigned shift;
  std::size_t count;
  /// Slices of `slot_bytes` slots each no larger than `slice_bytes` (64 slots at least, one
  /// presence word; no more than kMaxSlices slices), or one slice when the whole table is no
  /// larger than two.
  static SlotSlices of(std::size_t part_slots, std::size_t slot_bytes,
                       std::size_t slice_bytes) noexcept {
    unsigned shift = 6;
    while ((std::size_t{2} << shift) * slot_bytes <= slice_bytes) ++shift;
    while (((part_slots - 1) >> shift) >= kMaxSlices) ++shift;
    // A table up to two slices still fits the cache with the records streaming past.
    if (part_slots <= (std::size_t{2} << shift)) return {shift, 1};
    return {shift, ((part_slots - 1) >> shift) + 1};
  }
  /// As many as the scatter's partitions: the split goes through the same write-combining
  /// buffers, and a record's slice is kept in one byte.
  static constexpr std::size_t kMaxSlices = kParts;
  std::size_t operator()(std::uint64_t slot) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(slot >> shift, count - 1));
  }
};

/// A worker's buffers for laying slot partitions out by slice, kept from one partition to the
/// next as the scatter keeps its own: each record's slice, the write-combining buffers and
/// the records laid out.
template <class Record>
struct SliceScratch {
  Vec<std::uint8_t> slice;
  Vec<Record> buffers;
  Vec<Record> laid_out;
};

/// Calls `fold(j, records)` for each slice j of one slot partition's records (`part`,
/// ascending rows), in slice order, each slice's records in row order, `slot_of(record)`
/// giving the record's slot in the partition; false as soon as a fold returns false. With more
/// than one slice the records are first laid out again in `scratch`, each as `lay(record, i)`
/// (i its place in `part`), through the scatter's write-combining buffers, so the fold's
/// random accesses stay within one cache-sized slice of the table at a time; with one, the
/// fold takes `part` itself. Each record's slice is asked once and kept, as in the scatter:
/// every place of the laid-out records is written exactly once whatever `slot_of` answers.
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

/// The record a row travels as through the scatter. A one-word key travels with its value
/// (and first row), so a fold reads its partition front to back. A tuple would take more room
/// than its columns, so a tuple row carries its row index instead and the fold reads the
/// words from the columns again. Packed to 4 bytes: a key, a value and a 32-bit first row
/// take 20 bytes, not 24: no more than separate key, value and row arrays would hold. Every
/// other such record leaves its 8-byte fields 4-byte aligned: they are read by copy, never
/// bound to a reference or pointer.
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

/// The rows of one call laid out by partition, each as one record.
template <class Keys, class V, class Row>
struct PartitionedRows {
  using Record = RowRecord<V, std::conditional_t<kOneWord<Keys>, Row, NoRow>>;
  Vec<Record> records;
  Vec<std::uint64_t> starts;

  std::uint64_t word(std::uint64_t i) const noexcept { return records[i].word; }
  V value(std::uint64_t i) const noexcept { return records[i].value; }
  typename Keys::Key key(const Keys& keys, std::uint64_t i) const {
    if constexpr (kOneWord<Keys>) {
      return static_cast<std::int64_t>(records[i].word);
    } else {
      return keys(records[i].word);
    }
  }
  Row row(std::uint64_t i) const noexcept {
    if constexpr (kOneWord<Keys> && kKeepsRows<Row>) {
      return records[i].row;
    } else {
      return row_as<Row>(records[i].word);
    }
  }
};

/// The maker of a row's record, holding the columns by value: the scatter's private copy of
/// the maker then keeps them in registers.
template <class V, class Row, class Keys>
auto record_maker(const Keys& keys, std::span<const V> values) {
  using Record = typename PartitionedRows<Keys, V, Row>::Record;
  return [keys, values](std::size_t i) {
    if constexpr (kOneWord<Keys>) {
      return Record{static_cast<std::uint64_t>(keys(i)), values[i], row_as<Row>(i)};
    } else {
      return Record{i, values[i], {}};
    }
  };
}

/// Lays the rows out by `part_of_row(row)`.
template <class V, class Row, class Keys, class PartOfRow>
PartitionedRows<Keys, V, Row> partition_rows(const Keys& keys, std::span<const V> values,
                                             PartOfRow part_of_row) {
  auto laid_out = partition::scatter_by_partition(values.size(), part_of_row,
                                                  record_maker<V, Row>(keys, values));
  return {std::move(laid_out.records), std::move(laid_out.starts)};
}

/// The rows of the keys a sample finds hot, to be folded before the scatter (hot.hpp):
/// one-word keys only, whose look-up is one compare.
template <agg::Aggregation Agg, class Row, class Keys>
HotRows<Agg, Row> hot_rows_of(const Keys& keys, std::size_t n_rows) {
  if constexpr (kOneWord<Keys>) {
    return HotRows<Agg, Row>(HotKeys::sampled(keys, n_rows), n_rows);
  } else {
    return {};
  }
}

/// Lays the rows out by `part_of(key)`, but for the rows of hot keys, which the count pass
/// folds into `hot` instead: they have no record. The hot or cold answer is the count pass's,
/// once a row, whatever the keys read later.
template <class V, class Row, class Keys, class PartOf, agg::Aggregation Agg>
PartitionedRows<Keys, V, Row> partition_cold_rows(const Keys& keys, std::span<const V> values,
                                                  const PartOf& part_of, HotRows<Agg, Row>& hot) {
  if constexpr (kOneWord<Keys>) {
    if (!hot.empty()) {
      // By value but for the partitions: the count pass's private copy then keeps the
      // columns and the hot tables in registers.
      auto laid_out = partition::scatter_unfolded(
          values.size(),
          [keys, values, hot = hot.folder(), &part_of](std::size_t block, std::size_t i) {
            const std::int64_t k = keys(i);
            const std::size_t j = hot.find(k);
            if (j == HotKeys::kCold) return part_of(k);
            hot.fold(block, i, j, values[i]);
            return partition::kFolded;
          },
          record_maker<V, Row>(keys, values));
      return {std::move(laid_out.records), std::move(laid_out.starts)};
    }
  }
  // By value, the partitions too: the count pass's private copy keeps them in registers.
  return partition_rows<V, Row>(keys, values,
                                [keys, part_of](std::size_t i) { return part_of(keys(i)); });
}

/// The slot partition of each row. Packed tuples read only their leading columns that reach
/// the partition bits: a column wholly below them never changes a row's partition.
template <class Keys>
auto slot_part_of_row(const Keys& keys, SlotParts parts) {
  if constexpr (std::is_same_v<Keys, keys::PackedKeys>) {
    const std::size_t m = keys.columns_reaching(parts.shift);
    return [&keys, parts, m](std::size_t i) { return parts(keys.leading(i, m)); };
  } else if constexpr (std::is_same_v<Keys, keys::CheckedPackedKeys>) {
    // A packing on guessed ranges: a row outside them may land in any partition, but its
    // record carries the checked word, which no partition's slots hold.
    return slot_part_of_row(keys.packed, parts);
  } else {
    return [&keys, parts](std::size_t i) { return parts(keys(i)); };
  }
}

/// Rows a tuple fold looks ahead: their words sit at random places in the columns.
inline constexpr std::size_t kPrefetchRows = 16;

/// The groups of every partition, in partition order; each part is freed once copied.
template <class Out, class Row>
Grouped<Out, Row> join_parts(Vec<Grouped<Out, Row>>& parts, std::size_t words) {
  Vec<std::uint64_t> base(parts.size() + 1, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) base[p + 1] = base[p] + parts[p].size();
  Grouped<Out, Row> out;
  out.resize(base[parts.size()], words);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t p) {
      const Grouped<Out, Row>& part = parts[p];
      if (part.size() == 0) return;  // a partition without rows has no columns either
      for (std::size_t j = 0; j < words; ++j) {
        std::copy(part.keys[j].begin(), part.keys[j].end(), out.keys[j].begin() + base[p]);
      }
      std::copy(part.values.begin(), part.values.end(), out.values.begin() + base[p]);
      if constexpr (kKeepsRows<Row>) {
        std::copy(part.first_rows.begin(), part.first_rows.end(), out.first_rows.begin() + base[p]);
      }
      parts[p] = Grouped<Out, Row>();
    });
  });
  return out;
}

/// One fold map a worker, each with a fresh seed of its own, for the partitions the worker
/// takes; each task leaves its worker's map empty (empty_fold_map).
template <class Map>
using FoldMaps = tbb::enumerable_thread_specific<Map>;

/// Bytes of room up to which an emptied fold map keeps it for the worker's next partition:
/// regrowing through rehashes costs in proportion to the groups, while larger maps kept by
/// every worker to the end of the folds would lift the peak.
inline constexpr std::size_t kKeptFoldMapBytes = std::size_t{256} << 10;

/// Empties a worker's fold map, keeping its room if no larger than kKeptFoldMapBytes.
template <class Map>
void empty_fold_map(Map& map) {
  if (map.bucket_count() * sizeof(typename Map::value_type) > kKeptFoldMapBytes) {
    map = Map();
  } else {
    map.clear();
  }
}

/// Rows of a partition whose new keys tell whether its map should take its full room at once.
inline constexpr std::size_t kMapProbeRows = 1024;

/// Folds a partition's laid-out rows [start, end) into `map`, a new group starting with the
/// first row `first_of(i)`. Where nine rows in ten of the first bring new one-word keys, most
/// rows are groups of their own: the map takes its room at once instead of growing through
/// rehashes. Tuple maps grow as they go, since a map reserved for every row holds a tuple's
/// room for rows that repeat keys and lifts the peak, and fetch the words of rows ahead.
template <class Map, class Rows, class Keys, class FirstOf>
void fold_partition(Map& map, const Rows& rows, const Keys& keys, std::uint64_t start,
                    std::uint64_t end, FirstOf first_of) {
  const auto fold = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) {
      if constexpr (!kOneWord<Keys>) {
        if (i + kPrefetchRows < end) keys.prefetch(rows.word(i + kPrefetchRows));
      }
      auto [it, inserted] = map.try_emplace(rows.key(keys, i));
      if (inserted) {
        it->second.start(rows.value(i), first_of(i));
      } else {
        it->second.add(rows.value(i));
      }
    }
  };
  if constexpr (kOneWord<Keys>) {
    const std::uint64_t probe_end = std::min(end, start + kMapProbeRows);
    fold(start, probe_end);
    if (map.size() * 10 > (probe_end - start) * 9) map.reserve(end - start);
    fold(probe_end, end);
  } else {
    fold(start, end);
  }
}

/// Hash partitions over one-word keys in first-seen order. While a partition folds, a group's
/// entry holds the place of its first row among the partition's rows (rows reach the fold in
/// ascending order, so places ascend with rows); then one walk of its map parks the groups at
/// their places (FirstRowPlaces), and each partition hands over its groups by first row with
/// no sort. The runs merge into the call's order; the hot keys' groups come as one more run.
template <agg::Aggregation Agg, class Row, class Keys>
Grouped<typename Agg::Out, Row> hash_partitions_by_first_row(
    const Keys& keys, std::span<const typename Agg::Value> values) {
  static_assert(kOneWord<Keys> && kKeepsRows<Row>);
  using Out = typename Agg::Out;
  using Map = EntryMap<Agg, Row, typename Keys::Key>;
  Vec<FirstRowGroups<Out, Row>> runs(kParts + 1);
  {
    HotRows<Agg, Row> hot = hot_rows_of<Agg, Row>(keys, values.size());
    auto rows =
        partition_cold_rows<typename Agg::Value, Row>(keys, values, partition::HashParts{}, hot);
    using Record = typename decltype(rows)::Record;
    FoldMaps<Map> maps;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        const std::uint64_t start = rows.starts[p], end = rows.starts[p + 1];
        if (start == end) return;
        Map& map = maps.local();
        fold_partition(map, rows, keys, start, end,
                       [start](std::uint64_t i) { return static_cast<Row>(i - start); });
        FirstRowPlaces<Record> places;
        places.start(std::span(rows.records.data() + start, end - start));
        for (const auto& [k, e] : map) {
          NATIVE_CHECK(e.first_row < end - start, msg::kFaultGroupLengths);
          places.park(e.first_row, Agg::finalize(e.state));
        }
        FirstRowGroups<Out, Row>& run = runs[p];
        run.values.resize(map.size());
        run.rows.resize(map.size());
        empty_fold_map(map);
        const std::size_t g = places.hand_over(run.values.data(), run.rows.data());
        NATIVE_CHECK(g == run.size(), msg::kFaultGroupLengths);
      });
    });
    runs[kParts] = hot.groups().by_first_row();
  }
  return merge_by_first_row(keys, runs);
}

/// Groups by hash partitions; groups come out in partition order, then map order, the hot
/// keys' groups last, or, for one-word keys with first rows, in first-row order
/// (hash_partitions_by_first_row). Each task leaves its partition's groups exactly sized: all
/// partitions' maps kept together would hold about twice the room of their groups.
///
/// A worker folds the partitions it takes into one map of its own (FoldMaps), emptied in
/// between: grown once, a small map keeps its room, where a map made for each partition grew
/// through rehashes every time.
template <agg::Aggregation Agg, class Row, class Keys>
Grouped<typename Agg::Out, Row> group_by_partitions(
    const Keys& keys, std::span<const typename Agg::Value> values) {
  if constexpr (kOneWord<Keys> && kKeepsRows<Row>) {
    return hash_partitions_by_first_row<Agg, Row>(keys, values);
  } else {
    using Map = EntryMap<Agg, Row, typename Keys::Key>;
    using Part = Grouped<typename Agg::Out, Row>;
    const std::size_t words = keys.words_per_key();
    Vec<Part> parts(kParts + 1);
    {
      HotRows<Agg, Row> hot = hot_rows_of<Agg, Row>(keys, values.size());
      const auto rows = partition_cold_rows<typename Agg::Value, Row>(
          keys, values, partition::HashParts{}, hot);
      FoldMaps<Map> maps;
      pool::run_in_pool([&] {
        tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
          Map& map = maps.local();
          const std::uint64_t start = rows.starts[p], end = rows.starts[p + 1];
          fold_partition(map, rows, keys, start, end,
                         [&rows](std::uint64_t i) { return rows.row(i); });
          parts[p].resize(map.size(), words);
          std::size_t g = 0;
          for (const auto& [k, e] : map) parts[p].template put<Agg>(g++, k, e);
          empty_fold_map(map);
        });
      });
      if constexpr (kOneWord<Keys>) parts[kParts] = hot.groups().grouped();
    }
    return join_parts(parts, words);
  }
}

/// The groups in key order, from partitions that stand in key order and have each parked
/// their `parked[p]` groups, ascending by key, at the front of their own stretch of the
/// laid-out rows, which the fold no longer reads: a word that `key_of` turns back into the
/// key, and the finalized value in the value's bits (both are 8 bytes). One copy sets them
/// side by side, merging in the hot groups (by key; partition p's are [hot_from[p],
/// hot_from[p + 1])). At most the rows and the groups are held together.
template <agg::Aggregation Agg, class Rows, class KeyOf>
Grouped<typename Agg::Out, NoRow> hand_over_parked(const Rows& rows,
                                                   std::span<const std::uint64_t> parked,
                                                   const HotGroups<Agg, NoRow>& hot,
                                                   std::span<const std::uint64_t> hot_from,
                                                   KeyOf key_of) {
  using Out = typename Agg::Out;
  using Record = typename Rows::Record;
  Vec<std::uint64_t> base(kParts + 1, 0);
  for (std::size_t p = 0; p < kParts; ++p) {
    base[p + 1] = base[p] + parked[p] + (hot_from[p + 1] - hot_from[p]);
  }
  Grouped<Out, NoRow> out;
  out.resize(base[kParts], 1);
  out.key_ordered = true;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
      std::uint64_t h = hot_from[p];
      const std::uint64_t h_end = hot_from[p + 1];
      const Record* cold = rows.records.data() + rows.starts[p];
      const Record* const cold_end = cold + parked[p];
      for (std::uint64_t g = base[p]; g < base[p + 1]; ++g) {
        if (h < h_end && (cold == cold_end || hot.keys[h] < key_of(cold->word))) {
          out.keys[0][g] = hot.keys[h];
          out.values[g] = Agg::finalize(hot.entries[h].state);
          ++h;
        } else {
          out.keys[0][g] = key_of(cold->word);
          const auto value = cold->value;  // a copy: a packed field binds to no reference
          out.values[g] = std::bit_cast<Out>(value);
          ++cold;
        }
      }
    });
  });
  return out;
}

/// Groups one-word keys by partitions of their range, for key order: each task folds its
/// partition into its worker's map and parks the map's groups, sorted, for hand_over_parked,
/// with no sort of all groups and no copy of them in between.
template <agg::Aggregation Agg, class Keys>
Grouped<typename Agg::Out, NoRow> group_by_key_ranges(
    const Keys& keys, std::span<const typename Agg::Value> values) {
  static_assert(kOneWord<Keys>);
  using V = typename Agg::Value;
  using Out = typename Agg::Out;
  static_assert(sizeof(Out) == sizeof(V), "a finalized value parks in a value's place");
  using Map = EntryMap<Agg, NoRow, std::int64_t>;
  const partition::RangeParts part_of =
      partition::RangeParts::of(values.size(), [&](std::size_t i) { return keys(i); });
  HotRows<Agg, NoRow> hot = hot_rows_of<Agg, NoRow>(keys, values.size());
  auto rows = partition_cold_rows<V, NoRow>(keys, values, part_of, hot);
  Vec<std::uint64_t> n_parked(kParts, 0);
  {
    FoldMaps<Map> maps;  // gone before the groups take their room
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        const std::uint64_t start = rows.starts[p], end = rows.starts[p + 1];
        std::size_t n_groups = 0;
        {
          Map& map = maps.local();
          fold_partition(map, rows, keys, start, end, [](std::uint64_t) { return NoRow{}; });
          // Keys with the sign bit flipped: unsigned order is signed order.
          n_groups = map.size();
          sort::sort_distinct_into(
              [&](auto&& f) {
                for (const auto& [k, e] : map) {
                  f(static_cast<std::uint64_t>(k) ^ keys::kSignBit,
                    std::bit_cast<V>(Agg::finalize(e.state)));
                }
              },
              std::span(rows.records.data() + start, n_groups));
          empty_fold_map(map);
        }
        n_parked[p] = n_groups;
      });
    });
  }
  // The hot groups by key, so by range: range p's are [hot_from[p], hot_from[p + 1]).
  auto hot_groups = hot.groups();
  hot_groups.sort_by_key();
  Vec<std::uint64_t> hot_from(kParts + 1, 0);
  for (const std::int64_t k : hot_groups.keys) ++hot_from[part_of(k) + 1];
  for (std::size_t p = 0; p < kParts; ++p) hot_from[p + 1] += hot_from[p];
  return hand_over_parked<Agg>(rows, n_parked, hot_groups, hot_from, [](std::uint64_t word) {
    return static_cast<std::int64_t>(word ^ keys::kSignBit);
  });
}

/// The first word of slot partition `p` and how many slots from it on its fold may take:
/// its own, and none past the domain (a partition past it holds only rewritten keys).
inline std::pair<std::uint64_t, std::uint64_t> slot_part_words(const keys::Domain& domain,
                                                               SlotParts parts, std::size_t p,
                                                               std::uint64_t lo,
                                                               std::uint64_t n_slots) {
  const std::uint64_t first_slot = (std::uint64_t{p} << parts.shift) + lo;
  const std::uint64_t limit =
      first_slot < domain.n_slots ? std::min(n_slots, domain.n_slots - first_slot) : 0;
  return {parts.base + first_slot, limit};
}

/// Folds slot partition `part` (ascending rows) whole into `table`, empty, each record into
/// slot `r.word - first_word`, and writes its groups by first row to `values` and `rows`
/// (room for one more than the groups); their count, or nothing at a slot not below `limit`.
template <agg::Aggregation Agg, class Record, class Row>
std::optional<std::size_t> fold_by_first_row(std::span<const Record> part,
                                             std::uint64_t first_word, std::uint64_t limit,
                                             const SlotTable<Agg>& table,
                                             typename Agg::Out* values, Row* rows) {
  using Out = typename Agg::Out;
  static_assert(sizeof(Out) == sizeof(std::uint64_t), "a note's slot waits in a value's place");
  // Note j is group j: its first row, and its slot in its value's place until the fold ends.
  // The place past the last note is written either way and kept only for a fresh slot, which
  // costs less than a branch that half the rows mispredict.
  std::size_t n = 0;
  for (const Record& r : part) {
    const std::uint64_t s = r.word - first_word;
    if (s >= limit) [[unlikely]] return std::nullopt;
    rows[n] = r.row;
    values[n] = std::bit_cast<Out>(s);
    n += !table.has(s);
    table.take(s, r.value);
  }
  for (std::size_t j = 0; j < n; ++j) {
    values[j] = Agg::finalize(table.states[std::bit_cast<std::uint64_t>(values[j])].state);
  }
  return n;
}

/// A worker's scratch for folding partitions slice by slice in first-seen order, kept from
/// one partition to the next (see SliceScratch): the slices' buffers, the places of the
/// groups, and the notes of one slice.
template <class Record>
struct FirstSeenScratch {
  SliceScratch<Record> slices;
  FirstRowPlaces<Record> places;
  Vec<std::uint64_t> note_slots, note_places;
};

/// fold_by_first_row for a partition whose table would not fit the cache: the records are
/// laid out by slice (fold_by_slices), each carrying its place in `part` in its row's stead;
/// each slice folds into `table` (one slice's slots, empty), noting the slots it starts with
/// their places, then parks those groups at their places in `part` (FirstRowPlaces; the fold
/// reads the laid-out copies) and leaves the table empty. One walk of the places, in row
/// order, then writes the groups. `words_of(j)` gives slice j's first word and limit.
template <agg::Aggregation Agg, class Record, class SlotOf, class WordsOf, class Row>
std::optional<std::size_t> fold_slices_by_first_row(std::span<Record> part, SlotSlices slices,
                                                    SlotOf slot_of, WordsOf words_of,
                                                    const SlotTable<Agg>& table,
                                                    FirstSeenScratch<Record>& f,
                                                    typename Agg::Out* values, Row* rows) {
  f.places.start(part);
  // Cleared first, so that growing copies nothing.
  f.note_slots.clear();
  f.note_slots.resize(table.n_slots + 1);
  f.note_places.clear();
  f.note_places.resize(table.n_slots + 1);
  const auto lay = [](Record r, std::size_t i) {
    r.row = static_cast<Row>(i);
    return r;
  };
  const bool inside = fold_by_slices(
      std::span<const Record>(part), slices, slot_of, lay, f.slices,
      [&](std::size_t j, std::span<const Record> slice) {
        const auto [first_word, limit] = words_of(j);
        std::uint64_t* const note_slot = f.note_slots.data();
        std::uint64_t* const note_place = f.note_places.data();
        std::size_t n = 0;
        for (const Record& r : slice) {
          const std::uint64_t s = r.word - first_word;
          if (s >= limit) [[unlikely]] return false;
          note_slot[n] = s;
          note_place[n] = r.row;
          n += !table.has(s);
          table.take(s, r.value);
        }
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint64_t s = note_slot[k];
          f.places.park(note_place[k], Agg::finalize(table.states[s].state));
          table.reset_state(s);
        }
        table.clear_present();
        return true;
      });
  if (!inside) return std::nullopt;
  return f.places.hand_over(values, rows);
}

/// Slices up to which a first-seen partition folds its table whole: placing first rows
/// across slices costs a pass more, which a table within about a worker's share of the
/// last-level cache does not repay, while a table far past it does.
inline constexpr std::size_t kFirstRowWholeSlices = 8;

/// Slot partitions in first-seen order: each partition folds into its worker's table,
/// noting the slots it starts in the order they come (rows reach the fold in ascending
/// order), and hands its groups over by first row for the merge; a partition whose table
/// takes more than kFirstRowWholeSlices slices of at most `slice_bytes` folds slice by slice
/// (fold_slices_by_first_row). Nothing when a key fell outside the domain.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> slot_partitions_by_first_row(
    const Keys& keys, std::span<const typename Agg::Value> values, SlotParts parts,
    std::size_t slice_bytes) {
  using Out = typename Agg::Out;
  const keys::Domain& domain = keys.domain();
  const std::size_t part_slots = parts.slots_per_part();
  SlotSlices slices = SlotSlices::of(part_slots, DirectTable<Agg, NoRow>::kSlotBytes, slice_bytes);
  if (slices.count <= kFirstRowWholeSlices) slices = {slices.shift, 1};
  const std::size_t table_slots = slices.count > 1 ? std::size_t{1} << slices.shift : part_slots;
  Vec<FirstRowGroups<Out, Row>> runs(kParts);
  std::atomic<bool> outside{false};
  {
    auto rows =
        partition_rows<typename Agg::Value, Row>(keys, values, slot_part_of_row(keys, parts));
    using Record = typename decltype(rows)::Record;
    tbb::enumerable_thread_specific<SlotRoom<Agg>> rooms(
        [table_slots] { return SlotRoom<Agg>(1, table_slots); });
    tbb::enumerable_thread_specific<FirstSeenScratch<Record>> places;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        const std::uint64_t start = rows.starts[p], end = rows.starts[p + 1];
        if (start == end) return;
        const std::span<Record> part(rows.records.data() + start, end - start);
        // Room for one group a row up to the partition's slots, and one more; only what the
        // groups take of it is ever written.
        FirstRowGroups<Out, Row>& run = runs[p];
        const std::size_t room = std::min<std::uint64_t>(part.size(), part_slots) + 1;
        run.values.resize(room);
        run.rows.resize(room);
        const SlotTable<Agg> table = rooms.local().empty_table(0);
        const auto words_of = [&](std::size_t j) {
          return slot_part_words(domain, parts, p, std::uint64_t{j} << slices.shift, table_slots);
        };
        std::optional<std::size_t> n;
        if (slices.count > 1) {
          const std::uint64_t first_slot = std::uint64_t{p} << parts.shift;
          const auto slot_of = [&](const Record& r) { return r.word - parts.base - first_slot; };
          n = fold_slices_by_first_row<Agg>(part, slices, slot_of, words_of, table,
                                            places.local(), run.values.data(), run.rows.data());
        } else {
          const auto [first_word, limit] = words_of(0);
          n = fold_by_first_row<Agg>(std::span<const Record>(part), first_word, limit, table,
                                     run.values.data(), run.rows.data());
        }
        if (!n) {
          outside.store(true, std::memory_order_relaxed);
          return;
        }
        run.values.resize(*n);
        run.rows.resize(*n);
      });
    });
  }
  if (outside.load()) return std::nullopt;
  return merge_by_first_row(keys, runs);
}

/// Groups a dense domain too wide for per-run tables: rows are scattered by the high bits of
/// their slot, then each partition folds into a small table of its own slots. Groups come
/// out partition by partition, each partition's in key order, or, when Row keeps rows, in
/// first-row order (slot_partitions_by_first_row, which slices its tables on a rule of its
/// own). Nothing when a key fell outside the domain (see group_direct).
///
/// A range whose one table fits the hash routes' memory keeps every partition's table, in
/// one room, to the end and writes the groups once: a kept table is written whole anyway,
/// so its partition folds whole. A wider one folds each partition into its worker's table
/// and parks the partition's groups for hand_over_parked, so that no more than the tables in
/// flight are held. Such a partition whose table would not fit the cache is folded slice by
/// slice (fold_by_slices), each slice at most `slice_bytes` (a parameter for tests), into one
/// table of a slice that never leaves the cache, each slice's groups parked before the next.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_by_slot_partitions(
    const Keys& keys, std::span<const typename Agg::Value> values,
    std::size_t slice_bytes = kSlotSliceBytes) {
  const keys::Domain& domain = keys.domain();
  const SlotParts parts = SlotParts::of(domain);
  if constexpr (kKeepsRows<Row>) {
    return slot_partitions_by_first_row<Agg, Row>(keys, values, parts, slice_bytes);
  } else {
    using Out = typename Agg::Out;
    using V = typename Agg::Value;
    static_assert(sizeof(Out) == sizeof(V), "a finalized value parks in a value's place");
    const std::size_t part_slots = parts.slots_per_part();
    const bool keep_tables = dense_tables_fit<Agg, NoRow>(values.size(), domain, 1);
    const SlotSlices slices =
        keep_tables ? SlotSlices{0, 1}
                    : SlotSlices::of(part_slots, DirectTable<Agg, NoRow>::kSlotBytes, slice_bytes);
    const std::size_t table_slots =
        slices.count > 1 ? std::size_t{1} << slices.shift : part_slots;
    auto rows = partition_rows<V, NoRow>(keys, values, slot_part_of_row(keys, parts));
    using Record = typename decltype(rows)::Record;
    // Kept tables for the partitions that hold rows, table_of[p] being partition p's; taken once
    // the rows are laid out, so that the scatter's freed scratch makes way for them.
    Vec<std::size_t> table_of(kParts, 0);
    std::size_t n_kept = 0;
    for (std::size_t p = 0; p < kParts; ++p) {
      if (rows.starts[p] != rows.starts[p + 1]) table_of[p] = n_kept++;
    }
    std::optional<SlotRoom<Agg>> kept;
    if (keep_tables) kept.emplace(n_kept, part_slots);
    tbb::enumerable_thread_specific<SlotRoom<Agg>> rooms(
        [table_slots] { return SlotRoom<Agg>(1, table_slots); });
    Vec<std::uint64_t> n_groups(kParts, 0);
    // The key of slot s of partition p.
    const auto key_of = [&](std::size_t p, std::uint64_t s) {
      return static_cast<std::int64_t>(parts.base + (std::uint64_t{p} << parts.shift) + s);
    };
    std::atomic<bool> outside{false};
    {
      tbb::enumerable_thread_specific<SliceScratch<Record>> scratch;
      pool::run_in_pool([&] {
        tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
          if (rows.starts[p] == rows.starts[p + 1]) return;
          const SlotTable<Agg> table =
              keep_tables ? kept->empty_table(table_of[p]) : rooms.local().empty_table(0);
          const std::uint64_t first_slot = std::uint64_t{p} << parts.shift;
          const auto slot_of = [&](const Record& r) { return r.word - parts.base - first_slot; };
          const std::span<const Record> recs(rows.records.data() + rows.starts[p],
                                             rows.starts[p + 1] - rows.starts[p]);
          Record* const front = rows.records.data() + rows.starts[p];
          std::uint64_t n = 0;
          // Parks the table's groups, its slot 0 being the partition's slot `lo`, after those
          // parked before; the table is left empty.
          const auto park = [&](std::uint64_t lo) {
            table.for_each([&](std::uint64_t s) {
              front[n].word = static_cast<std::uint64_t>(key_of(p, lo + s));
              front[n].value = std::bit_cast<V>(Agg::finalize(table.states[s].state));
              ++n;
              table.reset_state(s);
            });
            table.clear_present();
          };
          const auto as_is = [](const Record& r, std::size_t) { return r; };
          const bool inside = fold_by_slices(
              recs, slices, slot_of, as_is, scratch.local(),
              [&](std::size_t j, std::span<const Record> slice) {
                const std::uint64_t lo = std::uint64_t{j} << slices.shift;
                const auto [first_word, limit] = slot_part_words(domain, parts, p, lo, table_slots);
                if (!table.fold(slice, first_word, limit)) return false;
                if (!keep_tables) park(lo);
                return true;
              });
          if (!inside) {
            outside.store(true, std::memory_order_relaxed);
            return;
          }
          n_groups[p] = keep_tables ? table.count() : n;
        });
      });
    }
    if (outside.load()) return std::nullopt;
    if (!keep_tables) {
      const Vec<std::uint64_t> no_hot_from(kParts + 1, 0);
      return hand_over_parked<Agg>(rows, n_groups, HotGroups<Agg, NoRow>{}, no_hot_from,
                                   [](std::uint64_t word) { return static_cast<std::int64_t>(word); });
    }
    // Kept tables hold the groups: the rows go before the groups take their room.
    rows.records = Vec<Record>();
    Vec<std::uint64_t> base(kParts + 1, 0);
    for (std::size_t p = 0; p < kParts; ++p) base[p + 1] = base[p] + n_groups[p];
    Grouped<Out, NoRow> out;
    out.resize(base[kParts], 1);
    out.key_ordered = true;
    std::int64_t* const out_keys = out.keys[0].data();
    Out* const out_values = out.values.data();
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        std::uint64_t g = base[p];
        if (g == base[p + 1]) return;
        const SlotTable<Agg> table = kept->table(table_of[p]);
        table.for_each([&](std::uint64_t s) {
          out_keys[g] = key_of(p, s);
          out_values[g] = Agg::finalize(table.states[s].state);
          ++g;
        });
      });
    });
    return out;
  }
}

}  // namespace native::groupby
