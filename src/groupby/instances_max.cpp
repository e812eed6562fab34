// Single-key kernel instances for max. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, MaxAgg)
}  // namespace native::groupby
