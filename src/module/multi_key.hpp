// The 40 multi-key entry functions: one template, instantiated per aggregation, value type
// and order. Bind, take key_cols and values as read-only borrows, check (values contiguity,
// each key column's contiguity, count, lengths, row minimum), run the group-by with the GIL
// released, then hand the key columns and values over as (list of key arrays, values array).
// Runs with the GIL except inside GilRelease scopes.
#pragma once

#include <cstdint>
#include <vector>

#include "module/entry.hpp"
#include "py/call.hpp"
#include "py/handover.hpp"

namespace native::module {

template <FixedString FullName, agg::Aggregation Agg, Order O>
PyObject* multi_key_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  using V = typename Agg::Value;
  PyObject* bound[2];
  if (!py::bind_two_args(FullName.text, kMultiKeyParams, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  try {
    // Declared first, so released last: values is released before the key columns.
    std::vector<py::ArrayBorrow> key_borrows;
    if (!take_key_cols(bound[0], key_borrows)) return nullptr;
    py::ArrayBorrow values;
    if (!values.convert(bound[1], "values", py::kNpyType<V>)) return nullptr;
    if (!values.contiguous()) return py::raise(PyExc_ValueError, msg::kNotContiguous);
    for (const auto& k : key_borrows) {
      if (!k.contiguous()) return py::raise(PyExc_ValueError, msg::kNotContiguous);
    }
    std::vector<std::size_t> key_lengths;
    key_lengths.reserve(key_borrows.size());
    for (const auto& k : key_borrows) key_lengths.push_back(k.size());
    const std::size_t n_rows = values.size();
    if (!validate_multi_inputs(key_lengths, n_rows)) return nullptr;

    std::vector<RawArray> key_cols;
    key_cols.reserve(key_borrows.size());
    for (const auto& k : key_borrows) key_cols.push_back(RawArray::of(k));
    auto result = compute_unlocked<Agg, O>(key_cols, RawArray::of(values));
    if (!result.ok()) return py::raise(PyExc_ValueError, result.error().text);
    auto& g = result.value();
    return py::hand_over_columns(std::move(g.keys), std::move(g.values));
  } catch (...) {
    return py::raise_current_exception();
  }
}

}  // namespace native::module
