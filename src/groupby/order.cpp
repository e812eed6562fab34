// The order step: permutations of the groups and the one move of their columns.
// Runs without the GIL.
#include "groupby/order.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/fault.hpp"
#include "common/messages.hpp"
#include "keys/encode.hpp"
#include "pool/pool.hpp"
#include "sort/first_rows.hpp"
#include "sort/radix.hpp"
#include "sort/records.hpp"

namespace native::groupby {

namespace {

/// Groups per piece of a parallel pass over the groups: enough to amortise a task.
constexpr std::size_t kGroupGrain = std::size_t{1} << 14;

/// Runs body(j) for j in [0, n) on the pool, in pieces of at least `grain`.
template <class Body>
void for_each_index(std::size_t n, std::size_t grain, Body&& body) {
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& piece) {
                        for (std::size_t j = piece.begin(); j < piece.end(); ++j) body(j);
                      });
  });
}

/// Runs body(j) for j in [0, n) on the pool. The reads behind each j are random, so one
/// thread would wait on memory for every group; the result does not depend on the split.
template <class Body>
void for_each_group(std::size_t n, Body&& body) {
  for_each_index(n, kGroupGrain, body);
}

/// Replaces the key columns and values by new ones with the groups moved as `move(j)` =
/// (from, to) says for j in [0, n); the moves must cover [0, n) one to one on both sides.
template <class Out, class Row, class Move>
void move_groups(Grouped<Out, Row>& g, Move&& move) {
  const std::size_t n = g.size();
  for (const auto& col : g.keys) NATIVE_CHECK(col.size() == n, msg::kFaultGroupLengths);
  std::vector<Vec<std::int64_t>> keys(g.keys.size());
  for (auto& col : keys) col.resize(n);
  Vec<Out> values(n);
  for_each_group(n, [&](std::size_t j) {
    const auto [src, dst] = move(j);
    NATIVE_CHECK(src < n && dst < n, msg::kFaultGroupLengths);
    for (std::size_t c = 0; c < keys.size(); ++c) keys[c][dst] = g.keys[c][src];
    values[dst] = g.values[src];
  });
  g.keys = std::move(keys);
  g.values = std::move(values);
}

/// Puts group perm[j] at place j.
template <class Out, class Row>
void gather(Grouped<Out, Row>& g, std::span<const std::uint64_t> perm) {
  NATIVE_CHECK(perm.size() == g.size(), msg::kFaultGroupLengths);
  move_groups(g, [&](std::size_t j) { return std::pair<std::uint64_t, std::uint64_t>(perm[j], j); });
}

/// One-word keys in key order as records of (flipped key, value): the records move through
/// the passes instead of a permutation being gathered through afterwards, which would read
/// every key and value at random. The order is the one a stable sort of positions gives.
template <class Out, class Row>
void sort_one_word_keys(Grouped<Out, Row>& g) {
  struct Rec {
    std::uint64_t flipped;  // the key with its sign bit flipped: unsigned order is signed order
    Out value;
  };
  const std::size_t n = g.size();
  auto& keys = g.keys[0];
  NATIVE_CHECK(keys.size() == n, msg::kFaultGroupLengths);
  Vec<Rec> recs(n);
  for_each_group(n, [&](std::size_t j) {
    recs[j] = Rec{static_cast<std::uint64_t>(keys[j]) ^ keys::kSignBit, g.values[j]};
  });
  sort::radix_sort_records<8>(recs, [](const Rec& r) { return r.flipped; });
  for_each_group(n, [&](std::size_t j) {
    keys[j] = static_cast<std::int64_t>(recs[j].flipped ^ keys::kSignBit);
    g.values[j] = recs[j].value;
  });
}

sort::Perm perm_by(std::span<const std::uint32_t> rows) { return sort::radix_sort_perm_by_u32(rows); }
sort::Perm perm_by(std::span<const std::uint64_t> rows) { return sort::radix_sort_perm_by_u64(rows); }

/// Most runs of ascending first rows that are merged: a route that leaves each partition's
/// groups in first-row order gives one run a partition. More are placed by their ranks.
constexpr std::size_t kMaxMergeRuns = 1024;
/// Groups a window of the merge places on average: its stretch of the output stays in cache.
constexpr std::size_t kMergeWindowGroups = std::size_t{1} << 14;

