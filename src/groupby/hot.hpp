// Hot keys: the few keys that most rows of a call fall in. When a sample finds them, the hash
// and key-range scatter's count pass folds their rows into a small table of their block
// (partition/scatter.hpp), and only the other rows are counted, written and folded by
// partition. The block tables merge in block order, the lower absorbing the higher, so every
// hot group still sees its rows in ascending order: results, ties of min and max and first
// rows equal those of every other route. One-word keys only. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/hash.hpp"
#include "groupby/entry.hpp"
#include "groupby/first_row_merge.hpp"
#include "groupby/grouped.hpp"
#include "partition/hash.hpp"
#include "partition/scatter.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Rows of the sample that finds hot keys, spread as the estimate's (route.hpp); smaller inputs
/// are read whole. Smaller than the estimate's: it asks which keys hold most rows, not how many
/// keys there are. Single rows: a stretch of consecutive rows would see runs of equal keys
/// whole, and the key of every run it met would look hot.
inline constexpr std::size_t kHotSampleRows = 2048;

/// The hot sample's row `i` of `n_rows` (kHotSampleRows < n_rows).
inline std::size_t hot_sample_row(std::size_t i, std::size_t n_rows) noexcept {
  const std::size_t spacing = n_rows / kHotSampleRows;
  return i * spacing + static_cast<std::size_t>((i * kMixA) >> 32) % spacing;
}

/// A hot key holds at least one sampled row in kHotMinShareInv, so there are at most that
/// many: few enough that a block's table and the look-up stay in the first-level cache.
inline constexpr std::size_t kHotMinShareInv = 256;

/// The hot keys together hold at least one sampled row in kHotTotalShareInv, or none is
/// taken: every other row pays a look-up, which only rows saved from the scatter repay.
inline constexpr std::size_t kHotTotalShareInv = 4;

/// The hot keys of a call, numbered 0..size()-1, and their look-up: a table indexed by the high
/// bits of one multiply of the key with a seed of the call's own (of kSeedTries, the one leaving
/// the fewest keys out), one key a slot, 16 slots a key up to 2^kMaxSlotBits. No probing: a hot
/// key whose slot a hotter one took stays cold, its rows taking the longer way.
class HotKeys {
 public:
  /// What find() answers for a key that is not hot.
  static constexpr std::size_t kCold = 0xFFFF;
  static constexpr std::size_t kMaxKeys = kHotMinShareInv;
  /// 16 KiB of keys: half the first-level cache.
  static constexpr unsigned kMaxSlotBits = 11;
  static constexpr int kSeedTries = 8;

  /// The look-up, by value: a private copy stays in registers while its user stores elsewhere.
  struct Lookup {
    const std::int64_t* slot_keys;  // an empty slot holds any key, with index kCold
    const std::uint16_t* slot_index;
    std::uint64_t seed;
    unsigned shift;
    std::size_t slot(std::int64_t key) const noexcept {
      return static_cast<std::size_t>(fold_mul(static_cast<std::uint64_t>(key) ^ seed, kMixA) >>
                                      shift);
    }
    /// The number of `key` among the hot keys, or kCold.
    std::size_t find(std::int64_t key) const noexcept {
      const std::size_t s = slot(key);
      return slot_keys[s] == key ? slot_index[s] : kCold;
    }
  };

  /// No hot key.
  HotKeys() = default;

  /// The keys of `hottest` (distinct, the hottest first, at most kMaxKeys) that find a slot.
  explicit HotKeys(std::span<const std::int64_t> hottest) {
    if (hottest.empty()) return;
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 16 * hottest.size() && bits < kMaxSlotBits) ++bits;
    for (int t = 0; t < kSeedTries && size() < hottest.size(); ++t) {
      HotKeys tried = placed(hottest, bits, fresh_map_seed());
      if (tried.size() > size()) *this = std::move(tried);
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
    // The rows are read first, their loads independent of the map's.
    Vec<std::int64_t> sampled(n_sampled);
    for (std::size_t i = 0; i < n_sampled; ++i) {
      sampled[i] = keys(n_rows <= kHotSampleRows ? i : hot_sample_row(i, n_rows));
    }
    times.reserve(n_sampled);
    for (const std::int64_t k : sampled) ++times[k];
    Vec<std::pair<std::uint32_t, std::int64_t>> hot;
    std::size_t hot_rows = 0;
    for (const auto& [k, n] : times) {
      if (n * kHotMinShareInv >= n_sampled) {
        hot.emplace_back(n, k);
        hot_rows += n;
      }
    }
    if (hot_rows * kHotTotalShareInv < n_sampled) return {};
    // The hottest first: they win the slots.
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
  /// Valid while these keys live, when not empty().
  Lookup lookup() const noexcept { return {slot_keys_.data(), slot_index_.data(), seed_, shift_}; }
  std::size_t find(std::int64_t key) const noexcept { return lookup().find(key); }

 private:
  /// The keys of `hottest` that find a slot of 2^bits under `seed`, the hotter first.
  static HotKeys placed(std::span<const std::int64_t> hottest, unsigned bits, std::uint64_t seed) {
    HotKeys out;
    out.seed_ = seed;
    out.shift_ = 64 - bits;
    out.slot_keys_.assign(std::size_t{1} << bits, 0);
    out.slot_index_.assign(std::size_t{1} << bits, static_cast<std::uint16_t>(kCold));
    const Lookup l = out.lookup();
    for (const std::int64_t k : hottest) {
      const std::size_t s = l.slot(k);
      if (out.slot_index_[s] != kCold) continue;
      out.slot_keys_[s] = k;
      out.slot_index_[s] = static_cast<std::uint16_t>(out.keys_.size());
      out.keys_.push_back(k);
    }
    return out;
  }

  Vec<std::int64_t> keys_;
  Vec<std::int64_t> slot_keys_;
  Vec<std::uint16_t> slot_index_;
  std::uint64_t seed_ = 0;
  unsigned shift_ = 63;
};

/// The hot keys' groups of one call, each with its key.
template <agg::Aggregation Agg, class Row>
struct HotGroups {
  using Out = typename Agg::Out;
  Vec<std::int64_t> keys;
  Vec<GroupEntry<Agg, Row>> entries;

