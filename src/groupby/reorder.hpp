// Putting a single-key result in a fixed order, in place: ascending key order (comparison sort
// below kRadixSortMinLen groups, parallel radix sort from there on) or ascending first row.
// A reorder gathers both vectors through a permutation into new vectors of exact size.
// Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "pool/pool.hpp"
#include "sort/first_rows.hpp"
#include "sort/radix.hpp"
#include "sort/records.hpp"

namespace native::groupby {

/// Group keys and aggregated values, entry g of each describing group g.
template <class Out>
struct SingleKeyResult {
  Vec<std::int64_t> keys;
  Vec<Out> values;
};

/// Replaces both vectors by their entries in `perm` order.
template <class Out>
void apply_permutation(SingleKeyResult<Out>& r, std::span<const std::uint64_t> perm) {
  const std::size_t n = r.keys.size();
  NATIVE_CHECK(r.values.size() == n && perm.size() == n, "reorder: lengths disagree");
  Vec<std::int64_t> keys;
  Vec<Out> values;
  keys.reserve(n);
  values.reserve(n);
  for (std::uint64_t p : perm) {
    NATIVE_CHECK(p < n, "reorder: position out of range");
    keys.push_back(r.keys[p]);
    values.push_back(r.values[p]);
  }
  r.keys = std::move(keys);
  r.values = std::move(values);
}

/// Sorts the groups as records by `sort_key(g)` (an unsigned key of KeyBytes bytes) and
/// writes them back into new vectors of exact size: the same order a permutation would give.
template <int KeyBytes, class Out, class SortKeyOf>
void sort_groups_by(SingleKeyResult<Out>& r, SortKeyOf sort_key) {
  using SortKey = decltype(sort_key(std::size_t{0}));
  struct Rec {
    SortKey sort_key;
    std::int64_t key;
    Out value;
  };
  const std::size_t n = r.keys.size();
  NATIVE_CHECK(r.values.size() == n, "reorder: lengths disagree");
  Vec<Rec> recs(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, sort::kRecordChunk), [&](auto range) {
      for (std::size_t g = range.begin(); g < range.end(); ++g) {
        recs[g] = Rec{sort_key(g), r.keys[g], r.values[g]};
      }
    });
  });
  sort::radix_sort_records<KeyBytes>(recs, [](const Rec& x) { return x.sort_key; });
  Vec<std::int64_t> keys(n);
  Vec<Out> values(n);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, sort::kRecordChunk), [&](auto range) {
      for (std::size_t g = range.begin(); g < range.end(); ++g) {
        keys[g] = recs[g].key;
        values[g] = recs[g].value;
      }
    });
  });
  r.keys = std::move(keys);
  r.values = std::move(values);
}

template <class Out>
void reorder_single_result_by_key(SingleKeyResult<Out>& r) {
  if (r.values.empty()) return;
  const std::size_t n = r.keys.size();
  if (n >= sort::kRadixSortMinLen) {
    // Flipping the sign bit makes unsigned order the signed order.
    sort_groups_by<8>(r, [&](std::size_t g) {
      return static_cast<std::uint64_t>(r.keys[g]) ^ 0x8000000000000000ull;
    });
    return;
  }
  sort::Perm perm(n);
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  const auto& keys = r.keys;
  std::sort(perm.begin(), perm.end(), [&](std::uint64_t a, std::uint64_t b) {
    return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
  });
  apply_permutation(r, perm);
}

/// Ascending order of `first_rows` (parallel to the groups); `first_rows` is only read. Each
/// group moves straight to its first row's rank where the first rows are dense enough for a
/// bitmap, else the groups are sorted by first row; both give the one order.
template <class Idx, class Out>
void reorder_single_result_by_first_seen(SingleKeyResult<Out>& r,
                                         std::span<const Idx> first_rows) {
  if (r.values.empty()) return;
  const std::size_t n = r.keys.size();
  NATIVE_CHECK(first_rows.size() == n, "reorder: first rows do not match groups");
  sort::FirstRowRanks ranks;
  if (n >= sort::kRadixSortMinLen && ranks.build(first_rows)) {
    Vec<std::int64_t> keys(n);
    Vec<Out> values(n);
    pool::run_in_pool([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, sort::kRecordChunk), [&](auto range) {
        for (std::size_t g = range.begin(); g < range.end(); ++g) {
          const std::uint64_t d = ranks.rank(first_rows[g]);
          NATIVE_CHECK(d < n, "reorder: position out of range");
          keys[d] = r.keys[g];
          values[d] = r.values[g];
        }
      });
    });
    r.keys = std::move(keys);
    r.values = std::move(values);
    return;
  }
  sort_groups_by<sizeof(Idx)>(r, [&](std::size_t g) { return first_rows[g]; });
}

}  // namespace native::groupby