/// Where the strictly ascending runs of `rows` start, then rows.size(); nothing when there
/// are more than kMaxMergeRuns of them.
template <class Row>
std::optional<Vec<std::uint64_t>> ascending_runs(std::span<const Row> rows) {
  const std::size_t n = rows.size();
  const std::size_t n_pieces = (n + kGroupGrain - 1) / kGroupGrain;
  const auto starts_run = [&](std::size_t j) { return j == 0 || rows[j - 1] >= rows[j]; };
  // Runs starting in each piece, then where the piece's starts go.
  Vec<std::uint64_t> at(n_pieces + 1, 0);
  for_each_index(n_pieces, 1, [&](std::size_t c) {
    const std::size_t lo = c * kGroupGrain, hi = std::min(n, lo + kGroupGrain);
    std::uint64_t count = lo == 0 ? 1 : 0;
    // Without the test for row 0 the loop compiles to vector compares.
    for (std::size_t j = std::max<std::size_t>(lo, 1); j < hi; ++j) count += rows[j - 1] >= rows[j];
    at[c + 1] = count;
  });
  for (std::size_t c = 0; c < n_pieces; ++c) at[c + 1] += at[c];
  if (at[n_pieces] > kMaxMergeRuns) return std::nullopt;
  Vec<std::uint64_t> starts(at[n_pieces] + 1);
  for_each_index(n_pieces, 1, [&](std::size_t c) {
    std::uint64_t pos = at[c];
    for (std::size_t j = c * kGroupGrain; j < std::min(n, (c + 1) * kGroupGrain); ++j) {
      if (starts_run(j)) starts[pos++] = j;
    }
  });
  starts[at[n_pieces]] = n;
  return starts;
}

/// Puts the groups in first-row order when their first rows ascend within each run that
/// `runs` starts (then n). The rows are cut into windows of equal width; each window places
/// the groups whose first rows fall in it, from every run, by their ranks in a bitmap of its
/// own rows, so the reads follow the runs and the writes stay in the window's stretch of the
/// output. False, with the groups untouched, when the first rows are too sparse for the
/// bitmaps or two of them are equal.
template <class Out, class Row>
bool merge_runs(Grouped<Out, Row>& g, std::span<const std::uint64_t> runs) {
  const std::size_t n = g.size(), n_runs = runs.size() - 1;
  const std::span<const Row> rows(g.first_rows);
  std::uint64_t max_row = 0;
  for (std::size_t r = 0; r < n_runs; ++r) {
    max_row = std::max<std::uint64_t>(max_row, rows[runs[r + 1] - 1]);
  }
  if (max_row / 64 / sort::kBitmapWordsPerGroup > n) return false;
  std::size_t n_windows = std::max<std::size_t>(1, n / kMergeWindowGroups);
  const std::uint64_t width = (max_row / n_windows / 64 + 1) * 64;  // whole bitmap words
  n_windows = static_cast<std::size_t>(max_row / width) + 1;

  // cut[k * n_runs + r]: where run r reaches the rows of window k (one walk along each run);
  // base[k]: the first place of window k's groups.
  Vec<std::uint64_t> cut((n_windows + 1) * n_runs);
  for_each_index(n_runs, 1, [&](std::size_t r) {
    std::size_t k = 0;
    std::uint64_t next = width;  // the first row of window k + 1
    cut[r] = runs[r];
    for (std::uint64_t i = runs[r]; i < runs[r + 1]; ++i) {
      while (rows[i] >= next) {
        cut[++k * n_runs + r] = i;
        next += width;
      }
    }
    while (k < n_windows) cut[++k * n_runs + r] = runs[r + 1];
  });
  Vec<std::uint64_t> base(n_windows + 1);
  for_each_index(n_windows + 1, 64, [&](std::size_t k) {
    std::uint64_t before = 0;
    for (std::size_t r = 0; r < n_runs; ++r) before += cut[k * n_runs + r] - runs[r];
    base[k] = before;
  });
  NATIVE_CHECK(base[n_windows] == n, msg::kFaultGroupLengths);

  for (const auto& col : g.keys) NATIVE_CHECK(col.size() == n, msg::kFaultGroupLengths);
  std::vector<Vec<std::int64_t>> keys(g.keys.size());
  for (auto& col : keys) col.resize(n);
  Vec<Out> values(n);
  std::atomic<bool> tie{false};
  for_each_index(n_windows, 1, [&](std::size_t k) {
    const std::uint64_t lo = k * width;
    Vec<std::uint64_t> bits(width / 64, 0);
    Vec<std::uint64_t> below(width / 64);  // groups of the window in the words before
    for (std::size_t r = 0; r < n_runs; ++r) {
      for (std::uint64_t i = cut[k * n_runs + r]; i < cut[(k + 1) * n_runs + r]; ++i) {
        const std::uint64_t at = rows[i] - lo;
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if ((bits[at / 64] & bit) != 0) {
          tie.store(true, std::memory_order_relaxed);
          return;
        }
        bits[at / 64] |= bit;
      }
    }
    std::uint64_t run = base[k];
    for (std::size_t w = 0; w < bits.size(); ++w) {
      below[w] = run;
      run += static_cast<std::uint64_t>(std::popcount(bits[w]));
    }
    for (std::size_t r = 0; r < n_runs; ++r) {
      for (std::uint64_t i = cut[k * n_runs + r]; i < cut[(k + 1) * n_runs + r]; ++i) {
        const std::uint64_t at = rows[i] - lo;
        const std::uint64_t dst =
            below[at / 64] +
            static_cast<std::uint64_t>(std::popcount(bits[at / 64] & ((std::uint64_t{1} << (at % 64)) - 1)));
        NATIVE_CHECK(dst < n, msg::kFaultGroupLengths);
        for (std::size_t c = 0; c < keys.size(); ++c) keys[c][dst] = g.keys[c][i];
        values[dst] = g.values[i];
      }
    }
  });
  if (tie.load()) return false;
  g.keys = std::move(keys);
  g.values = std::move(values);
  return true;
}

