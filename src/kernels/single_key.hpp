// Single-key group-by kernels, generic over an aggregation policy.
//
// Rows are cut into chunks of max(n / threads, kMinChunkRows); the pool folds contiguous runs
// of chunks into private maps and merges neighbouring runs pairwise, the lower run's map
// absorbing the higher one's. So each group sees its rows in ascending order and ties of min
// and max keep the earliest row's value, whatever the splitting; float sums vary in the last
// bits with the splitting. First-seen kernels also keep each group's smallest row and return
// groups in that order. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include <boost/unordered/unordered_flat_map.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>

#include "agg/agg.hpp"
#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
#include "kernels/reorder.hpp"
#include "pool/pool.hpp"

namespace native::kernels {

/// Fewest rows in a chunk (the last excepted): small inputs use fewer tasks than threads.
inline constexpr std::size_t kMinChunkRows = 10000;

template <class Mapped>
using GroupMap = boost::unordered_flat_map<std::int64_t, Mapped, KeyHash, std::equal_to<>,
                                           Allocator<std::pair<const std::int64_t, Mapped>>>;

/// Chunk length for `n` rows on the pool running the caller.
inline std::size_t chunk_rows(std::size_t n) {
  return std::max(n / pool::pool_thread_count(), kMinChunkRows);
}

template <agg::Aggregation Agg>
using StateMap = GroupMap<typename Agg::State>;

template <agg::Aggregation Agg>
void fold_chunk_into_map(StateMap<Agg>& map, std::span<const std::int64_t> keys,
                         std::span<const typename Agg::Value> values) {
  const std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    Agg::update(map.try_emplace(keys[i]).first->second, values[i]);
  }
}

/// `left` absorbs `right`; `right` is freed.
template <agg::Aggregation Agg>
void merge_group_maps(StateMap<Agg>& left, StateMap<Agg>&& right) {
  if (left.empty()) {
    // Nothing to merge into: taking right whole gives the same entries with no re-insertion.
    left = std::move(right);
    return;
  }
  for (const auto& [k, s] : right) {
    auto [it, inserted] = left.try_emplace(k, s);
    if (!inserted) Agg::merge(it->second, s);
  }
  StateMap<Agg>().swap(right);
}

/// Folds chunks [lo, hi) of `chunk` rows into `map` in ascending order.
template <class Map, class FoldChunk>
Map fold_and_merge(std::size_t n_chunks, FoldChunk&& fold_chunk,
                   void (*merge)(Map&, Map&&)) {
  return pool::run_in_pool([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n_chunks, 1), Map(),
        [&](const tbb::blocked_range<std::size_t>& r, Map acc) {
          Map fresh;
          for (std::size_t c = r.begin(); c < r.end(); ++c) fold_chunk(fresh, c);
          merge(acc, std::move(fresh));
          return acc;
        },
        [&](Map left, Map right) {
          merge(left, std::move(right));
          return left;
        },
        tbb::simple_partitioner());
  });
}

/// Unordered group-by of one key column.
template <agg::Aggregation Agg>
SingleKeyResult<typename Agg::Out> parallel_groupby(std::span<const std::int64_t> keys,
                                                    std::span<const typename Agg::Value> values) {
  using Map = StateMap<Agg>;
  const std::size_t chunk = chunk_rows(keys.size());
  const std::size_t n_pairs =
      std::min((keys.size() + chunk - 1) / chunk, (values.size() + chunk - 1) / chunk);
  Map map = fold_and_merge<Map>(
      n_pairs,
      [&](Map& m, std::size_t c) {
        const std::size_t lo = c * chunk;
        fold_chunk_into_map<Agg>(m, keys.subspan(lo, std::min(chunk, keys.size() - lo)),
                                 values.subspan(lo, std::min(chunk, values.size() - lo)));
      },
      &merge_group_maps<Agg>);

  SingleKeyResult<typename Agg::Out> out;
  out.keys.reserve(map.size());
  out.values.reserve(map.size());
  for (const auto& [k, s] : map) {
    out.keys.push_back(k);
    out.values.push_back(Agg::finalize(s));
  }
  return out;
}

