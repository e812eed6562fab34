// Multi-key driver instances for sum. Runs without the GIL.
#include "multikey/multikey.hpp"

namespace native::multikey {
NATIVE_MULTIKEY_INSTANCES(, SumAgg)
}  // namespace native::multikey
