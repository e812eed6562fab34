// Single-key kernel instances for sum. Runs without the GIL.
#include "kernels/instances.hpp"

namespace native::kernels {
NATIVE_SINGLE_KEY_INSTANCES(, SumAgg)
}  // namespace native::kernels
