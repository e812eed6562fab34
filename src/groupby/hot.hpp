// Hot keys: the few keys that most rows of a call fall in, folded before the scatter. The hash
// and key-range partitions count, write and fold every row; when a sample finds most rows in
// a few keys, the scatter's count pass folds the rows of those keys into a small table of
// their block instead, and only the other rows are counted, written and folded by partition.
// The block tables then merge in block order, the lower block absorbing the higher, so every
// hot group still sees its rows in ascending order: results, ties of min and max and first
// rows equal those of every other route. One-word keys only. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <span>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "groupby/entry.hpp"
#include "groupby/grouped.hpp"
#include "groupby/row_runs.hpp"
#include "partition/hash.hpp"
#include "partition/scatter.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// The sample that finds hot keys: kHotSampleRuns runs of kHotRunRows consecutive rows (a
/// line of keys each), spread evenly over the input; smaller inputs are read whole.
inline constexpr std::size_t kHotSampleRuns = 512;
inline constexpr std::size_t kHotRunRows = 8;
inline constexpr std::size_t kHotSampleRows = kHotSampleRuns * kHotRunRows;

/// A hot key holds at least one sampled row in kHotMinShareInv, so there are at most that
/// many: few enough that a block's table and the look-up stay in the first-level cache.
inline constexpr std::size_t kHotMinShareInv = 256;

/// The hot keys together hold at least one sampled row in kHotTotalShareInv, or none is
/// taken: every other row pays a look-up, which only rows saved from the scatter repay.
inline constexpr std::size_t kHotTotalShareInv = 4;

/// The hot keys of a call, numbered 0..size()-1, and their look-up by key: a table indexed by
/// the high bits of the key's hash under a seed of its own, one key a slot, 16 slots a key up
/// to kMaxSlots. A hot key whose slot a hotter one took stays cold: its rows only take the
/// longer way. A look-up is one load and one compare, no probing.
class HotKeys {
 public:
  /// What find() answers for a key that is not hot.
  static constexpr std::size_t kCold = 0xFFFF;
  static constexpr std::size_t kMaxKeys = kHotMinShareInv;
  /// 16 KiB of keys: half the first-level cache.
  static constexpr unsigned kMaxSlotBits = 11;

  /// No hot key.
  HotKeys() = default;

  /// The keys of `hottest` (distinct, the hottest first, at most kMaxKeys) that find a slot.
  explicit HotKeys(std::span<const std::int64_t> hottest) {
    if (hottest.empty()) return;
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 16 * hottest.size() && bits < kMaxSlotBits) ++bits;
    shift_ = 64 - bits;
    slot_keys_.assign(std::size_t{1} << bits, 0);
    slot_index_.assign(std::size_t{1} << bits, kCold);
    for (const std::int64_t k : hottest) {
      const std::size_t s = slot(k);
      if (slot_index_[s] != kCold) continue;
      slot_keys_[s] = k;
      slot_index_[s] = static_cast<std::uint16_t>(keys_.size());
      keys_.push_back(k);
    }
  }

  /// The hot keys of a sample of `keys(row)` for row < n_rows (see kHotMinShareInv and
  /// kHotTotalShareInv), or none.
  template <class Keys>
  static HotKeys sampled(const Keys& keys, std::size_t n_rows) {
    boost::unordered_flat_map<std::int64_t, std::uint32_t, partition::MapHash<std::int64_t>,
                              std::equal_to<>,
                              Allocator<std::pair<const std::int64_t, std::uint32_t>>>
        times;
    const std::size_t n_sampled = std::min(n_rows, kHotSampleRows);
    times.reserve(n_sampled);
    if (n_rows <= kHotSampleRows) {
      for (std::size_t row = 0; row < n_rows; ++row) ++times[keys(row)];
    } else {
      const std::size_t stride = n_rows / kHotSampleRuns;
      for (std::size_t r = 0; r < kHotSampleRuns; ++r) {
        for (std::size_t j = 0; j < kHotRunRows; ++j) ++times[keys(r * stride + j)];
      }
    }
    Vec<std::pair<std::uint32_t, std::int64_t>> hot;
    std::size_t hot_rows = 0;
    for (const auto& [k, n] : times) {
      if (n * kHotMinShareInv >= n_sampled) {
        hot.emplace_back(n, k);
        hot_rows += n;
      }
    }
    if (hot_rows * kHotTotalShareInv < n_sampled) return {};
    // The hottest first, then by key: the same keys win the same slots on every call.
    std::sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    Vec<std::int64_t> hottest;
    for (const auto& [n, k] : hot) hottest.push_back(k);
    return HotKeys(std::span<const std::int64_t>(hottest).first(std::min(hottest.size(), kMaxKeys)));
  }

  bool empty() const noexcept { return keys_.empty(); }
  std::size_t size() const noexcept { return keys_.size(); }
  std::int64_t key(std::size_t j) const noexcept { return keys_[j]; }

  /// The number of `key` among the hot keys, or kCold.
  std::size_t find(std::int64_t key) const noexcept {
    const std::size_t s = slot(key);
    return slot_keys_[s] == key ? slot_index_[s] : kCold;
  }

 private:
  std::size_t slot(std::int64_t key) const noexcept {
    return static_cast<std::size_t>(partition::hash_key(seed_, key) >> shift_);
  }

  Vec<std::int64_t> keys_;
  Vec<std::int64_t> slot_keys_;     // an empty slot: any key, with index kCold
  Vec<std::uint16_t> slot_index_;
  std::uint64_t seed_ = fresh_map_seed();
  unsigned shift_ = 63;
};

