// The core's one-word-key instances and the single-key kernels for min. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, MinAgg)
NATIVE_GROUP_ROWS_INSTANCES(, agg::MinAgg)
}  // namespace native::groupby
