// The one place where a run-time key width becomes a compile-time one. Callers pass the width
// range they have instances for; a width outside it is the caller's to handle first.
// No Python here.
#pragma once

#include "common/fault.hpp"

namespace native {

/// Calls `f.template operator()<W>()` with W == `width`, for Lo <= width <= Hi.
template <int Lo, int Hi, class F>
decltype(auto) with_width(int width, F&& f) {
  static_assert(Lo <= Hi);
  if constexpr (Lo == Hi) {
    NATIVE_CHECK(width == Lo, "key width outside the instantiated range");
    return f.template operator()<Lo>();
  } else {
    return width == Lo ? f.template operator()<Lo>() : with_width<Lo + 1, Hi>(width, f);
  }
}

}  // namespace native
