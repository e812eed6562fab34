// What every route of the group-by core returns, and the cutting of rows into runs that every
// route shares. No Python here.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/alloc.hpp"
#include "groupby/entry.hpp"
#include "groupby/reorder.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Fewest rows in a run (the last excepted): small inputs use fewer tasks than threads.
inline constexpr std::size_t kMinChunkRows = 10000;

/// Run length for `n` rows on the pool running the caller: about one run per thread.
inline std::size_t chunk_rows(std::size_t n) {
  return std::max(n / pool::pool_thread_count(), kMinChunkRows);
}

/// How `n` rows are cut into runs: run `c` holds rows [c * chunk, min(n, (c + 1) * chunk)).
struct Runs {
  std::size_t chunk;
  std::size_t count;
  static Runs of(std::size_t n) {
    const std::size_t chunk = chunk_rows(n);
    return {chunk, (n + chunk - 1) / chunk};
  }
};

/// Groups as a route leaves them: keys and finalized values, the first rows beside them when
/// Row keeps rows, and whether the groups already stand in ascending key order.
template <class Out, class Row>
struct Grouped {
  SingleKeyResult<Out> groups;
  Vec<Row> first_rows;
  bool key_ordered = false;

  /// Room for exactly `n` groups, to be written by index.
  void resize(std::size_t n) {
    groups.keys.resize(n);
    groups.values.resize(n);
    if constexpr (kKeepsRows<Row>) first_rows.resize(n);
  }
  template <agg::Aggregation Agg>
  void put(std::size_t g, std::int64_t key, const GroupEntry<Agg, Row>& e) noexcept {
    groups.keys[g] = key;
    groups.values[g] = Agg::finalize(e.state);
    if constexpr (kKeepsRows<Row>) first_rows[g] = e.first_row;
  }
};

}  // namespace native::groupby
