// The one multi-key driver, generic over an order policy. It checks the key columns, picks
// the key arm once per call, lays the rows out in partitions, runs the policy's step on every
// partition on the pool (results kept by partition index) and lets the policy assemble the
// result. A policy supplies: Value, Out, Output<W>, check_row_count(n_rows) (an optional
// refusal), aggregate<W>(ctx, p) and assemble<W>(outputs, n_keys). Both policies build on the
// one concatenation, which never drops a group: lengths that disagree are a fault. The
// partition arrays outlive the assembly and are freed in reverse allocation order. Runs
// without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/format.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
#include "dispatch/aggs.hpp"
#include "dispatch/width.hpp"
#include "multikey/detail/partition_step.hpp"
#include "partition/partition.hpp"
#include "pool/pool.hpp"

namespace native::multikey::detail {

/// Calls f.template operator()<W>() with the arm for `n_keys` columns: W = n_keys for 1..10,
/// partition::kCompositeArm for any other count.
template <class F>
decltype(auto) with_key_arm(std::size_t n_keys, F&& f) {
  constexpr int kMaxWidth = static_cast<int>(partition::kMaxKeyColumns);
  if (n_keys >= 1 && n_keys <= partition::kMaxKeyColumns) {
    return with_width<1, kMaxWidth>(static_cast<int>(n_keys), f);
  }
  return f.template operator()<partition::kCompositeArm>();
}

/// Most key words a result may hold: its byte size stays within 2^63 - 8.
inline constexpr std::uint64_t kMaxResultWords = (std::uint64_t{1} << 60) - 1;

/// Exactly-sized keys and values for `n_groups` groups of `n_keys` words, not zero-filled.
template <class Out>
partition::MultiKeyResult<Out> sized_result(std::size_t n_groups, std::size_t n_keys) {
  NATIVE_CHECK(n_groups <= kMaxResultWords &&
                   (n_keys == 0 || n_groups <= kMaxResultWords / n_keys),
               msg::kFaultCapacityOverflow);
  partition::MultiKeyResult<Out> result;
  result.keys.resize(n_groups * n_keys);
  result.values.resize(n_groups);
  result.n_keys = n_keys;
  return result;
}

/// The key words of a partition-step key.
template <int N>
std::span<const std::int64_t> key_words(const partition::FixedKey<N>& key) noexcept {
  return key.words;
}
inline std::span<const std::int64_t> key_words(const partition::CompositeKey& key) noexcept {
  return key.words();
}

/// Copies one partition's pairs to the result, starting at group `first`.
template <class Key, class Out>
void copy_groups(const Groups<Key, Out>& groups, std::size_t first,
                 partition::MultiKeyResult<Out>& result) {
  const std::size_t n_keys = result.n_keys;
  std::int64_t* keys = result.keys.data() + first * n_keys;
  Out* values = result.values.data() + first;
  for (const auto& [key, value] : groups) {
    const auto words = key_words(key);
    NATIVE_CHECK(words.size() == n_keys, msg::kFaultKeyWidth);
    keys = std::copy(words.begin(), words.end(), keys);
    *values++ = value;
  }
}

/// The pairs of a partition output: an unordered output is its pairs, a first-seen output
/// holds them beside its first rows.
template <class Key, class Out>
const Groups<Key, Out>& pairs_of(const Groups<Key, Out>& groups) noexcept {
  return groups;
}
template <class Key, class Out, class Idx>
const Groups<Key, Out>& pairs_of(const PartitionOutput<Key, Out, Idx>& output) noexcept {
  return output.groups;
}

/// Concatenates the outputs' pairs in partition order into an exactly sized result, freeing
/// each output once copied. With `first_rows`, each output's first rows land beside its
/// groups: `first_rows` ends with one entry per group of the result.
template <class Out, class Output, class Idx = std::uint64_t>
partition::MultiKeyResult<Out> concatenate_partitions(std::span<Output> outputs,
                                                      std::size_t n_keys,
                                                      Vec<Idx>* first_rows = nullptr) {
  Vec<std::size_t> first_group(outputs.size() + 1, 0);
  for (std::size_t p = 0; p < outputs.size(); ++p) {
    if constexpr (requires { outputs[p].first_rows; }) {
      NATIVE_CHECK(first_rows != nullptr &&
                       outputs[p].first_rows.size() == outputs[p].groups.size(),
                   msg::kFaultFirstRowsLength);
    }
    first_group[p + 1] = first_group[p] + pairs_of(outputs[p]).size();
  }
  auto result = sized_result<Out>(first_group.back(), n_keys);
  if (first_rows != nullptr) first_rows->resize(first_group.back());
  // Every partition has its own place in the result, so the copies run in parallel (the
  // result's fresh pages fault on all workers); the order is partition order regardless.
  pool::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outputs.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& parts) {
                        for (std::size_t p = parts.begin(); p < parts.end(); ++p) {
                          copy_groups(pairs_of(outputs[p]), first_group[p], result);
                          if constexpr (requires { outputs[p].first_rows; }) {
                            std::copy(outputs[p].first_rows.begin(),
                                      outputs[p].first_rows.end(),
                                      first_rows->data() + first_group[p]);
                          }
                          outputs[p] = Output();
                        }
                      });
  });
  return result;
}

/// Unordered groups: partition order, then each partition's map order.
template <agg::Aggregation Agg>
struct Unordered {
  using Value = typename Agg::Value;
  using Out = typename Agg::Out;
  template <int W>
  using Output = Groups<partition::KeyOf<W>, Out>;

  static std::optional<KernelError> check_row_count(std::size_t) { return std::nullopt; }

  template <int W>
  static Output<W> aggregate(const PartitionContext<Value>& ctx, std::size_t p) {
    return aggregate_partition<Agg, W>(ctx, p);
  }

