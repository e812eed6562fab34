// Single-key kernel instances for mean. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, MeanAgg)
}  // namespace native::groupby
