// Fills "{}" placeholders of a message in order. Used on error paths only, never per row.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace native {

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
template <class T>
  requires std::is_integral_v<T>
std::string to_text(T v) {
  return std::to_string(v);
}
}  // namespace detail

/// Replaces each "{}" of `fmt` with the next argument; extra placeholders stay as they are.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string parts[] = {detail::to_text(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}' && next < sizeof...(Args)) {
      out += parts[next++];
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

}  // namespace native
