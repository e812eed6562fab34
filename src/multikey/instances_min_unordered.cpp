// Multi-key routes for min, groups in no fixed order:
// the few-groups route and the partitioned route, each for both value types. Runs without
// the GIL.
#include "multikey/detail/chunked.hpp"
#include "multikey/detail/driver.hpp"

namespace native::multikey::detail {
NATIVE_CHUNKED_INSTANCES(, agg::MinAgg, void)
NATIVE_PARTITIONED_UNORDERED(, agg::MinAgg)
}  // namespace native::multikey::detail
