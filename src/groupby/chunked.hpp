// The per-chunk routes: each chunk folds its rows in order into a hash map of its own, or, for
// keys in runs, into one entry a run; then neighbouring maps merge pairwise, the lower
// absorbing the higher, or, for runs and past kMergeBySharesGroups, by shares of the keys.
// So every group sees its rows in ascending order and ties of min and max keep the earliest
// row's value, whatever the splitting; float sums vary with it in the last bits. Cheapest with
// few groups or runs, since merges cost in proportion to them: a route chosen from an estimate
// gives up while the chunks fold once one far outgrows it, but not after, as the folds are the
// larger part of the work, which the next route would do again. Runs without the GIL.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "common/alloc.hpp"
#include "groupby/direct.hpp"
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

/// `left` (the earlier rows) absorbs `right`; `right` is freed.
template <class Map>
void absorb_map(Map& left, Map&& right) {
  if (left.empty()) {
    left = std::move(right);
    return;
  }
  for (const auto& [k, e] : right) {
    auto [it, inserted] = left.try_emplace(k, e);
    if (!inserted) it->second.absorb(e);
  }
  Map().swap(right);
}

/// Rows a fold takes between looks at its map's size.
inline constexpr std::size_t kGroupLimitCheckRows = std::size_t{1} << 14;

/// New keys a chunk's second kGroupLimitCheckRows rows must bring for its map to reserve
/// ahead: fewer grow it cheaply.
inline constexpr std::size_t kSteadyMinNewKeys = 256;

/// Reserves a chunk's map for its `rows_left` rows (at most `max_groups` groups) where its
/// second kGroupLimitCheckRows rows brought about as many new keys as its first (`first_new`):
/// keys arriving at a steady rate, as runs do, keep arriving, and the map would otherwise grow
/// through rehashes. New keys that thin out (a few keys spread over the rows) reserve nothing.
template <class Map>
void reserve_for_steady_keys(Map& m, std::size_t first_new, std::size_t rows_left,
                             std::size_t max_groups) {
  const std::size_t second_new = m.size() - first_new;
  if (second_new < kSteadyMinNewKeys || second_new * 8 < first_new * 7) return;
  const double expected = static_cast<double>(m.size()) +
                          static_cast<double>(second_new) * static_cast<double>(rows_left) /
                              static_cast<double>(kGroupLimitCheckRows);
  const double most = static_cast<double>(std::min(max_groups, m.size() + rows_left));
  const auto groups = static_cast<std::size_t>(std::min(expected, most));
  // Past the room it has: a reserve below it could shrink the map.
  if (groups > m.bucket_count()) m.reserve(groups);
}

/// Groups in the chunks' maps together from which they merge by shares: sets of keys by hash,
/// fewer than the scatter's partitions, as each holds entries, not rows.
inline constexpr std::size_t kMergeBySharesGroups = std::size_t{1} << 16;
inline constexpr unsigned kMergeShareBits = 6;

/// The chunks' entries (maps, or runs in row order; chunks in row order) merged by shares of
/// their keys: laid out by share, each chunk freed, each share folds its entries
/// chunk by chunk into a map of its own, all threads at once, where a pairwise merge ends on
/// one thread merging half the groups into the other. Groups come out share by share.
template <agg::Aggregation Agg, class Row, class Chunk>
Grouped<typename Agg::Out, Row> merge_by_shares(Vec<Chunk>& chunks, std::size_t words_per_key) {
  using Key = std::remove_const_t<typename Chunk::value_type::first_type>;
  using Entry = typename Chunk::value_type::second_type;
  using Map = EntryMap<Agg, Row, Key>;
  constexpr std::size_t kShares = std::size_t{1} << kMergeShareBits;
  const std::size_t n_chunks = chunks.size();
  // A seed of its own: the share bits stay independent of every map's.
  const partition::MapHash<Key> hash;
  const auto share_of = [&](const Key& k) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(hash(k)) >> (64 - kMergeShareBits));
  };
  Vec<std::size_t> at(n_chunks * kShares, 0);
  Vec<std::size_t> share_start(kShares + 1, 0);
  Vec<Map> shares(kShares);
  Vec<std::size_t> first_group(kShares + 1, 0);
  Grouped<typename Agg::Out, Row> out;
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
      for (const auto& [k, e] : chunks[c]) ++at[c * kShares + share_of(k)];
    });
    std::size_t at_share = 0;
    for (std::size_t p = 0; p < kShares; ++p) {
      share_start[p] = at_share;
      for (std::size_t c = 0; c < n_chunks; ++c) at_share += std::exchange(at[c * kShares + p], at_share);
    }
    share_start[kShares] = at_share;
    Vec<std::pair<Key, Entry>> laid(at_share);
    tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
      for (const auto& [k, e] : chunks[c]) laid[at[c * kShares + share_of(k)]++] = {k, e};
      Chunk().swap(chunks[c]);
    });
    tbb::parallel_for(std::size_t{0}, kShares, [&](std::size_t p) {
      Map& m = shares[p];
      // No more groups than entries; as many where the chunks' keys barely meet (runs).
      m.reserve(share_start[p + 1] - share_start[p]);
      for (std::size_t i = share_start[p]; i < share_start[p + 1]; ++i) {
        auto [it, inserted] = m.try_emplace(laid[i].first, laid[i].second);
        if (!inserted) it->second.absorb(laid[i].second);
      }
    });
    Vec<std::pair<Key, Entry>>().swap(laid);
    for (std::size_t p = 0; p < kShares; ++p) first_group[p + 1] = first_group[p] + shares[p].size();
    out.resize(first_group[kShares], words_per_key);
    tbb::parallel_for(std::size_t{0}, kShares, [&](std::size_t p) {
      std::size_t g = first_group[p];
      for (const auto& [k, e] : shares[p]) out.template put<Agg>(g++, k, e);
      Map().swap(shares[p]);
    });
  });
  return out;
}

