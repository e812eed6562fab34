// Multi-key tuple routes for mean, 32-bit first rows, both value types. Runs without the GIL.
#include "multikey/tuples.hpp"

namespace native::multikey::detail {
NATIVE_TUPLES_INSTANCES(, agg::MeanAgg, std::uint32_t)
}  // namespace native::multikey::detail
