// Multi-key driver instances for mean. Runs without the GIL.
#include "multikey/multikey.hpp"

namespace native::multikey {
NATIVE_MULTIKEY_INSTANCES(, MeanAgg)
}  // namespace native::multikey
