// Multi-key routes for sum, groups in no fixed order:
// the few-groups route and the partitioned route, each for both value types. Runs without
// the GIL.
#include "multikey/detail/chunked.hpp"
#include "multikey/detail/driver.hpp"

namespace native::multikey::detail {
NATIVE_CHUNKED_INSTANCES(, agg::SumAgg, void)
NATIVE_PARTITIONED_UNORDERED(, agg::SumAgg)
}  // namespace native::multikey::detail
