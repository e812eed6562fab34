// Internal faults: a broken invariant that only a bug can trip. The report (text, source
// position, a backtrace when GROUPBY_BACKTRACE is set) goes to stderr and the process aborts.
// Conditions a caller or the machine can cause are never reported here. Safe without the GIL.
#pragma once

#include <source_location>

namespace native {

/// Writes the fault report to stderr and aborts. Never returns.
[[noreturn]] void fault(const char* text,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace native

/// Aborts with a report when `cond` is false. The condition is always evaluated.
#define NATIVE_CHECK(cond, text)            \
  do {                                      \
    if (!(cond)) [[unlikely]] {             \
      ::native::fault(text);                \
    }                                       \
  } while (0)
