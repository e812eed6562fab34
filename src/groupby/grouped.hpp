// What every route of the group-by core returns, and the cutting of rows into runs that every
// route shares. No Python here.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/entry.hpp"
#include "groupby/reorder.hpp"
#include "keys/tuple.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Most key words a result may hold: its byte size stays within 2^63 - 8.
inline constexpr std::uint64_t kMaxResultWords = (std::uint64_t{1} << 60) - 1;

/// Fewest rows in a run (the last excepted): small inputs use fewer tasks than threads.
inline constexpr std::size_t kMinChunkRows = 10000;

/// How `n` rows are cut into runs: run `c` holds rows [c * chunk, min(n, (c + 1) * chunk)),
/// about one run per thread of the pool running the caller.
struct Runs {
  std::size_t chunk;
  std::size_t count;
  static Runs of(std::size_t n) {
    const std::size_t chunk = std::max(n / pool::pool_thread_count(), kMinChunkRows);
    return {chunk, (n + chunk - 1) / chunk};
  }
};

/// Groups as a route leaves them: keys and finalized values, the first rows beside them when
/// Row keeps rows, and whether the groups already stand in ascending key order. A key takes
/// `words_per_key` words of groups.keys, row-major: one for a key column or packed tuples,
/// one per column for tuples.
template <class Out, class Row>
struct Grouped {
  SingleKeyResult<Out> groups;
  Vec<Row> first_rows;
  std::size_t words_per_key = 1;
  bool key_ordered = false;

  /// Room for exactly `n` groups, to be written by index.
  void resize(std::size_t n, std::size_t words) {
    NATIVE_CHECK(words == 0 || n <= kMaxResultWords / words, msg::kFaultCapacityOverflow);
    words_per_key = words;
    groups.keys.resize(n * words);
    groups.values.resize(n);
    if constexpr (kKeepsRows<Row>) first_rows.resize(n);
  }
  template <agg::Aggregation Agg, class Key>
  void put(std::size_t g, const Key& key, const GroupEntry<Agg, Row>& e) {
    const auto words = keys::key_words(key);
    NATIVE_CHECK(words.size() == words_per_key, msg::kFaultKeyWidth);
    std::copy(words.begin(), words.end(), groups.keys.data() + g * words_per_key);
    groups.values[g] = Agg::finalize(e.state);
    if constexpr (kKeepsRows<Row>) first_rows[g] = e.first_row;
  }
};

}  // namespace native::groupby
