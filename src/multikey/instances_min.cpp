// Multi-key driver instances for min. Runs without the GIL.
#include "multikey/multikey.hpp"

namespace native::multikey {
NATIVE_MULTIKEY_INSTANCES(, MinAgg)
}  // namespace native::multikey
