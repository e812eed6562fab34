// Owning references and the GIL guard. A PyRef owns exactly one reference or none; a raw
// PyObject* is always borrowed. Needs the GIL except GilRelease's own scope.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <utility>

namespace native::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  /// Hands the reference to an API that steals it.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

/// Takes the pending exception out of the error state, normalised, its traceback attached;
/// empty when none is pending.
inline PyRef fetch_exception() noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef owned_type = PyRef::steal(type), exc = PyRef::steal(value), owned_tb = PyRef::steal(tb);
  if (exc && owned_tb) PyException_SetTraceback(exc.get(), owned_tb.get());
  return exc;
}

/// Makes `cause` the __cause__ of the pending exception; nothing when either is missing.
inline void set_pending_cause(PyRef cause) noexcept {
  if (!cause) return;
  PyRef exc = fetch_exception();
  if (!exc) return;
  PyException_SetCause(exc.get(), cause.release());  // steals the cause
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyErr_Restore(type, exc.get(), PyException_GetTraceback(exc.get()));
  exc.release();  // PyErr_Restore took it
}

/// Releases the GIL for its scope. No Py* call may happen inside.
///
/// A thread that wants the GIL back while the interpreter is being finalized (a daemon thread
/// whose call outlived the main thread) is ended by CPython with a forced unwind. Our frames
/// would have to drop references and borrows without the GIL on the way out, so the unwind
/// stops here and the thread sleeps until the process exits, as newer CPythons do themselves.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // Nothing but the forced unwind passes through a C function. A handler naming
      // abi::__forced_unwind would bind a reference to the null object the runtime hands
      // over, which the undefined-behaviour sanitizer stops at.
      for (;;) ::pause();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace native::py
