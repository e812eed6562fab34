// Multi-key driver instances for max. Runs without the GIL.
#include "multikey/multikey.hpp"

namespace native::multikey {
NATIVE_MULTIKEY_INSTANCES(, MaxAgg)
}  // namespace native::multikey
