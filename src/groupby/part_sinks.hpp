// The sinks of the partitioned routes (partitioned.hpp): a sink takes the groups of every
// partition's table, as PartGroups views (part_tables.hpp), and hands the call's groups over
// in the call's order. group_partitioned picks one by keys and order:
//   SlotSink      slot tables without first rows: key order;
//   ParkedSink    maps over one-word keys without first rows: key or partition order;
//   FirstRowSink  one-word keys with first rows: first-row order;
//   PartOrderSink tuples: partition order.
// take runs on the partition's task, for its partition only; hand_over once, on the caller's.
// Runs without the GIL.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/first_row_merge.hpp"
#include "groupby/grouped.hpp"
#include "groupby/hot.hpp"
#include "groupby/part_tables.hpp"
#include "partition/scatter.hpp"
#include "pool/pool.hpp"
#include "sort/records.hpp"

namespace native::groupby {

/// A sink of the groups of Groups views over records Record:
/// - take(p, part, groups): the groups of partition p, whose records `part` the sink may
///   overwrite from the front, as the fold no longer reads what it has taken;
/// - hand_over(keys, part_of, hot, records): the call's groups, the hot ones (hot.hpp) among
///   them, once every partition has folded;
/// - kNeedsRecords: whether hand_over reads the records; else they go before it, so the
///   call's groups do not take their room beside them.
template <class S, class Groups, class Agg, class Row, class Keys, class PartOf, class Record>
concept PartSink = PartGroups<Groups> &&
    requires(S& sink, std::size_t p, std::span<Record> part, const Groups& groups,
             const Keys& keys, const PartOf& part_of, HotGroups<Agg, Row> hot,
             partition::Partitioned<Record>& records) {
  { std::bool_constant<S::kNeedsRecords>{} };
  sink.take(p, part, groups);
  { sink.hand_over(keys, part_of, std::move(hot), records) }
      -> std::same_as<Grouped<typename Agg::Out, Row>>;
};

/// Slot partitions without first rows: each slice taken leaves its groups' presence bits and,
/// after the values taken so far, their values in slot order; once the records are gone the
/// bits give the keys, in key order. At most the rows, a bit a slot and 8 bytes a group are
/// held at once, where groups parked in the records would take 16 and keep the rows to the end.
template <agg::Aggregation Agg>
class SlotSink {
  using Out = typename Agg::Out;

 public:
  static constexpr bool kNeedsRecords = false;

  /// Room for as many groups as there can be: only pages where values are taken are touched.
  SlotSink(partition::SlotParts parts, SlotSlices slices, std::size_t n_rows)
      : base_(parts.base), shift_(slices.shift), words_((slices.slots() + 63) / 64),
        bits_(kParts * slices.count * words_, 0),
        values_(std::min<std::uint64_t>(n_rows, parts.n_slots)),
        at_(kParts * slices.count), n_groups_(kParts * slices.count, 0) {}

  /// Every table's slices hold as many slots, so slice i is the domain's slots from i << shift_
  /// and its bits are bits_[i * words_ ...].
  template <PartGroups G>
  void take(std::size_t, auto, const G& groups) {
    static_assert(G::kKeyOrdered, "values are kept in slot order");
    const std::uint64_t n = groups.size();
    if (n == 0) return;
    const std::uint64_t at = taken_.fetch_add(n, std::memory_order_relaxed);
    NATIVE_CHECK(at + n <= values_.size(), msg::kFaultGroupLengths);
    Out* value = values_.data() + at;
    std::uint64_t i = 0;
    groups.take([&](std::int64_t k, Out v, auto) {
      const std::uint64_t slot = static_cast<std::uint64_t>(k) - base_;
      i = slot >> shift_;
      const std::uint64_t s = slot - (i << shift_);
      NATIVE_CHECK(i < n_groups_.size(), msg::kFaultGroupLengths);
      bits_[i * words_ + s / 64] |= std::uint64_t{1} << (s % 64);
      *value++ = v;
    });
    NATIVE_CHECK(value == values_.data() + at + n, msg::kFaultGroupLengths);
    at_[i] = at;
    n_groups_[i] = n;
  }

