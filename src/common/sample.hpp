// The route choice of the group-by kernels: partitioning the rows costs the same whatever the
// group count, merging per-chunk maps grows with it; on 10 million rows the two cross near
// 70000 groups (measured on 8 threads). The estimate counts distinct keys in evenly spread
// runs of consecutive rows, which are cheap to read. It only picks a route: both routes give
// the same results. No Python here.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/alloc.hpp"

namespace native {

/// True when the rows hold about 60000 groups or more. `key_at(row)` gives the row's key.
template <class Key, class Hash, class KeyAt>
bool many_groups_sampled(std::size_t n_rows, KeyAt key_at) {
  constexpr std::size_t kRuns = 64, kRunRows = 1024, kSample = kRuns * kRunRows;
  // Below this many rows per-chunk maps stay cheap however many groups there are.
  constexpr std::size_t kMinRows = std::size_t{1} << 21;
  if (n_rows < kMinRows) return false;
  boost::unordered_flat_set<Key, Hash, std::equal_to<>, Allocator<Key>> seen;
  seen.reserve(kSample);
  const std::size_t stride = n_rows / kRuns;
  for (std::size_t r = 0; r < kRuns; ++r) {
    for (std::size_t j = 0; j < kRunRows; ++j) seen.insert(key_at(r * stride + j));
  }
  // Three fifths of the sample distinct: about 60000 groups or more.
  return seen.size() * 5 > kSample * 3;
}

}  // namespace native
