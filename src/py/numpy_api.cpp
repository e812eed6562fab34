// Run-time lookup of NumPy's C API table and its multiarray module, cached on first use.
// Needs the GIL.
#define NATIVE_NUMPY_API_OWNER
#include "py/numpy.hpp"

#include <cstdlib>
#include <string>

#include "common/messages.hpp"
#include "py/pyref.hpp"

namespace native::py {

namespace {

PyObject* cached_multiarray = nullptr;  // owned for the life of the process

PyObject* find_multiarray() noexcept {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return nullptr;
  const char* text = PyUnicode_AsUTF8(version.get());
  if (text == nullptr) return nullptr;
  const long major = std::strtol(text, nullptr, 10);
  return PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
}

void raise_api_error() noexcept {
  // Whatever went wrong below, the caller sees one clear text; the cause stays chained.
  PyRef cause = fetch_exception();
  PyErr_SetString(PyExc_ImportError, msg::kNumpyApi);
  set_pending_cause(std::move(cause));
}

}  // namespace

PyObject* cached_multiarray_module() noexcept {
  if (cached_multiarray == nullptr) {
    cached_multiarray = find_multiarray();
    if (cached_multiarray == nullptr) raise_api_error();
  }
  return cached_multiarray;
}

bool ensure_numpy_api() noexcept {
  if (PyArray_API != nullptr) return true;
  PyObject* multiarray = cached_multiarray_module();
  if (multiarray == nullptr) return false;
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray, "_ARRAY_API"));
  if (!capsule || !PyCapsule_CheckExact(capsule.get())) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, msg::kNumpyApi);
    raise_api_error();
    return false;
  }
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) {
    raise_api_error();
    return false;
  }
  PyArray_API = table;
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  // The capsule stays alive with the multiarray module, which the process never unloads.
  return true;
}

}  // namespace native::py
