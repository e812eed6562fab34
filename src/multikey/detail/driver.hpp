// The one multi-key driver, generic over an order policy. It checks the key columns, picks
// the key arm once per call, lays the rows out in partitions, runs the policy's step on every
// partition on the pool (results kept by partition index) and lets the policy assemble the
// result. A policy supplies: Value, Out, Output<W>, check_row_count(n_rows) (an optional
// refusal), aggregate<W>(ctx, p) and assemble<W>(outputs, n_keys). The partition arrays
// outlive the assembly and are freed in reverse allocation order. Runs without the GIL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/alloc.hpp"
#include "common/fault.hpp"
#include "common/format.hpp"
#include "common/messages.hpp"
#include "common/result.hpp"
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

  /// Concatenates the partitions' pairs in partition order, freeing each as it goes.
  template <int W>
  static partition::MultiKeyResult<Out> assemble(std::span<Output<W>> outputs,
                                                 std::size_t n_keys) {
    Vec<std::size_t> first_group(outputs.size() + 1, 0);
    for (std::size_t p = 0; p < outputs.size(); ++p) {
      first_group[p + 1] = first_group[p] + outputs[p].size();
    }
    auto result = sized_result<Out>(first_group.back(), n_keys);
    // Every partition has its own place in the result, so the copies run in parallel (the
    // result's fresh pages fault on all workers); the order is partition order regardless.
    pool::run_in_pool([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outputs.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& parts) {
                          for (std::size_t p = parts.begin(); p < parts.end(); ++p) {
                            copy_groups(outputs[p], first_group[p], result);
                            Output<W>().swap(outputs[p]);
                          }
                        });
    });
    return result;
  }

  /// Copies one partition's pairs to the result, starting at group `first`.
  template <class Groups>
  static void copy_groups(const Groups& groups, std::size_t first,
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
