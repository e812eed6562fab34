// The group-count estimate, compiled once per key kind for every aggregation and row kind.
// Runs without the GIL.
#include "groupby/route.hpp"

namespace native::groupby {
NATIVE_SAMPLER_INSTANCES()
}  // namespace native::groupby
