// Multi-key tuple routes for mean, 64-bit first rows, both value types. Runs without the GIL.
#include "multikey/tuples.hpp"

namespace native::multikey::detail {
NATIVE_TUPLES_INSTANCES(, agg::MeanAgg, std::uint64_t)
}  // namespace native::multikey::detail
