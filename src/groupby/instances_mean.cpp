// The core's one-word-key instances and the single-key kernels for mean. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, MeanAgg)
NATIVE_GROUP_ROWS_INSTANCES(, agg::MeanAgg)
}  // namespace native::groupby