  /// The call's groups, in key order. Slot partitions take no hot rows.
  Grouped<Out, NoRow> hand_over(const auto&, const auto&, const HotGroups<Agg, NoRow>& hot,
                                auto&) {
    NATIVE_CHECK(hot.size() == 0, msg::kFaultGroupLengths);
    const std::size_t n_slices = n_groups_.size();
    Vec<std::uint64_t> from(n_slices + 1, 0);
    for (std::size_t i = 0; i < n_slices; ++i) from[i + 1] = from[i] + n_groups_[i];
    Grouped<Out, NoRow> out;
    out.resize(from[n_slices], 1);
    out.key_ordered = true;
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, n_slices, [&](std::size_t i) {
        // A slice without groups has no values taken.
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

/// One-word keys without first rows, in maps: each partition parks its groups at the front of
/// its own records, which the fold no longer reads, as order word (sign bit flipped) and
/// finalized value bits; one copy then sets them side by side with the hot groups. Partitions
/// in key order park theirs sorted and merge the hot groups in by key, so no sort of all the
/// groups is needed. At most the rows and the groups are held together.
template <agg::Aggregation Agg, class Keys, bool kKeyOrder>
class ParkedSink {
  using Out = typename Agg::Out;
  using V = typename Agg::Value;
  using Record = PartRecord<Keys, V, NoRow>;
  static_assert(sizeof(Out) == sizeof(V), "a finalized value parks in a value's place");
  static_assert(sizeof(Out) == sizeof(std::uint64_t));

 public:
  static constexpr bool kNeedsRecords = true;

  ParkedSink() : parked_(kParts, 0) {}

  template <PartGroups G>
  void take(std::size_t p, std::span<Record> part, const G& groups) {
    Record* const front = part.data() + parked_[p];
    if constexpr (kKeyOrder) {
      // Flattened: the sort walks the groups three times; an iterator step not inlined costs
      // 5-8%.
      sort::sort_distinct_into(
          [&](auto&& f) __attribute__((flatten)) {
            groups.visit([&](std::int64_t k, Out v, auto) {
              f(keys::order_word(k), std::bit_cast<V>(v));
            });
          },
          std::span(front, groups.size()));
    } else {
      std::size_t n = 0;
      groups.take([&](std::int64_t k, Out v, auto) {
        front[n++] = Record{keys::order_word(k), std::bit_cast<V>(v), {}};
      });
    }
    parked_[p] += groups.size();
  }

  /// The call's groups, `hot` among them.
  Grouped<Out, NoRow> hand_over(const Keys&, const auto& part_of, HotGroups<Agg, NoRow> hot,
                                partition::Partitioned<Record>& records) {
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
        const Record* cold = records.part(p).data();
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
  Vec<std::uint64_t> parked_;
};

/// One-word keys in first-seen order: each partition's groups by ascending first row, merged
/// into the call's order with the hot groups as one more partition's (merge_by_first_row).
/// Groups whose rows ascend over the partition already (a slot table folded whole) are kept
/// as they come; others wait at the place of their first record (FirstRowPlaces) until the
/// partition's last view.
template <agg::Aggregation Agg, class Row, class Keys>
class FirstRowSink {
  using Out = typename Agg::Out;
  using Record = PartRecord<Keys, typename Agg::Value, Row>;

 public:
  static constexpr bool kNeedsRecords = false;

  FirstRowSink() : by_part_(kParts + 1) {}

  template <PartGroups G>
  void take(std::size_t p, std::span<Record> part, const G& groups) {
    if (groups.rows_ascending()) {
      FirstRowGroups<Out, Row>& mine = by_part_[p];
      mine.values.resize(groups.size());
      mine.rows.resize(groups.size());
      std::size_t g = 0;
      groups.take_by_row([&](Row row, Out v) {
        mine.values[g] = v;
        mine.rows[g] = row;
        ++g;
      });
      return;
    }
    FirstRowPlaces<Record>& places = places_.local();
    if (groups.starts_part()) places.start(part);
    groups.take_by_row([&](Row place, Out v) {
      NATIVE_CHECK(place < part.size(), msg::kFaultGroupLengths);
      places.park(place, v);
    });
    if (groups.ends_part()) keep_places(p, places);
  }

  Grouped<Out, Row> hand_over(const Keys& keys, const auto&, const HotGroups<Agg, Row>& hot,
                              auto&) {
    by_part_[kParts] = hot.by_first_row();
    return merge_by_first_row(keys, by_part_);
  }

 private:
  void keep_places(std::size_t p, const FirstRowPlaces<Record>& places) {
    FirstRowGroups<Out, Row>& mine = by_part_[p];
    mine.values.resize(places.size());
    mine.rows.resize(places.size());
    places.write(mine.values.data(), mine.rows.data());
  }

  Vec<FirstRowGroups<Out, Row>> by_part_;
  tbb::enumerable_thread_specific<FirstRowPlaces<Record>> places_;
};

/// Tuples: each partition's groups as a result of its own, joined in partition order at the end.
template <agg::Aggregation Agg, class Row, class Keys>
class PartOrderSink {
  using Out = typename Agg::Out;
  using Part = Grouped<Out, Row>;

 public:
  static constexpr bool kNeedsRecords = false;

  explicit PartOrderSink(const Keys& keys) : words_(keys.words_per_key()), parts_(kParts) {}

  template <PartGroups G>
  void take(std::size_t p, auto, const G& groups) {
    static_assert(std::is_same_v<typename G::KeyRow, Row>, "first rows come with the keys");
    Part& part = parts_[p];
    part.resize(groups.size(), words_);
    std::size_t g = 0;
    groups.take([&](const auto& key, Out v, Row row) { part.put(g++, key, v, row); });
  }

  /// Tuples take no hot rows.
  Part hand_over(const Keys&, const auto&, const HotGroups<Agg, Row>& hot, auto&) {
    NATIVE_CHECK(hot.size() == 0, msg::kFaultGroupLengths);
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
}  // namespace native::groupby
