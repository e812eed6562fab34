// The orderings of a multi-key result: by key tuple and by first row. Runs without the GIL.
#include "multikey/result.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <type_traits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/fault.hpp"
#include "common/messages.hpp"
#include "pool/pool.hpp"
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

/// Replaces keys and values by their groups in `perm` order; `order` ends absent.
template <class Out>
void gather_groups(MultiKeyResult<Out>& result, std::span<const std::uint64_t> perm) {
  const std::size_t n = result.values.size();
  const std::size_t k = result.n_keys;
  NATIVE_CHECK(perm.size() == n, msg::kFaultReorderLengths);
  NATIVE_CHECK(result.keys.size() == n * k, msg::kFaultReorderLengths);
  Vec<std::int64_t> keys;
  Vec<Out> values;
  keys.resize(result.keys.size());
  values.resize(n);
  const std::int64_t* from = result.keys.data();
  std::int64_t* to = keys.data();
  for_each_group(n, [&](std::size_t j) {
    const std::uint64_t g = perm[j];
    NATIVE_CHECK(g < n, msg::kFaultReorderLengths);
    for (std::size_t i = 0; i < k; ++i) to[j * k + i] = from[g * k + i];
    values[j] = result.values[g];
  });
  result.keys = std::move(keys);
  result.values = std::move(values);
  result.order.reset();
}

/// Bitmap words per group up to which first-seen order comes from ranks in a bitmap of the
/// first rows rather than from a sort: past it the first rows are too sparse to pay for it.
constexpr std::size_t kBitmapWordsPerGroup = 8;

/// The rank of each first row among all of them, read off a bitmap of the first rows. First
/// rows are distinct in every driver result (each row is in one group), so a group's place in
/// first-seen order is its first row's rank: no sort at all.
class FirstRowRanks {
 public:
  /// False when the first rows are too sparse for a bitmap or two of them are equal.
  template <class Idx>
  bool build(std::span<const Idx> first_rows) {
    const std::uint64_t max_row = *std::max_element(first_rows.begin(), first_rows.end());
    const std::size_t n_words = static_cast<std::size_t>(max_row / 64) + 1;
    if (n_words / kBitmapWordsPerGroup > first_rows.size()) return false;
    bits_.assign(n_words, 0);
    for (const Idx row : first_rows) {
      const std::uint64_t bit = std::uint64_t{1} << (row % 64);
      if ((bits_[row / 64] & bit) != 0) return false;
      bits_[row / 64] |= bit;
    }
    before_.resize(n_words);
    std::uint64_t run = 0;
    for (std::size_t w = 0; w < n_words; ++w) {
      before_[w] = run;
      run += static_cast<std::uint64_t>(std::popcount(bits_[w]));
    }
    return true;
  }
  std::uint64_t rank(std::uint64_t row) const noexcept {
    const std::uint64_t below = bits_[row / 64] & ((std::uint64_t{1} << (row % 64)) - 1);
    return before_[row / 64] + static_cast<std::uint64_t>(std::popcount(below));
  }

 private:
  Vec<std::uint64_t> bits_;
  Vec<std::uint64_t> before_;  // set bits in the words before each word
};

/// Replaces keys and values by their groups moved to place_of(g); `order` ends absent.
/// place_of must map the groups one to one onto [0, n).
template <class Out, class PlaceOf>
void scatter_groups(MultiKeyResult<Out>& result, PlaceOf&& place_of) {
  const std::size_t n = result.values.size();
  const std::size_t k = result.n_keys;
  NATIVE_CHECK(result.keys.size() == n * k, msg::kFaultReorderLengths);
  Vec<std::int64_t> keys;
  Vec<Out> values;
  keys.resize(result.keys.size());
  values.resize(n);
  const std::int64_t* from = result.keys.data();
  std::int64_t* to = keys.data();
  for_each_group(n, [&](std::size_t g) {
    const std::uint64_t d = place_of(g);
    NATIVE_CHECK(d < n, msg::kFaultReorderLengths);
    for (std::size_t i = 0; i < k; ++i) to[d * k + i] = from[g * k + i];
    values[d] = result.values[g];
  });
  result.keys = std::move(keys);
  result.values = std::move(values);
  result.order.reset();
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
  FirstRowRanks ranks;
  if (ranks.build(first_rows)) {
    scatter_groups(result, [&](std::size_t g) { return ranks.rank(first_rows[g]); });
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
