// Single-key kernel instances for max. Runs without the GIL.
#include "kernels/instances.hpp"

namespace native::kernels {
NATIVE_SINGLE_KEY_INSTANCES(, MaxAgg)
}  // namespace native::kernels
