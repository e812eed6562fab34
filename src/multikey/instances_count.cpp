// Multi-key driver instances for count. Runs without the GIL.
#include "multikey/multikey.hpp"

namespace native::multikey {
NATIVE_MULTIKEY_INSTANCES(, CountAgg)
}  // namespace native::multikey
