// Multi-key tuple routes for max, 64-bit first rows, both value types. Runs without the GIL.
#include "multikey/tuples.hpp"

namespace native::multikey::detail {
NATIVE_TUPLES_INSTANCES(, agg::MaxAgg, std::uint64_t)
}  // namespace native::multikey::detail
