// Argument binding, array borrows and exception mapping shared by every entry function.
// Needs the GIL.
#include "py/call.hpp"

#include <string>


#include "common/fault.hpp"
#include "common/format.hpp"
#include "common/messages.hpp"

namespace native::py {

std::nullptr_t raise(PyObject* type, const char* text) noexcept {
  PyErr_SetString(type, text);
  return nullptr;
}

std::nullptr_t raise(PyObject* type, const std::string& text) noexcept {
  return raise(type, text.c_str());
}

std::nullptr_t raise_current_exception() noexcept {
  try {
    throw;
  } catch (const AllocError& e) {
    return raise(PyExc_MemoryError, format(msg::kOutOfMemory, e.bytes));
  } catch (const std::bad_alloc&) {
    return raise(PyExc_MemoryError, "memory allocation failed");
  } catch (const std::exception& e) {
    // Only the pool can throw anything else: it could not start or run its threads.
    return raise(PyExc_RuntimeError, format(msg::kPoolStart, e.what()));
  } catch (...) {
    return raise(PyExc_RuntimeError, format(msg::kPoolStart, "unknown error"));
  }
}

bool bind_two_args(const char* full_name, const char* const params[2], PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject* out[2]) noexcept {
  try {
    if (nargs > 2) {
      raise(PyExc_TypeError, format(msg::kTooManyPositional, full_name, 2, nargs, "were"));
      return false;
    }
    out[0] = out[1] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, i);
      const char* name = PyUnicode_AsUTF8(kw);
      if (name == nullptr) return false;
      int slot = -1;
      for (int p = 0; p < 2; ++p) {
        if (std::strcmp(name, params[p]) == 0) slot = p;
      }
      if (slot < 0) {
        raise(PyExc_TypeError, format(msg::kUnexpectedKeyword, full_name, name));
        return false;
      }
      if (out[slot] != nullptr) {
        raise(PyExc_TypeError, format(msg::kMultipleValues, full_name, params[slot]));
        return false;
      }
      out[slot] = args[nargs + i];
    }
    const int missing = (out[0] == nullptr) + (out[1] == nullptr);
    if (missing > 0) {
      std::string text = format(msg::kMissingArguments, full_name, missing, "positional",
                                missing == 1 ? "argument" : "arguments");
      if (missing == 2) {
        text += format("'{}' and '{}'", params[0], params[1]);
      } else {
        text += format("'{}'", out[0] == nullptr ? params[0] : params[1]);
      }
      raise(PyExc_TypeError, text);
      return false;
    }
    return true;
  } catch (...) {
    raise_current_exception();
    return false;
  }
}

namespace {

std::string type_qualname(PyObject* obj) {
  PyRef q = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)),
                                                "__qualname__"));
  const char* text = q ? PyUnicode_AsUTF8(q.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return text;
}

}  // namespace

bool ArrayBorrow::convert(PyObject* obj, const char* arg_name, int npy_type) noexcept {
  try {
    if (!ensure_numpy_api()) return false;
    bool fits = PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 1;
    if (fits) {
      PyArray_Descr* want = PyArray_DescrFromType(npy_type);
      if (want == nullptr) return false;
      fits = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), want);
      Py_DECREF(want);
    }
    if (!fits) {
      const std::string inner =
          format(msg::kCannotConvert, type_qualname(obj),
                 npy_type == NPY_FLOAT64 ? msg::kExpectedFloat64Array : msg::kExpectedInt64Array);
      raise(PyExc_TypeError, format(msg::kArgumentPrefix, arg_name, inner));
      return false;
    }
    const BorrowRegistryApi* registry = cached_borrow_registry();
    if (registry == nullptr) return false;
    const int code = registry->acquire(registry->state, obj, 0);
    if (code == kBorrowConflict) {
      raise(PyExc_BufferError, format(msg::kBorrowedMutably, arg_name));
      return false;
    }
    if (code != kBorrowOk) {
      raise(PyExc_RuntimeError, format(msg::kBorrowCode, code));
      return false;
    }
    array_ = PyRef::borrow(obj);
    registry_ = registry;
    return true;
  } catch (...) {
    raise_current_exception();
    return false;
  }
}

void ArrayBorrow::release() noexcept {
  if (!array_) return;
  const int code = registry_->release(registry_->state, array_.get(), 0);
  NATIVE_CHECK(code == kBorrowOk, "borrow registry lost a read borrow");
  array_ = PyRef();
  registry_ = nullptr;
}

bool ArrayBorrow::contiguous() const noexcept {
  auto* a = reinterpret_cast<PyArrayObject*>(array_.get());
  return (PyArray_FLAGS(a) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
}

std::size_t ArrayBorrow::size() const noexcept {
  return static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array_.get())));
}

bool ArrayBorrow::aligned() const noexcept {
  return PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(array_.get()));
}

const void* ArrayBorrow::data() const noexcept {
  return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.get()));
}

}  // namespace native::py
