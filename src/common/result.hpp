// What a kernel or driver returns: a value, or the text of a KernelError that the entry point
// raises as ValueError. No Python here.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace native {

/// A kernel's refusal of its input; `text` is raised unchanged as ValueError.
struct KernelError {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(KernelError err) : v_(std::move(err)) {}
  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const KernelError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, KernelError> v_;
};

}  // namespace native