/// The hot keys' groups of one call, each with its key, in the forms the routes hand their
/// groups over in.
template <agg::Aggregation Agg, class Row>
struct HotGroups {
  using Out = typename Agg::Out;
  Vec<std::int64_t> keys;
  Vec<GroupEntry<Agg, Row>> entries;

  std::size_t size() const noexcept { return keys.size(); }

  /// As a route's groups, in the order they stand here.
  Grouped<Out, Row> grouped() const {
    Grouped<Out, Row> out;
    out.resize(size(), 1);
    for (std::size_t g = 0; g < size(); ++g) out.template put<Agg>(g, keys[g], entries[g]);
    return out;
  }

  /// As one more run for merge_row_runs: finalized values by ascending first row.
  RowRun<Out, Row> run() const {
    Vec<std::size_t> order(size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries[a].first_row < entries[b].first_row;
    });
    RowRun<Out, Row> out;
    out.values.resize(size());
    out.rows.resize(size());
    for (std::size_t g = 0; g < size(); ++g) {
      out.values[g] = Agg::finalize(entries[order[g]].state);
      out.rows[g] = entries[order[g]].first_row;
    }
    return out;
  }

  /// Sorts the groups by key.
  void sort_by_key() {
    Vec<std::size_t> order(size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    HotGroups sorted;
    for (const std::size_t g : order) {
      sorted.keys.push_back(keys[g]);
      sorted.entries.push_back(entries[g]);
    }
    *this = std::move(sorted);
  }
};

/// The rows of hot keys, folded by the scatter's count pass into one table of hot groups a
/// block of kScatterChunkRows rows: blocks are fixed whatever the thread count, and each is
/// folded by one task, so the tables need no atomics and the groups do not depend on the
/// threads. A table is an entry a hot key and a bit that tells whether a row started it.
template <agg::Aggregation Agg, class Row>
class HotRows {
 public:
  using Entry = GroupEntry<Agg, Row>;

  /// No hot key: nothing is folded.
  HotRows() = default;

  HotRows(HotKeys keys, std::size_t n_rows)
      : keys_(std::move(keys)),
        n_keys_(keys_.size()),
        words_(n_keys_ == 0 ? 0 : (n_keys_ + 63) / 64) {
    const std::size_t blocks = (n_rows + partition::kScatterChunkRows - 1) / partition::kScatterChunkRows;
    entries_.resize(blocks * n_keys_);
    started_.assign(blocks * words_, 0);
  }

  bool empty() const noexcept { return n_keys_ == 0; }

  /// The number of `key` among the hot keys, or HotKeys::kCold.
  std::size_t find(std::int64_t key) const noexcept { return keys_.find(key); }

  /// Folds `row`, of hot key number j, into its block's table. Only the task of the row's
  /// block may call it, in ascending rows.
  void fold(std::size_t row, std::size_t j, typename Agg::Value v) noexcept {
    const std::size_t block = row / partition::kScatterChunkRows;
    Entry& e = entries_[block * n_keys_ + j];
    std::uint64_t& started = started_[block * words_ + j / 64];
    const std::uint64_t bit = std::uint64_t{1} << (j % 64);
    if (started & bit) {
      e.add(v);
    } else {
      e.start(v, row_as<Row>(row));
      started |= bit;
    }
  }

  /// The hot groups that rows started, by number, each merged over the blocks in block order;
  /// the tables are freed.
  HotGroups<Agg, Row> groups() {
    const std::size_t blocks = words_ == 0 ? 0 : started_.size() / words_;
    Vec<Entry> merged(n_keys_);
    Vec<std::uint8_t> seen(n_keys_, 0);
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, n_keys_, [&](std::size_t j) {
        const std::uint64_t bit = std::uint64_t{1} << (j % 64);
        for (std::size_t c = 0; c < blocks; ++c) {
          if ((started_[c * words_ + j / 64] & bit) == 0) continue;
          const Entry& e = entries_[c * n_keys_ + j];
          if (seen[j]) {
            merged[j].absorb(e);
          } else {
            merged[j] = e;
            seen[j] = 1;
          }
        }
      });
    });
    entries_ = Vec<Entry>();
    started_ = Vec<std::uint64_t>();
    HotGroups<Agg, Row> out;
    for (std::size_t j = 0; j < n_keys_; ++j) {
      if (!seen[j]) continue;
      out.keys.push_back(keys_.key(j));
      out.entries.push_back(merged[j]);
    }
    return out;
  }

 private:
  HotKeys keys_;
  std::size_t n_keys_ = 0;
  std::size_t words_ = 0;           // of `started_` a block
  Vec<Entry> entries_;              // block c's at [c * n_keys_, (c + 1) * n_keys_)
  Vec<std::uint64_t> started_;      // block c's at [c * words_, (c + 1) * words_)
};

}  // namespace native::groupby