  std::size_t size() const noexcept { return keys.size(); }

  /// As one more part for merge_by_first_row: finalized values by ascending first row.
  FirstRowGroups<Out, Row> by_first_row() const {
    Vec<std::size_t> order(size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries[a].first_row < entries[b].first_row;
    });
    FirstRowGroups<Out, Row> out;
    out.values.resize(size());
    out.rows.resize(size());
    for (std::size_t g = 0; g < size(); ++g) {
      out.values[g] = Agg::finalize(entries[order[g]].state);
      out.rows[g] = entries[order[g]].first_row;
    }
    return out;
  }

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

/// The rows of hot keys, folded by the scatter's count pass into a table a scatter block:
/// blocks are fixed whatever the thread count and each is folded by one task, so the tables
/// need no atomics and the groups do not depend on the threads. A table holds a fresh state a
/// hot key (so a first value folds like any other, no branch) and a mark of those rows reached.
template <agg::Aggregation Agg, class Row>
class HotRows {
 public:
  using Entry = GroupEntry<Agg, Row>;
  /// Not a character type: a store through one may alias anything.
  enum class Reached : std::uint8_t {};

  /// What the count pass needs, by value (see HotKeys::Lookup).
  struct Folder {
    HotKeys::Lookup lookup;
    Entry* entries;
    Reached* reached;
    std::size_t n_keys;
    std::size_t find(std::int64_t key) const noexcept { return lookup.find(key); }
    /// Folds `row` (value `v`), of hot key number j, into the table of `block`, the scatter's
    /// block of the row. Only the task of that block may call it, in ascending rows.
    void fold(partition::ScatterBlock block, std::size_t row, std::size_t j,
              typename Agg::Value v) const noexcept {
      const std::size_t at = block.index * n_keys + j;
      Agg::update(entries[at].state, v);
      if constexpr (kKeepsRows<Row>) {
        entries[at].first_row = std::min(entries[at].first_row, row_as<Row>(row));
      }
      reached[at] = Reached{1};
    }
  };

  /// No hot key: nothing is folded.
  HotRows() = default;

  HotRows(HotKeys keys, std::size_t n_rows) : keys_(std::move(keys)) {
    if (keys_.empty()) return;
    const std::size_t blocks = partition::scatter_blocks(n_rows);
    Entry fresh{};
    if constexpr (kKeepsRows<Row>) fresh.first_row = std::numeric_limits<Row>::max();
    entries_.assign(blocks * keys_.size(), fresh);
    reached_.assign(blocks * keys_.size(), Reached{0});
  }

  bool empty() const noexcept { return keys_.empty(); }

  /// Valid while this lives, when not empty().
  Folder folder() noexcept {
    return {keys_.lookup(), entries_.data(), reached_.data(), keys_.size()};
  }

  /// The hot groups that rows reached, by number, each merged over the blocks in block order;
  /// the tables are freed.
  HotGroups<Agg, Row> groups() {
    const std::size_t n_keys = keys_.size(), blocks = n_keys == 0 ? 0 : entries_.size() / n_keys;
    Vec<Entry> merged(n_keys);
    Vec<Reached> any(n_keys, Reached{0});
    pool::run_in_pool([&] {
      tbb::parallel_for(std::size_t{0}, n_keys, [&](std::size_t j) {
        for (std::size_t c = 0; c < blocks; ++c) {
          const std::size_t at = c * n_keys + j;
          if (reached_[at] == Reached{0}) continue;
          if (any[j] == Reached{0}) {
            merged[j] = entries_[at];
            any[j] = Reached{1};
          } else {
            merged[j].absorb(entries_[at]);
          }
        }
      });
    });
    entries_ = Vec<Entry>();
    reached_ = Vec<Reached>();
    HotGroups<Agg, Row> out;
    for (std::size_t j = 0; j < n_keys; ++j) {
      if (any[j] == Reached{0}) continue;
      out.keys.push_back(keys_.key(j));
      out.entries.push_back(merged[j]);
    }
    return out;
  }

 private:
  HotKeys keys_;
  Vec<Entry> entries_;     // block c's at [c * n_keys, (c + 1) * n_keys)
  Vec<Reached> reached_;   // the same places
};

}  // namespace native::groupby