/// Folds the rows chunk by chunk, a task a chunk, calling `step(c, from, end, hi)` for each
/// kGroupLimitCheckRows rows [from, end) of chunk c, which ends at row hi; `step` says whether
/// the chunk is still within its limit. Once one is not, every chunk stops at its next step
/// and the answer is false. Call in the pool.
template <class Step>
bool fold_chunks(Chunks chunks, std::size_t n_rows, Step step) {
  std::atomic<bool> outgrown{false};
  tbb::parallel_for(
      std::size_t{0}, chunks.count,
      [&](std::size_t c) {
        const std::size_t lo = c * chunks.rows, hi = std::min(n_rows, lo + chunks.rows);
        for (std::size_t from = lo; from < hi; from += kGroupLimitCheckRows) {
          if (outgrown.load(std::memory_order_relaxed)) return;
          if (!step(c, from, std::min(hi, from + kGroupLimitCheckRows), hi)) {
            outgrown.store(true, std::memory_order_relaxed);
          }
        }
      },
      tbb::simple_partitioner());
  return !outgrown.load();
}

/// Groups by per-chunk maps, the call's `chunks`, in map order. Nothing once a chunk's map
/// holds more than `max_groups` while the chunks fold: they stop early and the caller takes
/// another route.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_by_chunks(
    const Keys& keys, std::span<const typename Agg::Value> values, std::size_t max_groups,
    Chunks chunks) {
  using Map = EntryMap<Agg, Row, typename Keys::Key>;
  const std::size_t n_chunks = chunks.count;
  Vec<Map> maps(n_chunks);
  Vec<std::size_t> first_new(n_chunks, 0);  // groups a chunk's first rows brought
  bool folded = false, by_shares = false;
  pool::run_in_pool([&] {
    folded = fold_chunks(chunks, values.size(), [&](std::size_t c, std::size_t from,
                                                    std::size_t end, std::size_t hi) {
      Map& m = maps[c];
      const std::size_t step = (from - c * chunks.rows) / kGroupLimitCheckRows;
      if (step == 1) first_new[c] = m.size();
      if (step == 2) reserve_for_steady_keys(m, first_new[c], hi - from, max_groups);
      with_rows(keys, [&](const auto& read) {
        for (std::size_t row = from; row < end;) {
          // A run of equal keys takes one look-up; its values still fold row by row.
          const auto key = read(row);
          auto [it, inserted] = m.try_emplace(key);
          GroupEntry<Agg, Row> e = it->second;
          if (inserted) {
            e.start(values[row], row_as<Row>(row));
          } else {
            e.add(values[row]);
          }
          while (++row < end && read(row) == key) e.add(values[row]);
          it->second = e;
        }
      });
      return m.size() <= max_groups;
    });
    if (!folded) return;
    std::size_t total = 0;
    for (const Map& m : maps) total += m.size();
    by_shares = n_chunks > 1 && total >= kMergeBySharesGroups;
    if (by_shares) return;
    // Pairwise, level by level: chunk c absorbs chunk c + step.
    for (std::size_t step = 1; step < n_chunks; step *= 2) {
      const std::size_t n_merges = (n_chunks - step + 2 * step - 1) / (2 * step);
      tbb::parallel_for(
          std::size_t{0}, n_merges,
          [&](std::size_t i) {
            absorb_map(maps[i * 2 * step], std::move(maps[i * 2 * step + step]));
          },
          tbb::simple_partitioner());
    }
  });
  if (!folded) return std::nullopt;
  if (by_shares) return merge_by_shares<Agg, Row>(maps, keys.words_per_key());

  const Map& map = maps[0];
  Grouped<typename Agg::Out, Row> out;
  out.resize(map.size(), keys.words_per_key());
  std::size_t g = 0;
  for (const auto& [k, e] : map) out.template put<Agg>(g++, k, e);
  return out;
}

/// Groups by per-chunk runs, for keys in runs of equal values; groups come out partition by
/// partition. A run costs an append where a map's look-up misses the cache once its chunk
/// holds some 10^5 groups. Nothing once a chunk (of the call's `chunks`) holds more than
/// `max_runs` runs while the chunks fold: they stop early and the caller takes another route.
template <agg::Aggregation Agg, class Row, class Keys>
std::optional<Grouped<typename Agg::Out, Row>> group_by_runs(
    const Keys& keys, std::span<const typename Agg::Value> values, std::size_t max_runs,
    Chunks chunks) {
  using Runs = Vec<std::pair<typename Keys::Key, GroupEntry<Agg, Row>>>;
  Vec<Runs> runs(chunks.count);
  const bool folded = pool::run_in_pool([&] {
    return fold_chunks(chunks, values.size(),
                       [&](std::size_t c, std::size_t from, std::size_t end, std::size_t) {
      Runs& mine = runs[c];
      with_rows(keys, [&](const auto& read) {
        for (std::size_t row = from; row < end;) {
          const auto key = read(row);
          GroupEntry<Agg, Row> e;
          e.start(values[row], row_as<Row>(row));
          while (++row < end && read(row) == key) e.add(values[row]);
          mine.emplace_back(key, e);
        }
      });
      return mine.size() <= max_runs;
    });
  });
  if (!folded) return std::nullopt;
  return merge_by_shares<Agg, Row>(runs, keys.words_per_key());
}

}  // namespace native::groupby
