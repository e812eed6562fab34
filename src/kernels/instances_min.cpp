// Single-key kernel instances for min. Runs without the GIL.
#include "kernels/instances.hpp"

namespace native::kernels {
NATIVE_SINGLE_KEY_INSTANCES(, MinAgg)
}  // namespace native::kernels
