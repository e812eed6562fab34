// Explicit instances of the single-key kernels, compiled once per aggregation in
// instances_<agg>.cpp so that the instances build in parallel. No Python here.
#pragma once

#include "dispatch/aggs.hpp"
#include "groupby/single_key.hpp"

#define NATIVE_SINGLE_KEY_INSTANCES_FOR(Ext, Policy, V)                                      \
  Ext template SingleKeyResult<Policy<V>::Out> parallel_groupby<Policy<V>>(                  \
      std::span<const std::int64_t>, std::span<const V>);                                    \
  Ext template SingleKeyResult<Policy<V>::Out> parallel_groupby_sorted<Policy<V>>(           \
      std::span<const std::int64_t>, std::span<const V>);                                    \
  Ext template Result<SingleKeyResult<Policy<V>::Out>>                                       \
  parallel_groupby_firstseen<Policy<V>, std::uint32_t>(std::span<const std::int64_t>,        \
                                                       std::span<const V>);                  \
  Ext template Result<SingleKeyResult<Policy<V>::Out>>                                       \
  parallel_groupby_firstseen<Policy<V>, std::uint64_t>(std::span<const std::int64_t>,        \
                                                       std::span<const V>);

#define NATIVE_SINGLE_KEY_INSTANCES(Ext, Policy)                   \
  NATIVE_SINGLE_KEY_INSTANCES_FOR(Ext, agg::Policy, double)        \
  NATIVE_SINGLE_KEY_INSTANCES_FOR(Ext, agg::Policy, std::int64_t)

namespace native::groupby {
#define NATIVE_EXTERN_SINGLE_KEY(word, Policy) NATIVE_SINGLE_KEY_INSTANCES(extern, Policy)
NATIVE_FOR_EACH_AGG(NATIVE_EXTERN_SINGLE_KEY)
#undef NATIVE_EXTERN_SINGLE_KEY
}  // namespace native::groupby
