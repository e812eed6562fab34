// The 40 single-key entry functions: one template, instantiated per aggregation, value type
// and order. Opening steps (bind, borrow, check) and closing steps (hand-over, release, tuple)
// run with the GIL; the group-by and its order run with it released.
#pragma once

#include "module/entry.hpp"
#include "py/call.hpp"
#include "py/handover.hpp"

namespace native::module {

template <FixedString FullName, agg::Aggregation Agg, Order O>
PyObject* single_key_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  using V = typename Agg::Value;
  PyObject* bound[2];
  if (!py::bind_two_args(FullName.text, kSingleKeyParams, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  // Declared keys first: destruction releases values before keys on every path.
  py::ArrayBorrow keys, values;
  if (!keys.convert(bound[0], "keys", NPY_INT64)) return nullptr;
  if (!values.convert(bound[1], "values", py::kNpyType<V>)) return nullptr;
  if (!keys.contiguous() || !values.contiguous()) {
    return py::raise(PyExc_ValueError, msg::kNotContiguous);
  }
  if (!validate_inputs(keys.size(), values.size())) return nullptr;

  const RawArray key_col = RawArray::of(keys);
  const RawArray value_col = RawArray::of(values);
  try {
    auto result = compute_unlocked<Agg, O>(std::span(&key_col, 1), value_col);
    if (!result.ok()) return py::raise(PyExc_ValueError, result.error().text);
    auto& g = result.value();
    py::PyRef key_array = py::hand_over(std::move(g.keys[0]));
    if (!key_array) return nullptr;
    py::PyRef value_array = py::hand_over(std::move(g.values));
    if (!value_array) return nullptr;
    values.release();
    keys.release();
    return PyTuple_Pack(2, key_array.get(), value_array.get());
  } catch (...) {
    return py::raise_current_exception();
  }
}

}  // namespace native::module
