// The checks of the entry functions' arguments before any work. Runs with the GIL.
#include "module/entry.hpp"

#include <algorithm>
#include <string>

#include "common/format.hpp"
#include "common/messages.hpp"

namespace native::module {

// Lengths are compared before the minimum, so a mismatched pair gets the mismatch error even when
// both are short, and the one minimum test then covers both arrays.
bool validate_inputs(std::size_t n_keys, std::size_t n_values) noexcept {
  try {
    if (n_keys != n_values) {
      py::raise(PyExc_ValueError, format(msg::kLengthMismatch, n_keys, n_values));
      return false;
    }
    if (n_keys < kFallbackThreshold) {
      py::raise(PyExc_ValueError, format(msg::kTooSmall, n_keys, kFallbackThreshold));
      return false;
    }
    return true;
  } catch (...) {
    // Building a message can throw, and an exception leaving a noexcept function would end the
    // process, so it becomes the pending Python exception instead.
    py::raise_current_exception();
    return false;
  }
}

namespace {

/// Room reserved from a sequence's own length report, which may be wrong or huge.
constexpr Py_ssize_t kMaxReservedColumns = 16;

std::nullptr_t raise_key_cols_type(const std::string& inner) {
  return py::raise(PyExc_TypeError, format(msg::kArgumentPrefix, "key_cols", inner));
}

/// A TypeError raised while taking key_cols gets the argument prefix, keeping its cause;
/// other exceptions pass unchanged.
void prefix_pending_type_error() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Takes the exception out of the pending state, so that PyObject_Str runs with none set.
  py::PyRef old = py::fetch_exception();
  py::PyRef inner = py::PyRef::steal(PyObject_Str(old.get()));
  if (!inner) return;  // that failure is now the pending exception
  py::raise_str(PyExc_TypeError, msg::kArgumentPrefix, {"key_cols", inner.get()});
  py::set_pending_cause(py::PyRef::steal(PyException_GetCause(old.get())));
}

}  // namespace

bool take_key_cols(PyObject* key_cols, std::vector<py::ArrayBorrow>& out) noexcept {
  try {
    // A str is itself a sequence and would pass the next check, then be iterated character by
    // character.
    if (PyUnicode_Check(key_cols)) {
      raise_key_cols_type(msg::kStrKeyCols);
      return false;
    }
    if (!PySequence_Check(key_cols)) {
      py::raise_cannot_convert("key_cols", key_cols, msg::kSequenceTypeName);
      return false;
    }
    const Py_ssize_t reported = PySequence_Size(key_cols);
    if (reported < 0) {
      // The length is only a hint, so its failure is dropped; left pending, it would be taken for
      // an iteration error after the loop.
      PyErr_Clear();
    } else {
      // A report of 3 reserves 3 and one of 1000000 reserves 16; push_back still grows the vector
      // past that.
      out.reserve(static_cast<std::size_t>(std::min(reported, kMaxReservedColumns)));
    }
    py::PyRef iter = py::PyRef::steal(PyObject_GetIter(key_cols));
    if (!iter) {
      prefix_pending_type_error();
      return false;
    }
    while (py::PyRef item = py::PyRef::steal(PyIter_Next(iter.get()))) {
      py::ArrayBorrow borrow;
      if (!borrow.convert(item.get(), "key_cols", NPY_INT64)) return false;
      out.push_back(std::move(borrow));
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) {
      prefix_pending_type_error();
      return false;
    }
    return true;
  } catch (...) {
    py::raise_current_exception();
    return false;
  }
}

bool validate_multi_inputs(std::span<const std::size_t> key_lengths, std::size_t n_rows) noexcept {
  try {
    if (key_lengths.empty()) {
      py::raise(PyExc_ValueError, msg::kNoKeyColumns);
      return false;
    }
    if (key_lengths.size() > kMaxKeyColumns) {
      py::raise(PyExc_ValueError, format(msg::kTooManyKeyColumns, key_lengths.size(), kMaxKeyColumns));
      return false;
    }
    // Stops at the first column that differs: lengths 5, 4, 3 against 5 rows report column 1.
    // TupleKeys reads rows without a bounds check and relies on this.
    for (std::size_t i = 0; i < key_lengths.size(); ++i) {
      if (key_lengths[i] != n_rows) {
        py::raise(PyExc_ValueError,
                  format(msg::kKeyColumnLengthMismatch, i, key_lengths[i], n_rows));
        return false;
      }
    }
    if (n_rows < kFallbackThreshold) {
      py::raise(PyExc_ValueError, format(msg::kTooSmall, n_rows, kFallbackThreshold));
      return false;
    }
    return true;
  } catch (...) {
    py::raise_current_exception();
    return false;
  }
}

}  // namespace native::module
