// Argument binding, array borrows and exception mapping shared by every entry function.
// Needs the GIL.
#include "py/call.hpp"

#include <string>

#include "common/fault.hpp"
#include "common/format.hpp"
#include "common/messages.hpp"
#include "pool/pool.hpp"

namespace native::py {

std::nullptr_t raise(PyObject* type, const char* text) noexcept {
  PyErr_SetString(type, text);
  return nullptr;
}

std::nullptr_t raise(PyObject* type, const std::string& text) noexcept {
  return raise(type, text.c_str());
}

// Literal pieces and fields gather in turn in a list that is joined at the end. Only `tmpl` is
// scanned for "{}", so braces inside a field's text stay as they are. With fewer fields than
// placeholders the spare "{}" stay in the text; spare fields are ignored.
PyRef format_str(std::string_view tmpl, std::initializer_list<TextField> fields) noexcept {
  PyRef parts = PyRef::steal(PyList_New(0));
  if (!parts) return {};
  // An empty piece means that making it failed and left an exception set, so one test covers that
  // and a failed append.
  auto append = [&](PyRef piece) { return piece && PyList_Append(parts.get(), piece.get()) == 0; };
  const TextField* next = fields.begin();
  std::size_t literal = 0;
  for (std::size_t i = 0; i + 1 < tmpl.size(); ++i) {
    if (tmpl[i] != '{' || tmpl[i + 1] != '}' || next == fields.end()) continue;
    if (!append(PyRef::steal(PyUnicode_FromStringAndSize(tmpl.data() + literal,
                                                         static_cast<Py_ssize_t>(i - literal))))) {
      return {};
    }
    PyRef field = next->str != nullptr ? PyRef::borrow(next->str)
                                       : PyRef::steal(PyUnicode_FromString(next->text));
    if (!append(std::move(field))) return {};
    ++next;
    // Steps over both braces: in "a{}b" the match is at i = 1, so `i` becomes 2 and `literal` 3,
    // and the last piece is "b".
    literal = ++i + 1;
  }
  if (!append(PyRef::steal(PyUnicode_FromStringAndSize(
          tmpl.data() + literal, static_cast<Py_ssize_t>(tmpl.size() - literal))))) {
    return {};
  }
  PyRef empty = PyRef::steal(PyUnicode_FromString(""));
  if (!empty) return {};
  return PyRef::steal(PyUnicode_Join(empty.get(), parts.get()));
}

std::nullptr_t raise_str(PyObject* type, std::string_view tmpl,
                         std::initializer_list<TextField> fields) noexcept {
  PyRef text = format_str(tmpl, fields);
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

namespace {

/// The __qualname__ of `obj`'s type as a str, or the placeholder text when it cannot be read.
PyRef type_name_of(PyObject* obj) noexcept {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) return name;
  // Clears what the lookup raised, so that the placeholder is not returned with an exception still
  // pending.
  PyErr_Clear();
  return PyRef::steal(PyUnicode_FromString(msg::kNoTypeName));
}

// Building the text can itself throw when memory is short; the raw template is then reported,
// without `what`.
[[noreturn]] void fault_unexpected(const char* what) noexcept {
  std::string text;
  try {
    text = format(msg::kFaultUnexpectedException, what);
  } catch (...) {
    fault(msg::kFaultUnexpectedException);
  }
  fault(text.c_str());
}

}  // namespace

std::nullptr_t raise_cannot_convert(const char* arg_name, PyObject* obj,
                                    const char* expected) noexcept {
  PyRef type_name = type_name_of(obj);
  if (!type_name) return nullptr;
  // Built in two passes, the inner text becoming a field of the prefix template. The type name
  // travels as a Python str, so one that UTF-8 cannot encode still works. When a step fails, its
  // own exception stays set instead of the TypeError.
  PyRef inner = format_str(msg::kCannotConvert, {type_name.get(), expected});
  if (!inner) return nullptr;
  return raise_str(PyExc_TypeError, msg::kArgumentPrefix, {arg_name, inner.get()});
}

std::nullptr_t raise_current_exception() noexcept {
  // The bare rethrow needs an exception in flight; without one it would terminate the process.
  // Handlers are tried from the top, so those with a Python counterpart must stand before
  // std::exception, which would otherwise take std::bad_alloc too and abort.
  try {
    throw;
  } catch (const AllocError& e) {
    return raise(PyExc_MemoryError, format(msg::kOutOfMemory, e.bytes));
  } catch (const std::bad_alloc&) {
    return raise(PyExc_MemoryError, msg::kMemoryFailed);
  } catch (const pool::PoolStartError& e) {
    return raise(PyExc_RuntimeError, format(msg::kPoolStart, e.what()));
  } catch (const std::exception& e) {
    fault_unexpected(e.what());
  } catch (...) {
    fault_unexpected("not a std::exception");
  }
}

// `args` holds `nargs` positional values, then one value per name in `kwnames`; `out` receives
// borrowed pointers. With parameters x and y, the call f(a, y=b) has nargs = 1: out[0] is args[0],
// and the first keyword's value, args[1 + 0], goes to out[1]. After a failure `out` may be partly
// filled.
bool bind_two_args(const char* full_name, const char* const params[2], PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject* out[2]) noexcept {
  try {
    // Tested before anything is stored, since the positional loop writes out[i] for each argument
    // and `out` has two slots.
    if (nargs > 2) {
      raise(PyExc_TypeError, format(msg::kTooManyPositional, full_name, 2, nargs, "were"));
      return false;
    }
    out[0] = out[1] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, i);
      // Compared as Python strings, so "values\0junk" or a lone surrogate never passes for
      // a parameter name.
      int slot = -1;
      for (int p = 0; p < 2; ++p) {
        if (PyUnicode_Check(kw) && PyUnicode_CompareWithASCIIString(kw, params[p]) == 0) slot = p;
      }
      if (slot < 0) {
        raise_str(PyExc_TypeError, msg::kUnexpectedKeyword, {full_name, kw});
        return false;
      }
      // A filled slot means the parameter was already given, by position or by an earlier keyword.
      if (out[slot] != nullptr) {
        raise(PyExc_TypeError, format(msg::kMultipleValues, full_name, params[slot]));
        return false;
      }
      out[slot] = args[nargs + i];
    }
    const int missing = (out[0] == nullptr) + (out[1] == nullptr);
    if (missing > 0) {
      std::string text = format(msg::kMissingArguments, full_name, missing, msg::kPositional,
                                missing == 1 ? msg::kArgumentWord : msg::kArgumentsWord);
      if (missing == 2) {
        text += format(msg::kTwoNames, params[0], params[1]);
      } else {
        text += format(msg::kOneName, out[0] == nullptr ? params[0] : params[1]);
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

// The members are set only once the registry has accepted the borrow, so after a failure the
// destructor has nothing to release. Call it on an object that holds no borrow: an earlier entry
// would be overwritten, not released.
bool ArrayBorrow::convert(PyObject* obj, const char* arg_name, int npy_type) noexcept {
  try {
    // The NumPy calls below go through the API table, so it has to be loaded first.
    if (!ensure_numpy_api()) return false;
    bool fits = PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 1;
    if (fits) {
      PyArray_Descr* want = PyArray_DescrFromType(npy_type);
      if (want == nullptr) return false;
      // Equivalence, not equal type numbers: integer types that differ in number but agree in
      // size, signedness and byte order pass, while a byte-swapped dtype does not.
      fits = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)), want);
      Py_DECREF(want);
    }
    if (!fits) {
      raise_cannot_convert(arg_name, obj,
                           npy_type == NPY_FLOAT64 ? msg::kExpectedFloat64Array
                                                   : msg::kExpectedInt64Array);
      return false;
    }
    const BorrowRegistryApi* registry = cached_borrow_registry();
    if (registry == nullptr) return false;
    const BorrowExtent extent = extent_of(obj);
    const int code =
        registry->acquire_extent(registry->state, extent.root, extent.lo, extent.hi, 0);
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
    extent_ = extent;
    return true;
  } catch (...) {
    raise_current_exception();
    return false;
  }
}

void ArrayBorrow::release() noexcept {
  // `array_` is empty before a conversion, after a release and after a move, and in each case no
  // entry is held.
  if (!array_) return;
  // Released as recorded: the caller may have changed the array's strides or data since, or
  // another module may have released this borrow already; the result stands either way.
  const int code =
      registry_->release_extent(registry_->state, extent_.root, extent_.lo, extent_.hi, 0);
  NATIVE_CHECK(code == kBorrowOk || code == kBorrowUnknown, msg::kFaultBorrowRelease);
  // The reference goes after the entry: the registry knows the root by its address, which could be
  // reused once the array and its root are freed.
  array_ = PyRef();
  registry_ = nullptr;
}

// Like the accessors below, this reads `array_` unchecked and so needs a successful convert(). In
// one dimension either flag means that the elements lie side by side.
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

// The address of element 0. Under a negative stride the other elements lie below it, so reading
// upwards from here needs contiguous() to hold.
const void* ArrayBorrow::data() const noexcept {
  return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.get()));
}

}  // namespace native::py
