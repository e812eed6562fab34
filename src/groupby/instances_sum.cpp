// The core's one-word-key instances and the single-key kernels for sum. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, SumAgg)
NATIVE_GROUP_ROWS_INSTANCES(, agg::SumAgg)
}  // namespace native::groupby
