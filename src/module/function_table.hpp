// The module's functions in registration order (which is also the order of __all__).
// Runs with the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

namespace native::module {

inline constexpr std::uint64_t kFallbackThreshold = 100000;

/// The method definitions in record order; they live until the process ends.
std::span<PyMethodDef> method_defs() noexcept;

PyObject* get_fallback_threshold(PyObject*, PyObject*) noexcept;
PyObject* get_thread_count(PyObject*, PyObject*) noexcept;

}  // namespace native::module
