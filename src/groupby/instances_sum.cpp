// Single-key kernel instances for sum. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, SumAgg)
}  // namespace native::groupby