/// Moves the groups into first-row order; their first rows stay where they were.
template <class Out, class Row>
void place_by_first_row(Grouped<Out, Row>& g) {
  const std::span<const Row> rows(g.first_rows);
  if (g.size() >= sort::kRadixSortMinLen) {
    if (const auto runs = ascending_runs(rows); runs && merge_runs(g, *runs)) return;
    sort::FirstRowRanks ranks;
    if (ranks.build(rows)) {
      // Group j moves to its first row's rank, which maps the groups one to one onto [0, n).
      move_groups(g, [&](std::size_t j) {
        return std::pair<std::uint64_t, std::uint64_t>(j, ranks.rank(rows[j]));
      });
      return;
    }
  }
  gather(g, perm_by(rows));
}

}  // namespace

template <class Out, class Row>
bool compare_group_keys(const Grouped<Out, Row>& g, std::uint64_t a, std::uint64_t b) {
  NATIVE_CHECK(a < g.size() && b < g.size(), msg::kFaultGroupLengths);
  for (const auto& col : g.keys) {
    NATIVE_CHECK(col.size() == g.size(), msg::kFaultGroupLengths);
    if (col[a] != col[b]) return col[a] < col[b];
  }
  return a < b;
}

template <class Out, class Row>
void order_by_key(Grouped<Out, Row>& g) {
  const std::size_t n = g.size();
  if (g.key_ordered || n == 0) {
    g.key_ordered = true;
    return;
  }
  sort::Perm perm;
  if (n < sort::kRadixSortMinLen) {
    perm.resize(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    std::sort(perm.begin(), perm.end(),
              [&](std::uint64_t a, std::uint64_t b) { return compare_group_keys(g, a, b); });
  } else if (g.keys.size() == 1) {
    sort_one_word_keys(g);
    g.key_ordered = true;
    return;
  } else {
    // Stable passes, last column first: after column 0 the order is lexicographic, and equal
    // tuples keep ascending group index, as the comparison sort orders them.
    perm.resize(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    for (std::size_t c = g.keys.size(); c-- > 0;) {
      NATIVE_CHECK(g.keys[c].size() == n, msg::kFaultGroupLengths);
      perm = sort::radix_sort_perm_by_i64_for_indices(g.keys[c], std::move(perm));
    }
  }
  gather(g, perm);
  g.key_ordered = true;
}

template <class Out, class Row>
void order_by_first_row(Grouped<Out, Row>& g) {
  static_assert(kKeepsRows<Row>, "first-row order needs first rows");
  const std::size_t n = g.size();
  // Checked before the early return: first rows without groups are lost groups, not none.
  NATIVE_CHECK(g.first_rows.size() == (g.row_ordered ? 0 : n), msg::kFaultGroupLengths);
  if (n != 0 && !g.row_ordered) place_by_first_row(g);
  g.first_rows = Vec<Row>();
  g.key_ordered = false;
  g.row_ordered = true;
}

NATIVE_ORDER_INSTANCES(, double)
NATIVE_ORDER_INSTANCES(, std::int64_t)

}  // namespace native::groupby
