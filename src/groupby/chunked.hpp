// The per-chunk route: each run of rows folds, in ascending row order, into its own hash map;
// neighbouring runs merge pairwise, the lower run's map absorbing the higher one's. So every
// group sees its rows in ascending order and ties of min and max keep the earliest row's
// value, whatever the splitting; float sums vary in the last bits with it. Cheapest with few
// groups: merging costs time in proportion to the groups, so a route chosen from a sample
// gives up when a map grows far past what the sample promised. Runs without the GIL.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <boost/unordered/unordered_flat_map.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>

#include "common/alloc.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "partition/hash.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// The map of every hash route: keys of any kind, hashed with a seed of the map's own.
template <agg::Aggregation Agg, class Row, class Key>
using EntryMap =
    boost::unordered_flat_map<Key, GroupEntry<Agg, Row>, partition::MapHash<Key>,
                              std::equal_to<>,
                              Allocator<std::pair<const Key, GroupEntry<Agg, Row>>>>;

/// The pool's fold-and-reduce over chunk indices: a body folds its chunks in ascending order
/// into its own map, and a join lets the lower run's map absorb the higher run's. Maps are
/// moved, never copied.
template <class Map, class FoldChunk, class Merge>
class FoldBody {
 public:
  FoldBody(FoldChunk& fold, Merge& merge) : fold_(fold), merge_(merge) {}
  FoldBody(FoldBody& other, tbb::split) : fold_(other.fold_), merge_(other.merge_) {}
  void operator()(const tbb::blocked_range<std::size_t>& r) {
    // A body only ever receives runs to the right of what it holds, so folding straight into
    // its map keeps every group's rows in ascending order.
    for (std::size_t c = r.begin(); c < r.end(); ++c) fold_(map_, c);
  }
  void join(FoldBody& higher) { merge_(map_, std::move(higher.map_)); }
  Map take() { return std::move(map_); }

 private:
  FoldChunk& fold_;
  Merge& merge_;
  Map map_;
};

template <class Map, class FoldChunk, class Merge>
Map fold_and_merge(std::size_t n_chunks, FoldChunk fold_chunk, Merge merge) {
  return pool::run_in_pool([&] {
    FoldBody<Map, FoldChunk, Merge> body(fold_chunk, merge);
    // One chunk per leaf at most: chunks are already sized to about one per thread.
    tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, n_chunks, 1), body,
                         tbb::simple_partitioner());
    return body.take();
  });
}

/// `left` (the earlier rows) absorbs `right`; `right` is freed. False, with `left` left part
/// way, as soon as `left` holds more than `max_groups`.
template <class Map>
bool absorb_map(Map& left, Map&& right, std::size_t max_groups) {
  if (left.empty()) {
    // Nothing to merge into: taking right whole gives the same entries with no re-insertion.
    left = std::move(right);
    return left.size() <= max_groups;
  }
  bool within = true;
  for (const auto& [k, e] : right) {
    auto [it, inserted] = left.try_emplace(k, e);
    if (!inserted) {
      it->second.absorb(e);
    } else if (left.size() > max_groups) {
      within = false;
      break;
    }
  }
  Map().swap(right);
  return within;
}

/// Groups a map of this route may reach when a sample chose it: about twice the group count
/// where partitions start to win, so only a sample that missed most of the groups (rows laid
/// out so that its stretches see few keys) hands the rows over.
inline constexpr std::size_t kChunkMapMaxGroups = std::size_t{1} << 17;
inline constexpr std::size_t kNoGroupLimit = std::numeric_limits<std::size_t>::max();

/// Rows a fold takes between looks at its map's size.
inline constexpr std::size_t kGroupLimitCheckRows = std::size_t{1} << 14;

/// Groups by per-chunk maps; groups come out in map order. Nothing once a map holds more than
/// `max_groups`: the folds and merges stop early, and the caller takes another route.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_by_chunks(
    const Keys& keys, std::span<const typename Agg::Value> values, std::size_t max_groups) {
  using Map = EntryMap<Agg, Row, typename Keys::Key>;
  const std::size_t n_rows = values.size();
  const auto [chunk, n_chunks] = Runs::of(n_rows);
  std::atomic<bool> outgrown{false};
  Map map = fold_and_merge<Map>(
      n_chunks,
      [&](Map& m, std::size_t c) {
        const std::size_t lo = c * chunk, hi = std::min(n_rows, lo + chunk);
        for (std::size_t block = lo; block < hi; block += kGroupLimitCheckRows) {
          if (outgrown.load(std::memory_order_relaxed)) return;
          const std::size_t end = std::min(hi, block + kGroupLimitCheckRows);
          for (std::size_t row = block; row < end; ++row) {
            auto [it, inserted] = m.try_emplace(keys(row));
            if (inserted) {
              it->second.start(values[row], row_as<Row>(row));
            } else {
              it->second.add(values[row]);
            }
          }
          if (m.size() > max_groups) outgrown.store(true, std::memory_order_relaxed);
        }
      },
      [&](Map& l, Map&& r) {
        if (outgrown.load(std::memory_order_relaxed)) {
          Map().swap(r);
          return;
        }
        // A merge that outgrows the limit stops there: the rows go to another route.
        if (!absorb_map(l, std::move(r), max_groups)) {
          outgrown.store(true, std::memory_order_relaxed);
        }
      });
  if (outgrown.load()) return std::nullopt;

  Grouped<typename Agg::Out, Row> out;
  out.resize(map.size(), keys.words_per_key());
  std::size_t g = 0;
  for (const auto& [k, e] : map) out.template put<Agg>(g++, k, e);
  return out;
}

}  // namespace native::groupby
