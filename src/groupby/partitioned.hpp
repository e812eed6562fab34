// The partitioned routes, for many groups: one pipeline, PartitionedGroupBy, in three phases.
//   lay_out    the scatter (partition/scatter.hpp) writes each row as a record into its
//              partition (by hash, key range or dense slot), ascending rows within each; the
//              rows of hot keys fold on the way instead (hot.hpp).
//   fold       one task a partition folds its records into its worker's table (part_tables.hpp)
//              and gives the table's groups to the sink of the call's order (part_sinks.hpp).
//   hand_over  the sink gives the call's groups.
// The pipeline sees a partitioner, a table and a sink only through their concepts
// (Partitioner, PartTable, PartSink); group_partitioned alone picks them. Every group lives in
// one partition and sees its rows in ascending order, so results, ties and first rows equal
// those of the per-chunk route. Runs without the GIL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include "groupby/direct.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "groupby/hot.hpp"
#include "groupby/part_sinks.hpp"
#include "groupby/part_tables.hpp"
#include "groupby/route.hpp"
#include "keys/encode.hpp"
#include "partition/hash.hpp"
#include "partition/ranges.hpp"
#include "partition/scatter.hpp"
#include "partition/slots.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// The packing behind keys packed into one word.
inline const keys::PackedKeys& packed_of(const keys::PackedKeys& keys) noexcept { return keys; }
inline const keys::PackedKeys& packed_of(const keys::CheckedPackedKeys& keys) noexcept {
  return keys.packed;
}

/// One partitioned group-by of `keys` and `values`, partitioned by `part_of`; run() takes the
/// makers of its tables and its sink.
template <agg::Aggregation Agg, class Row, class Keys, partition::Partitioner<typename Keys::Key> PartOf>
class PartitionedGroupBy {
  using V = typename Agg::Value;
  using Out = typename Agg::Out;
  using Record = PartRecord<Keys, V, Row>;
  using Rows = partition::Partitioned<Record>;

 public:
  PartitionedGroupBy(const Keys& keys, std::span<const V> values, PartOf part_of)
      : keys_(keys), values_(values), part_of_(part_of) {}

  /// The groups; nothing when a key fell outside a slot partition's domain. `make_table()` gives
  /// a worker's table (a unique_ptr), `make_sink()` the sink, once the records are laid out.
  template <class MakeTable, class MakeSink,
            class Table = typename std::invoke_result_t<MakeTable&>::element_type,
            class Sink = std::invoke_result_t<MakeSink&>>
    requires PartTable<Table, Record> &&
             PartSink<Sink, typename Table::Groups, Agg, Row, Keys, PartOf, Record>
  std::optional<Grouped<Out, Row>> run(MakeTable make_table, MakeSink make_sink) {
    lay_out<Table::kHotRows>();
    Sink sink = make_sink();
    if (!fold(make_table, sink)) return std::nullopt;
    return hand_over(sink);
  }

 private:
  /// The records by partition, hot keys' rows folded instead where the tables take them. A row
  /// is hot or cold by the count pass's one look-up, whatever its key reads later.
  template <bool kHotRows>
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
    if constexpr (kHotRows) {
      hot_ = HotRows<Agg, Row>(HotKeys::sampled(keys_, n), n);
      if (!hot_.empty()) {
        rows_ = partition::scatter<true>(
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
        return;
      }
    }
    rows_ = partition::scatter(n, part_of_row(), record_of);
  }

  /// A row's partition. Packed tuples read their words unchecked, and only the leading
  /// columns the partitioner asks for (SlotParts::leading_columns). A row outside the ranges
  /// may land in any partition, but its record carries the checked word, which no partition's
  /// slots hold and the decode refuses.
  auto part_of_row() const {
    if constexpr (requires { packed_of(keys_); }) {
      const keys::PackedKeys& packed = packed_of(keys_);
      std::size_t m = packed.n_cols();
      if constexpr (requires { part_of_.leading_columns(packed); }) {
        m = part_of_.leading_columns(packed);
      }
      return [&packed, parts = part_of_, m](partition::ScatterBlock, std::size_t i) {
        return parts(packed.leading(i, m));
      };
    } else {
      return [keys = keys_, part_of = part_of_](partition::ScatterBlock, std::size_t i) {
        return part_of(keys(i));
      };
    }
  }

  /// Folds every partition into its worker's table, giving each table's groups to the sink;
  /// false when a key fell outside the slots.
  template <class MakeTable, class Sink>
  bool fold(MakeTable& make_table, Sink& sink) {
    using Table = typename std::invoke_result_t<MakeTable&>::element_type;
    tbb::enumerable_thread_specific<std::unique_ptr<Table>> tables([&] { return make_table(); });
    std::atomic<bool> outside{false};
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t p) {
        // Once a key fell outside, the call's groups are dropped: the rest need not fold.
        if (outside.load(std::memory_order_relaxed)) return;
        const std::span<Record> part = rows_.part(p);
        if (part.empty()) return;
        const auto take = [&](const auto& groups) { sink.take(p, part, groups); };
        if (!tables.local()->fold(p, std::span<const Record>(part), take)) {
          outside.store(true, std::memory_order_relaxed);
        }
      });
    });
    return !outside.load();
  }

  /// The records go before the call's groups take their room, unless the sink reads them.
  template <class Sink>
  Grouped<Out, Row> hand_over(Sink& sink) {
    HotGroups<Agg, Row> hot = hot_.empty() ? HotGroups<Agg, Row>() : hot_.groups();
    if constexpr (!Sink::kNeedsRecords) rows_ = Rows();
    return sink.hand_over(keys_, part_of_, std::move(hot), rows_);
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
  using Record = PartRecord<Keys, typename Agg::Value, Row>;
  const auto run = [&]<class PartOf>(PartOf part_of, auto make_table, auto make_sink) {
    return PartitionedGroupBy<Agg, Row, Keys, PartOf>(keys, values, part_of)
        .run(make_table, make_sink);
  };
  const auto maps = [&] { return std::make_unique<MapTable<Agg, Row, Keys>>(keys); };
  if constexpr (!kOneWord<Keys>) {
    return run(partition::HashParts{}, maps, [&] { return PartOrderSink<Agg, Row, Keys>(keys); });
  } else {
    if (route == Route::kSlotPartitions) {
      const auto parts = partition::SlotParts::of(keys.domain());
      // Whole, or slice by slice.
      const auto slices =
          SlotSlices::of(parts.slots_per_part(), DirectTable<Agg, NoRow>::kSlotBytes);
      const auto tables = [&] { return std::make_unique<SlotTable<Agg, Row, Record>>(parts, slices); };
      if constexpr (kKeepsRows<Row>) {
        return run(parts, tables, [] { return FirstRowSink<Agg, Row, Keys>(); });
      } else {
        return run(parts, tables, [&] { return SlotSink<Agg>(parts, slices, values.size()); });
      }
    }
    if constexpr (kKeepsRows<Row>) {
      return run(partition::HashParts{}, maps, [] { return FirstRowSink<Agg, Row, Keys>(); });
    } else {
      if (route == Route::kKeyRanges) {
        using partition::RangeParts;
        const auto part_of = RangeParts::of(values.size(), [&](std::size_t i) { return keys(i); });
        return run(part_of, maps, [] { return ParkedSink<Agg, Keys, RangeParts::kInKeyOrder>(); });
      }
      using partition::HashParts;
      return run(HashParts{}, maps, [] { return ParkedSink<Agg, Keys, HashParts::kInKeyOrder>(); });
    }
  }
}

}  // namespace native::groupby
