// Multi-key routes for count, groups in first-seen order with 32-bit first rows:
// the few-groups route and the partitioned route, each for both value types. Runs without
// the GIL.
#include "multikey/detail/chunked.hpp"
#include "multikey/detail/driver.hpp"

namespace native::multikey::detail {
NATIVE_CHUNKED_INSTANCES(, agg::CountAgg, std::uint32_t)
NATIVE_PARTITIONED_FIRSTSEEN(, agg::CountAgg, std::uint32_t)
}  // namespace native::multikey::detail
