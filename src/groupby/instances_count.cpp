// The core's one-word-key instances and the single-key kernels for count. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, CountAgg)
NATIVE_GROUP_ROWS_INSTANCES(, agg::CountAgg)
}  // namespace native::groupby
