// Single-key kernel instances for min. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, MinAgg)
}  // namespace native::groupby
