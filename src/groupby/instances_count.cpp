// Single-key kernel instances for count. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, CountAgg)
}  // namespace native::groupby
