// NumPy's C API headers, with the API table looked up at run time by `ensure_numpy_api`
// (numpy/_core for NumPy 2 and later, numpy/core before). Needs the GIL.
#pragma once

#ifndef NATIVE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <Python.h>
#include <numpy/arrayobject.h>

#include <type_traits>

namespace native::py {

/// The NumPy type number of an element type of the module's arrays.
template <class T>
inline constexpr int kNpyType = std::is_same_v<T, double> ? NPY_FLOAT64 : NPY_INT64;

/// Makes NumPy's C API usable; false with a Python exception set when it is out of reach.
bool ensure_numpy_api() noexcept;

/// NumPy's multiarray module (borrowed, cached), or NULL with an exception set.
PyObject* cached_multiarray_module() noexcept;

}  // namespace native::py