  template <int W>
  static partition::MultiKeyResult<Out> assemble(std::span<Output<W>> outputs,
                                                 std::size_t n_keys) {
    return concatenate_partitions<Out>(outputs, n_keys);
  }
};

/// Groups in order of their first row, the smallest row index of their key tuple, held as
/// Idx (std::uint32_t: at most 2^32 - 1 rows; std::uint64_t: no limit). No two groups share
/// a first row, so the order depends neither on the partitioning nor on the map orders.
template <agg::Aggregation Agg, class Idx>
struct FirstSeen {
  static_assert(std::is_same_v<Idx, std::uint32_t> || std::is_same_v<Idx, std::uint64_t>);
  using Value = typename Agg::Value;
  using Out = typename Agg::Out;
  template <int W>
  using Output = PartitionOutput<partition::KeyOf<W>, Out, Idx>;

  /// 32-bit first rows name rows 0 .. 2^32 - 2 only when there are at most 2^32 - 1 rows.
  static std::optional<KernelError> check_row_count(std::size_t n_rows) {
    if constexpr (std::is_same_v<Idx, std::uint32_t>) {
      if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
        return KernelError{msg::kIdx32Limit};
      }
    }
    return std::nullopt;
  }

  template <int W>
  static Output<W> aggregate(const PartitionContext<Value>& ctx, std::size_t p) {
    if constexpr (std::is_same_v<Idx, std::uint32_t>) {
      return aggregate_partition_firstseen_u32<Agg, W>(ctx, p);
    } else {
      return aggregate_partition_firstseen_u64<Agg, W>(ctx, p);
    }
  }

  /// Concatenates in partition order, then puts the groups in order of their first rows.
  template <int W>
  static partition::MultiKeyResult<Out> assemble(std::span<Output<W>> outputs,
                                                 std::size_t n_keys) {
    Vec<Idx> first_rows;
    auto result = concatenate_partitions<Out>(outputs, n_keys, &first_rows);
    if constexpr (std::is_same_v<Idx, std::uint32_t>) {
      partition::reorder_result_by_first_seen_u32(result, std::span<const Idx>(first_rows));
    } else {
      partition::reorder_result_by_first_seen_u64(result, std::span<const Idx>(first_rows));
    }
    return result;
  }
};

/// The generic multi-key driver of `Policy`.
template <class Policy>
Result<partition::MultiKeyResult<typename Policy::Out>> groupby_by_partitions(
    partition::KeyCols key_cols, std::span<const typename Policy::Value> values) {
  using Out = typename Policy::Out;
  const std::size_t n_rows = values.size();
  for (std::size_t j = 0; j < key_cols.size(); ++j) {
    if (key_cols[j].size() != n_rows) {
      return KernelError{format(msg::kKeyColumnLength, j, key_cols[j].size(), n_rows)};
    }
  }
  if (auto refusal = Policy::check_row_count(n_rows)) return std::move(*refusal);
  if (n_rows == 0) {
    partition::MultiKeyResult<Out> empty;
    empty.n_keys = key_cols.size();
    return empty;
  }
  return with_key_arm(key_cols.size(), [&]<int W>() -> Result<partition::MultiKeyResult<Out>> {
    const partition::PartitionLayout layout = partition::partition_rows<W>(key_cols, n_rows);
    const PartitionContext<typename Policy::Value> ctx{layout.partition_offsets,
                                                       layout.partitioned_rows, key_cols, values};
    Vec<typename Policy::template Output<W>> outputs;
    outputs.resize(partition::kNumPartitions);
    pool::run_in_pool([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, partition::kNumPartitions, 1),
                        [&](const tbb::blocked_range<std::size_t>& parts) {
                          for (std::size_t p = parts.begin(); p < parts.end(); ++p) {
                            outputs[p] = Policy::template aggregate<W>(ctx, p);
                          }
                        });
    });
    return Policy::template assemble<W>(std::span(outputs), key_cols.size());
  });
}

}  // namespace native::multikey::detail

// The partitioned route of every aggregation, order and value type is compiled once, in the
// instances_<agg>_<order>.cpp files, for the public drivers and for the tests.
#define NATIVE_PARTITIONED_INSTANCE(Ext, Agg, V, ...)         \
  Ext template Result<partition::MultiKeyResult<Agg<V>::Out>> \
  groupby_by_partitions<__VA_ARGS__>(partition::KeyCols, std::span<const V>);
#define NATIVE_PARTITIONED_UNORDERED(Ext, Agg)                          \
  NATIVE_PARTITIONED_INSTANCE(Ext, Agg, double, Unordered<Agg<double>>) \
  NATIVE_PARTITIONED_INSTANCE(Ext, Agg, std::int64_t, Unordered<Agg<std::int64_t>>)
#define NATIVE_PARTITIONED_FIRSTSEEN(Ext, Agg, Idx)                          \
  NATIVE_PARTITIONED_INSTANCE(Ext, Agg, double, FirstSeen<Agg<double>, Idx>) \
  NATIVE_PARTITIONED_INSTANCE(Ext, Agg, std::int64_t, FirstSeen<Agg<std::int64_t>, Idx>)

namespace native::multikey::detail {
#define NATIVE_EXTERN_PARTITIONED(word, Agg)                    \
  NATIVE_PARTITIONED_UNORDERED(extern, agg::Agg)                \
  NATIVE_PARTITIONED_FIRSTSEEN(extern, agg::Agg, std::uint32_t) \
  NATIVE_PARTITIONED_FIRSTSEEN(extern, agg::Agg, std::uint64_t)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_PARTITIONED)
#undef NATIVE_EXTERN_PARTITIONED
}  // namespace native::multikey::detail
