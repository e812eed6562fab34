// Single-key kernel instances for count. Runs without the GIL.
#include "kernels/instances.hpp"

namespace native::kernels {
NATIVE_SINGLE_KEY_INSTANCES(, CountAgg)
}  // namespace native::kernels
