// The core's one-word-key instances and the single-key kernels for max. Runs without the GIL.
#include "groupby/instances.hpp"

namespace native::groupby {
NATIVE_SINGLE_KEY_INSTANCES(, MaxAgg)
NATIVE_GROUP_ROWS_INSTANCES(, agg::MaxAgg)
}  // namespace native::groupby
