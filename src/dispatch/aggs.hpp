// The one list of aggregations. Everything that exists per aggregation (kernel instances, the
// function table, __all__) is generated from it. No Python here.
#pragma once

#include "agg/agg.hpp"

/// X(python_word, policy_template)
#define NATIVE_FOR_EACH_AGG(X) \
  X(sum, SumAgg)               \
  X(mean, MeanAgg)             \
  X(min, MinAgg)               \
  X(max, MaxAgg)               \
  X(count, CountAgg)
