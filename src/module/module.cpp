// Module start-up: refuses a second interpreter, creates the module once (single-phase init;
// a repeated import returns the cached object) and registers the function table in order,
// appending each name to __all__. Runs with the GIL.
#include <atomic>
#include <cstdint>

#include "common/format.hpp"
#include "common/messages.hpp"
#include "module/function_table.hpp"
#include "pool/pool.hpp"
#include "py/call.hpp"

namespace native::module {

PyObject* get_fallback_threshold(PyObject*, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(kFallbackThreshold);
}

PyObject* get_thread_count(PyObject*, PyObject*) noexcept {
  // An exception leaving a noexcept function would end the process, so it becomes a Python error
  // here.
  try {
    return PyLong_FromUnsignedLongLong(pool::pool_thread_count());
  } catch (...) {
    return py::raise_current_exception();
  }
}

namespace {

// -1 means no interpreter has claimed the module; init_module rejects that value as an id first.
std::atomic<std::int64_t> first_interpreter_id{-1};
PyObject* cached_module = nullptr;  // one reference, held until the process ends

// The method list is null because populate_module adds the functions. With size 0, CPython may
// call the init function again, and cached_module answers then.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// On false a Python error is set and the module may be half filled; init_module then drops it.
bool populate_module(PyObject* module) noexcept {
  py::PyRef module_name = py::PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef& def : method_defs()) {
    py::PyRef fn = py::PyRef::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn) return false;
    py::PyRef name = py::PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return false;
    py::PyRef all = py::PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      // Only a missing __all__ is expected, on the first pass; other lookup errors go to the
      // importer.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      all = py::PyRef::steal(PyList_New(0));
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
    }
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) != 0) {
      // A failed type check sets no error, whereas a failed append keeps its own.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kAllAppend);
      return false;
    }
    if (PyObject_SetAttr(module, name.get(), fn.get()) != 0) return false;
  }
  return true;
}

PyObject* init_module() noexcept {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kNoExceptionSet);
    return nullptr;
  }
  std::int64_t expected = -1;
  // A failed exchange loads the stored id into expected. With 0 stored, interpreter 0 passes again
  // and interpreter 1 is refused.
  if (!first_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, msg::kSubinterpreter);
    return nullptr;
  }
  if (cached_module != nullptr) {
    Py_INCREF(cached_module);
    return cached_module;
  }
  py::PyRef module = py::PyRef::steal(PyModule_Create2(&module_def, 1013));
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kNoExceptionSet);
    return nullptr;
  }
  if (!populate_module(module.get())) return nullptr;
  // Cached only once fully populated, so a failed import can be retried with a fresh module. The
  // cache takes this reference and the caller gets the next.
  cached_module = module.release();
  Py_INCREF(cached_module);
  return cached_module;
}

}  // namespace
}  // namespace native::module

PyMODINIT_FUNC PyInit__native(void) { return native::module::init_module(); }
