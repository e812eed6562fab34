// Single-key kernel instances for mean. Runs without the GIL.
#include "kernels/instances.hpp"

namespace native::kernels {
NATIVE_SINGLE_KEY_INSTANCES(, MeanAgg)
}  // namespace native::kernels
