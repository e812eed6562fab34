// The orderings of a multi-key result: by key tuple and by first row. Runs without the GIL.
#include "multikey/result.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/fault.hpp"
#include "common/messages.hpp"
#include "pool/pool.hpp"
#include "sort/first_rows.hpp"
#include "sort/radix.hpp"

namespace native::multikey {

namespace {

/// Groups per piece of the parallel gather and column build: enough to amortise a task.
constexpr std::size_t kGroupGrain = std::size_t{1} << 14;

/// Runs body(j) for j in [0, n) on the pool. The reads behind each j are random, so one
/// thread would wait on memory for every group; the result does not depend on the split.
template <class Body>
void for_each_group(std::size_t n, Body&& body) {
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGroupGrain),
                      [&](const tbb::blocked_range<std::size_t>& piece) {
                        for (std::size_t j = piece.begin(); j < piece.end(); ++j) body(j);
                      });
  });
}

/// Replaces keys and values by the groups moved as `move(j)` = (from, to) says for j in
/// [0, n); the moves must cover [0, n) one to one on both sides. `order` ends absent.
template <class Out, class Move>
void move_groups(MultiKeyResult<Out>& result, Move&& move) {
  const std::size_t n = result.values.size();
  const std::size_t k = result.n_keys;
  NATIVE_CHECK(result.keys.size() == n * k, msg::kFaultReorderLengths);
  Vec<std::int64_t> keys;
  Vec<Out> values;
  keys.resize(result.keys.size());
  values.resize(n);
  const std::int64_t* from = result.keys.data();
  std::int64_t* to = keys.data();
  for_each_group(n, [&](std::size_t j) {
    const auto [src, dst] = move(j);
    NATIVE_CHECK(src < n && dst < n, msg::kFaultReorderLengths);
    for (std::size_t i = 0; i < k; ++i) to[dst * k + i] = from[src * k + i];
    values[dst] = result.values[src];
  });
  result.keys = std::move(keys);
  result.values = std::move(values);
  result.order.reset();
}

/// Replaces keys and values by their groups in `perm` order; `order` ends absent.
template <class Out>
void gather_groups(MultiKeyResult<Out>& result, std::span<const std::uint64_t> perm) {
  NATIVE_CHECK(perm.size() == result.values.size(), msg::kFaultReorderLengths);
  move_groups(result, [&](std::size_t j) {
    return std::pair<std::uint64_t, std::uint64_t>(perm[j], j);
  });
}



/// Orders the groups stably by first row. From kRadixSortMinLen groups: by rank where the
/// first rows allow, else by a radix sort on the pool (on one thread the scatter of a million
/// first rows took as long as the partition step of a whole call). All paths give one order.
template <class Out, class Idx>
void reorder_by_first_rows(MultiKeyResult<Out>& result, std::span<const Idx> first_rows) {
  // Checked before the early return: first rows without groups are lost groups, not none.
  NATIVE_CHECK(first_rows.size() == result.values.size(), msg::kFaultReorderLengths);
  const std::size_t n = first_rows.size();
  if (n == 0) return;
  if (n < sort::kRadixSortMinLen) {
    if constexpr (std::is_same_v<Idx, std::uint32_t>) {
      gather_groups(result, sort::radix_sort_perm_by_u32(first_rows));
    } else {
      gather_groups(result, sort::radix_sort_perm_by_u64(first_rows));
    }
    return;
  }
  sort::FirstRowRanks ranks;
  if (ranks.build(first_rows)) {
    // Group g moves to its first row's rank, which maps the groups one to one onto [0, n).
    move_groups(result, [&](std::size_t g) {
      return std::pair<std::uint64_t, std::uint64_t>(g, ranks.rank(first_rows[g]));
    });
    return;
  }
  Vec<std::uint64_t> keys;
  sort::Perm identity;
  keys.resize(n);
  identity.resize(n);
  for_each_group(n, [&](std::size_t j) {
    keys[j] = first_rows[j];
    identity[j] = j;
  });
  gather_groups(result, sort::radix_sort_perm_by_u64_for_indices_par(keys, identity));
}

}  // namespace

template <class Out>
bool compare_group_keys(const MultiKeyResult<Out>& result, std::uint64_t a, std::uint64_t b) {
  const std::size_t k = result.n_keys;
  NATIVE_CHECK(a < result.values.size() && b < result.values.size(), msg::kFaultReorderLengths);
  NATIVE_CHECK((a + 1) * k <= result.keys.size() && (b + 1) * k <= result.keys.size(),
               msg::kFaultReorderLengths);
  const std::int64_t* ka = result.keys.data() + a * k;
  const std::int64_t* kb = result.keys.data() + b * k;
  for (std::size_t i = 0; i < k; ++i) {
    if (ka[i] != kb[i]) return ka[i] < kb[i];
  }
  return a < b;
}

template <class Out>
void sort_groupby_result(MultiKeyResult<Out>& result) {
  const std::size_t n = result.values.size();
  if (n == 0) return;
  const std::size_t k = result.n_keys;
  NATIVE_CHECK(result.keys.size() == n * k, msg::kFaultReorderLengths);
  sort::Perm perm(n);
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  if (n < sort::kRadixSortMinLen) {
    std::sort(perm.begin(), perm.end(), [&](std::uint64_t a, std::uint64_t b) {
      return compare_group_keys(result, a, b);
    });
  } else {
    // Stable passes, last column first: after column 0 the order is lexicographic, and
    // equal tuples keep ascending group index, as the comparison path orders them.
    Vec<std::uint64_t> column;
    column.resize(n);
    for (std::size_t c = k; c-- > 0;) {
      for_each_group(n, [&](std::size_t g) {
        // Flipping the sign bit makes unsigned order the signed order.
        column[g] = static_cast<std::uint64_t>(result.keys[g * k + c]) ^ 0x8000000000000000ull;
      });
      perm = sort::radix_sort_perm_by_u64_for_indices_par(column, perm);
    }
  }
  gather_groups(result, perm);
}

template <class Out>
void reorder_result_by_first_seen_u32(MultiKeyResult<Out>& result,
                                      std::span<const std::uint32_t> first_rows) {
  reorder_by_first_rows(result, first_rows);
}

template <class Out>
void reorder_result_by_first_seen_u64(MultiKeyResult<Out>& result,
                                      std::span<const std::uint64_t> first_rows) {
  reorder_by_first_rows(result, first_rows);
}

template void sort_groupby_result(MultiKeyResult<double>&);
template void sort_groupby_result(MultiKeyResult<std::int64_t>&);
template void reorder_result_by_first_seen_u32(MultiKeyResult<double>&,
                                               std::span<const std::uint32_t>);
template void reorder_result_by_first_seen_u32(MultiKeyResult<std::int64_t>&,
                                               std::span<const std::uint32_t>);
template void reorder_result_by_first_seen_u64(MultiKeyResult<double>&,
                                               std::span<const std::uint64_t>);
template void reorder_result_by_first_seen_u64(MultiKeyResult<std::int64_t>&,
                                               std::span<const std::uint64_t>);
template bool compare_group_keys(const MultiKeyResult<double>&, std::uint64_t, std::uint64_t);
template bool compare_group_keys(const MultiKeyResult<std::int64_t>&, std::uint64_t,
                                 std::uint64_t);

}  // namespace native::multikey
