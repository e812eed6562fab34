// What every group-by entry function shares: argument binding with CPython's texts, read-only
// array borrows with their checks and the mapping of C++ failures to Python exceptions. The
// hand-over of results is in handover.hpp. Everything here needs the GIL.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/alloc.hpp"
#include "common/messages.hpp"
#include "py/borrow.hpp"
#include "py/numpy.hpp"
#include "py/pyref.hpp"

namespace native::py {

/// Binds the two required parameters `params` (by position or keyword) into `out`.
/// `full_name` is the function name with "()". False with TypeError set on failure.
bool bind_two_args(const char* full_name, const char* const params[2], PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject* out[2]) noexcept;

/// Sets `type` with `text`; always returns nullptr for `return raise(...)`.
std::nullptr_t raise(PyObject* type, const char* text) noexcept;
std::nullptr_t raise(PyObject* type, const std::string& text) noexcept;

/// One field of a message: UTF-8 text, or a Python str taken as it is (lone surrogates too).
struct TextField {
  TextField(const char* t) noexcept : text(t) {}
  TextField(const std::string& t) noexcept : text(t.c_str()) {}
  TextField(PyObject* s) noexcept : str(s) {}
  const char* text = nullptr;
  PyObject* str = nullptr;
};

/// A str made from `tmpl` with each "{}" replaced by the next field; empty with an exception
/// set on failure.
PyRef format_str(std::string_view tmpl, std::initializer_list<TextField> fields) noexcept;

/// Sets `type` with the str format_str(tmpl, fields) makes; always returns nullptr.
std::nullptr_t raise_str(PyObject* type, std::string_view tmpl,
                         std::initializer_list<TextField> fields) noexcept;

/// Sets TypeError "argument '{}': '{}' object cannot be converted to '{}'" with `arg_name`,
/// the qualified name of `obj`'s type (or a placeholder when it cannot be read) and
/// `expected`. The one text of every failed conversion; always returns nullptr.
std::nullptr_t raise_cannot_convert(const char* arg_name, PyObject* obj,
                                    const char* expected) noexcept;

/// Turns the exception in flight (inside a catch block) into a Python exception: MemoryError
/// for an allocation, RuntimeError for a pool that cannot start. Anything else is a bug: it
/// is reported and the process aborts.
std::nullptr_t raise_current_exception() noexcept;

/// A read-only borrow of a 1-D array of T, held from conversion to release.
class ArrayBorrow {
 public:
  ArrayBorrow() noexcept = default;
  ArrayBorrow(ArrayBorrow&& o) noexcept
      : array_(std::move(o.array_)),
        registry_(std::exchange(o.registry_, nullptr)),
        extent_(o.extent_) {}
  ArrayBorrow& operator=(ArrayBorrow&&) = delete;
  ~ArrayBorrow() { release(); }

  /// Type, dimension and dtype check, then the registry entry. False with an exception set.
  bool convert(PyObject* obj, const char* arg_name, int npy_type) noexcept;
  /// Removes the registry entry recorded at conversion, whatever the array became since
  /// (gone already is fine), then drops the reference. Idempotent.
  void release() noexcept;

  bool contiguous() const noexcept;
  std::size_t size() const noexcept;
  bool aligned() const noexcept;
  const void* data() const noexcept;

 private:
  PyRef array_;
  const BorrowRegistryApi* registry_ = nullptr;
  BorrowExtent extent_;  // as acquired
};

/// The elements of a borrowed array as a span, read in place when aligned; an unaligned
/// array is copied into `scratch` once (reading it in place would be undefined behaviour).
/// Runs without the GIL.
template <class T>
std::span<const T> elements(const void* data, std::size_t n, bool aligned, Vec<T>& scratch) {
  if (aligned) return {static_cast<const T*>(data), n};
  scratch.resize(n);
  if (n != 0) std::memcpy(scratch.data(), data, n * sizeof(T));
  return scratch;
}

}  // namespace native::py
