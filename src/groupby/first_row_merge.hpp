// First-seen order for the partitioned routes: each partition gives its groups by
// ascending first row, and merge_by_first_row merges them window by window into the call's
// groups, leaving nothing for the order step. Keys are read again at the first rows, so the
// partitions carry none. First rows are distinct (each row travels in one record), so no two
// groups meet at one row. Runs without the GIL.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/grouped.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// One partition's groups by ascending first row.
template <class Out, class Row>
struct FirstRowGroups {
  Vec<Out> values;
  Vec<Row> rows;
  std::size_t size() const noexcept { return rows.size(); }
};

/// One partition's groups by first row without a sort. A group's place is its first record's
/// among the partition's records, which ascend with rows: the place is marked in a bitmap and
/// the finalized value parked in that record, whose own value the fold no longer reads; a walk
/// of the marks gives the groups in row order. Kept by a worker, it reuses its bitmap.
template <class Record>
class FirstRowPlaces {
 public:
  /// Places for the records of `part`, none marked.
  void start(std::span<Record> part) {
    part_ = part;
    bits_.assign((part.size() + 63) / 64, 0);
    n_ = 0;
  }
  /// Marks place `at` (below the partition's records) for a group whose value is `v`.
  template <class Out>
  void park(std::uint64_t at, Out v) noexcept {
    bits_[at / 64] |= std::uint64_t{1} << (at % 64);
    part_[at].value = std::bit_cast<decltype(Record::value)>(v);
    ++n_;
  }
  /// The groups parked since start().
  std::size_t size() const noexcept { return n_; }
  /// Writes the marked groups, in place order, to `values` and `rows` (room for size()).
  template <class Out, class Row>
  void write(Out* values, Row* rows) const {
    std::size_t g = 0;
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1) {
        const Record& r = part_[w * 64 + static_cast<std::size_t>(std::countr_zero(b))];
        const auto value = r.value;  // a copy: a packed field binds to no reference
        values[g] = std::bit_cast<Out>(value);
        rows[g] = r.row;
        ++g;
      }
    }
    NATIVE_CHECK(g == n_, msg::kFaultGroupLengths);
  }

 private:
  std::span<Record> part_;
  Vec<std::uint64_t> bits_;
  std::size_t n_ = 0;
};

/// Parts ahead of the one a window reads whose groups in the window it fetches.
inline constexpr std::size_t kPrefetchParts = 4;

/// Rows a window of the merge covers: its values, placed by row, and its bitmap stay in L2.
inline constexpr std::uint64_t kMergeWindowRows = std::uint64_t{1} << 15;

/// The groups of `parts`, each ascending by first row, in first-row order, their keys read
/// from `keys` at their first rows. Each window marks the first rows of every part's groups in
/// it in a bitmap and parks their values by row, then writes them in bitmap order. The parts
/// are freed.
template <class Keys, class Out, class Row>
Grouped<Out, Row> merge_by_first_row(const Keys& keys, Vec<FirstRowGroups<Out, Row>>& parts) {
  const std::size_t n_parts = parts.size();
  std::uint64_t n = 0, row_end = 0;  // groups; past the last first row
  for (std::size_t r = 0; r < n_parts; ++r) {
    NATIVE_CHECK(parts[r].values.size() == parts[r].size(), msg::kFaultGroupLengths);
    n += parts[r].size();
    if (parts[r].size() != 0) row_end = std::max<std::uint64_t>(row_end, parts[r].rows.back() + 1);
  }
  const std::size_t n_windows = static_cast<std::size_t>((row_end + kMergeWindowRows - 1) /
                                                         kMergeWindowRows);
  // cut[k * n_parts + r]: the first group of part r in window k or later (one walk along
  // each part); base[k]: the first place of window k's groups.
  Vec<std::uint64_t> cut((n_windows + 1) * n_parts);
  Vec<std::uint64_t> base(n_windows + 1);
  pool::run_in_pool([&] {
    tbb::parallel_for(std::size_t{0}, n_parts, [&](std::size_t r) {
      const std::span<const Row> rows(parts[r].rows);
      std::size_t k = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Ascending rows keep k within the windows and every group within its window.
        NATIVE_CHECK(i == 0 || rows[i - 1] < rows[i], msg::kFaultGroupLengths);
        while (rows[i] >= k * kMergeWindowRows) cut[k++ * n_parts + r] = i;
      }
      while (k <= n_windows) cut[k++ * n_parts + r] = rows.size();
    });
    tbb::parallel_for(std::size_t{0}, n_windows + 1, [&](std::size_t k) {
      std::uint64_t before = 0;
      for (std::size_t r = 0; r < n_parts; ++r) before += cut[k * n_parts + r];
      base[k] = before;
    });
  });
  NATIVE_CHECK(base[n_windows] == n, msg::kFaultGroupLengths);

  Grouped<Out, Row> out;
  out.keys.resize(1);
  out.keys[0].resize(n);
  out.values.resize(n);
  out.row_ordered = true;
  constexpr std::size_t kWords = kMergeWindowRows / 64;
  // Part r's groups in window k, fetched a few parts ahead: a window reads a short stretch of
  // every part, too many streams for the hardware to follow.
  const auto prefetch = [&](std::size_t k, std::size_t r) {
    const FirstRowGroups<Out, Row>& part = parts[r];
    const std::uint64_t from = cut[k * n_parts + r], to = cut[(k + 1) * n_parts + r];
    for (std::uint64_t i = from; i < to; i += kCacheLine / sizeof(Out)) {
      __builtin_prefetch(part.values.data() + i);
    }
    for (std::uint64_t i = from; i < to; i += kCacheLine / sizeof(Row)) {
      __builtin_prefetch(part.rows.data() + i);
    }
  };
  pool::run_in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_windows, 1),
        [&](const tbb::blocked_range<std::size_t>& windows) {
          Vec<std::uint64_t> bits(kWords);
          Vec<Out> parked(kMergeWindowRows);
          for (std::size_t k = windows.begin(); k < windows.end(); ++k) {
            const std::uint64_t lo = k * kMergeWindowRows;
            std::fill(bits.begin(), bits.end(), 0);
            for (std::size_t r = 0; r < n_parts; ++r) {
              if (r + kPrefetchParts < n_parts) prefetch(k, r + kPrefetchParts);
              const FirstRowGroups<Out, Row>& part = parts[r];
              for (std::uint64_t i = cut[k * n_parts + r]; i < cut[(k + 1) * n_parts + r]; ++i) {
                const std::uint64_t at = part.rows[i] - lo;
                NATIVE_CHECK(((bits[at / 64] >> (at % 64)) & 1) == 0, msg::kFaultGroupLengths);
                bits[at / 64] |= std::uint64_t{1} << (at % 64);
                parked[at] = part.values[i];
              }
            }
            // Plain stores: the lines are written whole and read by the caller soon after;
            // 8-byte streaming stores cost some hosts several times the time.
            std::uint64_t g = base[k];
            for (std::size_t w = 0; w < kWords; ++w) {
              for (std::uint64_t b = bits[w]; b != 0; b &= b - 1) {
                const std::uint64_t at = w * 64 + static_cast<std::uint64_t>(std::countr_zero(b));
                out.keys[0][g] = keys(lo + at);
                out.values[g] = parked[at];
                ++g;
              }
            }
            NATIVE_CHECK(g == base[k + 1], msg::kFaultGroupLengths);
          }
        });
  });
  parts = Vec<FirstRowGroups<Out, Row>>();
  return out;
}

}  // namespace native::groupby
