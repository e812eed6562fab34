// Fault report and abort. Runs with or without the GIL, on any thread.
#include "common/fault.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace native {

namespace {
bool backtrace_wanted() noexcept {
  const char* v = std::getenv("GROUPBY_BACKTRACE");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}
}  // namespace

void fault(const char* text, std::source_location where) noexcept {
  std::fprintf(stderr, "_native internal fault: %s\n  at %s:%u (%s)\n", text, where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  if (backtrace_wanted()) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::fputs("backtrace:\n", stderr);
    std::fflush(stderr);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace native
