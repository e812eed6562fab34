// Multi-key routes for sum, groups in first-seen order with 64-bit first rows:
// the few-groups route and the partitioned route, each for both value types. Runs without
// the GIL.
#include "multikey/detail/chunked.hpp"
#include "multikey/detail/driver.hpp"

namespace native::multikey::detail {
NATIVE_CHUNKED_INSTANCES(, agg::SumAgg, std::uint64_t)
NATIVE_PARTITIONED_FIRSTSEEN(, agg::SumAgg, std::uint64_t)
}  // namespace native::multikey::detail
