// Multi-key tuple routes for max, no first rows, both value types. Runs without the GIL.
#include "multikey/tuples.hpp"

namespace native::multikey::detail {
NATIVE_TUPLES_INSTANCES(, agg::MaxAgg, groupby::NoRow)
}  // namespace native::multikey::detail
