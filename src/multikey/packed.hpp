// The packed key tuples of the multi-key drivers: when the key columns' spans fit in one
// 64-bit word together, each row's tuple is packed as it is read and the core groups the
// words like a key column (direct slots included when the tuples' dense range is narrow).
// Packed order is tuple order, so key order needs only the sort of words; the tuples are
// decoded at the end, in parallel. Runs without the GIL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "groupby/grouped.hpp"
#include "keys/encode.hpp"
#include "multikey/result.hpp"
#include "pool/pool.hpp"

namespace native::multikey::detail {

/// Groups a decode task handles at least.
inline constexpr std::size_t kDecodeGrain = std::size_t{1} << 14;

/// The packing of `key_cols` (each as long as the rows), or nothing: a column count outside
/// 1..10, or spans too wide for one word.
inline std::optional<keys::PackedKeys> pack_key_columns(keys::KeyCols key_cols) {
  const std::size_t n_keys = key_cols.size();
  if (n_keys < 1 || n_keys > keys::PackedKeys::kMaxColumns) return std::nullopt;
  std::array<keys::ColumnRange, keys::PackedKeys::kMaxColumns> ranges;
  for (std::size_t j = 0; j < n_keys; ++j) ranges[j] = keys::column_range(key_cols[j]);
  return keys::PackedKeys::plan(key_cols, std::span(ranges).first(n_keys));
}

/// The groups' packed keys decoded into tuples, row-major, beside their values.
template <class Out>
MultiKeyResult<Out> decode_groups(const keys::PackedKeys& packed,
                                  groupby::SingleKeyResult<Out>&& groups) {
  const std::size_t n_groups = groups.keys.size(), n_keys = packed.n_cols();
  MultiKeyResult<Out> result;
  result.n_keys = n_keys;
  result.keys.resize(n_groups * n_keys);
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_groups, kDecodeGrain),
                      [&](const auto& range) {
                        for (std::size_t g = range.begin(); g < range.end(); ++g) {
                          packed.decode(groups.keys[g], &result.keys[g * n_keys]);
                        }
                      });
  });
  result.values = std::move(groups.values);
  return result;
}

}  // namespace native::multikey::detail
