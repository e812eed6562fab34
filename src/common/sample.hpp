// The route choice between per-chunk maps and partitions: partitioning the rows costs the same
// whatever the group count, merging per-chunk maps grows with it; on 10 million rows the two
// cross near 70000 groups (measured on 8 threads). The estimate counts distinct keys in evenly
// spread runs of consecutive rows, which are cheap to read; inputs no larger than the sample
// are counted whole. It only picks a route: both routes give the same results. No Python here.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/alloc.hpp"

namespace native {

/// True when the rows hold about 60000 groups or more, or, in inputs smaller than the sample,
/// when three rows in five are distinct. `key_at(row)` gives the row's key.
template <class Key, class Hash, class KeyAt>
bool many_groups_sampled(std::size_t n_rows, KeyAt key_at) {
  constexpr std::size_t kRuns = 64, kRunRows = 1024, kSample = kRuns * kRunRows;
  boost::unordered_flat_set<Key, Hash, std::equal_to<>, Allocator<Key>> seen;
  if (n_rows <= 2 * kSample) {
    seen.reserve(n_rows);
    for (std::size_t row = 0; row < n_rows; ++row) seen.insert(key_at(row));
    return seen.size() * 5 > n_rows * 3;
  }
  seen.reserve(kSample);
  const std::size_t stride = n_rows / kRuns;
  for (std::size_t r = 0; r < kRuns; ++r) {
    for (std::size_t j = 0; j < kRunRows; ++j) seen.insert(key_at(r * stride + j));
  }
  // Three fifths of the sample distinct: about 60000 groups or more.
  return seen.size() * 5 > kSample * 3;
}

}  // namespace native