// ------------------------------------------------------------------------------------------
// First-seen order

template <agg::Aggregation Agg, class Idx>
struct FirstSeenEntry {
  typename Agg::State state;
  Idx first_row;
};

template <agg::Aggregation Agg, class Idx>
using FirstSeenMap = GroupMap<FirstSeenEntry<Agg, Idx>>;

/// Folds chunk `c` (rows from c * chunk) into `map`; row indices in Idx arithmetic, exact
/// under the Idx row limit the kernel checks first.
template <agg::Aggregation Agg, class Idx>
void fold_chunk_into_map_first_seen(FirstSeenMap<Agg, Idx>& map, std::size_t c, std::size_t chunk,
                                    std::span<const std::int64_t> keys,
                                    std::span<const typename Agg::Value> values) {
  const Idx base = static_cast<Idx>(static_cast<Idx>(c) * static_cast<Idx>(chunk));
  const std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t j = 0; j < n; ++j) {
    const Idx row = static_cast<Idx>(base + static_cast<Idx>(j));
    auto [it, inserted] = map.try_emplace(keys[j]);
    if (inserted) {
      it->second.state = agg::first_state<Agg>(values[j]);
      it->second.first_row = row;
    } else {
      if (row < it->second.first_row) it->second.first_row = row;
      Agg::update(it->second.state, values[j]);
    }
  }
}

template <agg::Aggregation Agg, class Idx>
void merge_group_maps_first_seen(FirstSeenMap<Agg, Idx>& left, FirstSeenMap<Agg, Idx>&& right) {
  if (left.empty()) {
    left = std::move(right);
    return;
  }
  for (const auto& [k, e] : right) {
    auto [it, inserted] = left.try_emplace(k, e);
    if (!inserted) {
      if (e.first_row < it->second.first_row) it->second.first_row = e.first_row;
      Agg::merge(it->second.state, e.state);
    }
  }
  FirstSeenMap<Agg, Idx>().swap(right);
}

/// Group-by of one key column in order of first appearance; Idx is uint32_t or uint64_t.
template <agg::Aggregation Agg, class Idx>
Result<SingleKeyResult<typename Agg::Out>> parallel_groupby_firstseen(
    std::span<const std::int64_t> keys, std::span<const typename Agg::Value> values) {
  using Map = FirstSeenMap<Agg, Idx>;
  const std::size_t n_rows = keys.size();
  if (values.size() != n_rows) return KernelError{msg::kKernelLengthMismatch};
  if constexpr (sizeof(Idx) == 4) {
    if ((static_cast<std::uint64_t>(n_rows) >> 32) != 0) return KernelError{msg::kIdx32Limit};
  }
  const std::size_t chunk = chunk_rows(n_rows);
  const std::size_t n_chunks = (n_rows + chunk - 1) / chunk;
  Map map = fold_and_merge<Map>(
      n_chunks,
      [&](Map& m, std::size_t c) {
        const std::size_t lo = c * chunk, len = std::min(chunk, n_rows - lo);
        fold_chunk_into_map_first_seen<Agg, Idx>(m, c, chunk, keys.subspan(lo, len),
                                                 values.subspan(lo, len));
      },
      &merge_group_maps_first_seen<Agg, Idx>);

  SingleKeyResult<typename Agg::Out> out;
  Vec<Idx> first_rows;
  out.keys.reserve(map.size());
  out.values.reserve(map.size());
  first_rows.reserve(map.size());
  for (const auto& [k, e] : map) {
    out.keys.push_back(k);
    out.values.push_back(Agg::finalize(e.state));
    first_rows.push_back(e.first_row);
  }
  Map().swap(map);
  reorder_single_result_by_first_seen<Idx>(out, first_rows);
  return out;
}

}  // namespace native::kernels
