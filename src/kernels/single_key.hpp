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
#include "kernels/partitioned.hpp"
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

/// Unordered group-by of one key column.
template <agg::Aggregation Agg>
SingleKeyResult<typename Agg::Out> parallel_groupby(std::span<const std::int64_t> keys,
                                                    std::span<const typename Agg::Value> values) {
  using Map = StateMap<Agg>;
  using V = typename Agg::Value;
  SingleKeyResult<typename Agg::Out> out;
  if (detail::many_groups(keys)) {
    Vec<Map> maps;
    {
      auto rows = scatter_by_partition<V, false>(keys, values);
      maps = fold_partitions<Map>(rows, [](Map& m, std::int64_t k, V v, std::uint64_t) {
        Agg::update(m.try_emplace(k).first->second, v);
      });
    }
    concat_maps(maps, [&](std::size_t total) {
      out.keys.resize(total);
      out.values.resize(total);
      return [&](std::uint64_t g, std::int64_t k, const typename Agg::State& s) {
        out.keys[g] = k;
        out.values[g] = Agg::finalize(s);
      };
    });
    return out;
  }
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
      [](Map& l, Map&& r) { merge_group_maps<Agg>(l, std::move(r)); });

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
  using V = typename Agg::Value;
  SingleKeyResult<typename Agg::Out> out;
  Vec<Idx> first_rows;
  if (detail::many_groups(keys)) {
    Vec<Map> maps;
    {
      auto rows = scatter_by_partition<V, true>(keys, values);
      maps = fold_partitions<Map>(rows, [](Map& m, std::int64_t k, V v, std::uint64_t row) {
        auto [it, inserted] = m.try_emplace(k);
        if (inserted) {
          it->second.state = agg::first_state<Agg>(v);
          it->second.first_row = static_cast<Idx>(row);
        } else {
          Agg::update(it->second.state, v);
        }
      });
    }
    concat_maps(maps, [&](std::size_t total) {
      out.keys.resize(total);
      out.values.resize(total);
      first_rows.resize(total);
      return [&](std::uint64_t g, std::int64_t k, const FirstSeenEntry<Agg, Idx>& e) {
        out.keys[g] = k;
        out.values[g] = Agg::finalize(e.state);
        first_rows[g] = e.first_row;
      };
    });
    reorder_single_result_by_first_seen<Idx>(out, first_rows);
    return out;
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
      [](Map& l, Map&& r) { merge_group_maps_first_seen<Agg, Idx>(l, std::move(r)); });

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
