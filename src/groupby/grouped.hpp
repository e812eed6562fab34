// The one result of every group-by, from the route to the entry that hands it to NumPy, and
// the cutting of rows into the chunks that per-chunk maps and direct slots fold. No Python here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/messages.hpp"
#include "groupby/entry.hpp"
#include "keys/tuple.hpp"
#include "pool/pool.hpp"

namespace native::groupby {

/// Fewest rows in a chunk (the last excepted): small inputs use fewer tasks than threads.
inline constexpr std::size_t kMinChunkRows = 10000;

/// How `n` rows are cut into chunks: chunk `c` holds rows [c * rows, min(n, (c + 1) * rows)),
/// about one chunk per thread of the pool running the caller (or per `threads`).
struct Chunks {
  std::size_t rows;
  std::size_t count;
  static Chunks of(std::size_t n, std::size_t threads) {
    const std::size_t rows = std::max(n / threads, kMinChunkRows);
    return {rows, (n + rows - 1) / rows};
  }
  static Chunks of(std::size_t n) { return of(n, pool::pool_thread_count()); }
};

/// The groups of a call; entry g of every vector is group g. Keys column by column (one column
/// of one-word keys until decoded, one per key column for tuples), finalized values, first rows
/// where Row keeps them (gone once the groups stand in first-row order), and whether the groups
/// already stand in ascending key order or in first-row order.
template <class Out, class Row>
struct Grouped {
  std::vector<Vec<std::int64_t>> keys;
  Vec<Out> values;
  Vec<Row> first_rows;
  bool key_ordered = false;
  bool row_ordered = false;

  std::size_t size() const noexcept { return values.size(); }

  /// `n_cols` key columns with room for exactly `n` groups, to be written by index.
  void resize(std::size_t n, std::size_t n_cols) {
    keys.resize(n_cols);
    for (auto& col : keys) col.resize(n);
    values.resize(n);
    if constexpr (kKeepsRows<Row>) first_rows.resize(n);
  }
  template <agg::Aggregation Agg, class Key>
  void put(std::size_t g, const Key& key, const GroupEntry<Agg, Row>& e) {
    put(g, key, Agg::finalize(e.state), e.first_row);
  }
  template <class Key>
  void put(std::size_t g, const Key& key, Out value, Row first_row) {
    const auto words = keys::key_words(key);
    NATIVE_CHECK(words.size() == keys.size(), msg::kFaultKeyWidth);
    for (std::size_t j = 0; j < words.size(); ++j) keys[j][g] = words[j];
    values[g] = value;
    if constexpr (kKeepsRows<Row>) first_rows[g] = first_row;
  }
};

/// The groups as a call returns them, once any first rows have served the order.
template <class Out>
using Groups = Grouped<Out, NoRow>;

/// `g` without its first rows.
template <class Out, class Row>
Groups<Out> without_rows(Grouped<Out, Row>&& g) {
  if constexpr (kKeepsRows<Row>) {
    Groups<Out> out;
    out.keys = std::move(g.keys);
    out.values = std::move(g.values);
    out.key_ordered = g.key_ordered;
    return out;
  } else {
    return std::move(g);
  }
}

}  // namespace native::groupby
