// The order step: permutations of the groups and the one move of their columns.
// Runs without the GIL.
#include "groupby/order.hpp"

#include <algorithm>
#include <numeric>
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

/// Groups a task of a parallel pass over the groups takes at least: enough to amortise it.
constexpr std::size_t kGroupGrain = std::size_t{1} << 14;

/// Runs body(j) for j in [0, n) on the pool. The reads behind each j are random, so one
/// thread would wait on memory for every group; the result does not depend on the split.
template <class Body>
void for_each_group(std::size_t n, Body&& body) {
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGroupGrain),
                      [&](const tbb::blocked_range<std::size_t>& groups) {
                        for (std::size_t j = groups.begin(); j < groups.end(); ++j) body(j);
                      });
  });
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

/// One-word keys sorted as records of (flipped key, value): a permutation gathered afterwards
/// would read every key and value at random. The order is that of a stable sort of positions.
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
    recs[j] = Rec{keys::order_word(keys[j]), g.values[j]};
  });
  sort::radix_sort_records<8>(recs, [](const Rec& r) { return r.flipped; });
  for_each_group(n, [&](std::size_t j) {
    keys[j] = keys::key_of_order_word(recs[j].flipped);
    g.values[j] = recs[j].value;
  });
}

sort::Perm perm_by(std::span<const std::uint32_t> rows) { return sort::radix_sort_perm_by_u32(rows); }
sort::Perm perm_by(std::span<const std::uint64_t> rows) { return sort::radix_sort_perm_by_u64(rows); }

/// Moves the groups into first-row order; their first rows stay where they were.
template <class Out, class Row>
void place_by_first_row(Grouped<Out, Row>& g) {
  const std::span<const Row> rows(g.first_rows);
  if (g.size() >= sort::kRadixSortMinLen) {
    sort::FirstRowRanks ranks;
    if (ranks.build(rows)) {
      // Ranks map the groups one to one onto [0, n), as move_groups needs.
      move_groups(g, [&](std::size_t j) {
        return std::pair<std::uint64_t, std::uint64_t>(j, ranks.rank(rows[j]));
      });
      return;
    }
  }
  gather(g, perm_by(rows));
}

/// Group a before group b below the radix threshold: key words as signed, column 0 first,
/// then the smaller index.
template <class Out, class Row>
bool compare_group_keys(const Grouped<Out, Row>& g, std::uint64_t a, std::uint64_t b) {
  NATIVE_CHECK(a < g.size() && b < g.size(), msg::kFaultGroupLengths);
  for (const auto& col : g.keys) {
    NATIVE_CHECK(col.size() == g.size(), msg::kFaultGroupLengths);
    if (col[a] != col[b]) return col[a] < col[b];
  }
  return a < b;
}

}  // namespace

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
