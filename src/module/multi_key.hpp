// The multi-key entry functions: one template per order, instantiated per aggregation and
// value type. Bind, take key_cols and values as read-only borrows, check (values contiguity,
// each key column's contiguity, count, lengths, row minimum), run the driver with the GIL
// released, then convert the result into a list of key arrays and a values array.
// Runs with the GIL except inside GilRelease scopes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/format.hpp"
#include "common/messages.hpp"
#include "module/single_key.hpp"
#include "multikey/multikey.hpp"
#include "pool/pool.hpp"
#include "py/call.hpp"

namespace native::module {

using keys::kMaxKeyColumns;
/// Largest groups x key columns handed to NumPy without copying.
inline constexpr std::uint64_t kDirectConvertMaxCells = 200000;
/// Fewest groups whose copy into fresh arrays runs on the pool.
inline constexpr std::size_t kParallelFillMinGroups = 50000;
/// Pieces per pool thread in the parallel fill.
inline constexpr std::size_t kFillTasksPerThread = 8;

inline constexpr const char* kMultiKeyParams[2] = {"key_cols", "values"};

/// Borrows every item of `key_cols` as a 1-D int64 array, in order. False with an exception
/// set; the borrows taken so far are released by `out`'s owner.
bool take_key_cols(PyObject* key_cols, std::vector<py::ArrayBorrow>& out) noexcept;

/// Count, lengths against the values, row minimum; false with ValueError set.
bool validate_multi_inputs(std::span<const std::size_t> key_lengths, std::size_t n_rows) noexcept;

/// Turns a driver's result into (list of key arrays, values array); NULL with an exception set.
template <class Out>
PyObject* convert_multi_result(multikey::MultiKeyResult<Out>&& r) noexcept {
  const std::size_t n_groups = r.values.size();
  const std::size_t n_keys = static_cast<std::size_t>(r.n_keys);
  try {
    const unsigned __int128 cells = static_cast<unsigned __int128>(n_groups) * n_keys;
    std::vector<py::PyRef> key_arrays;
    key_arrays.reserve(n_keys);
    py::PyRef value_array;
    if (!r.order && cells <= kDirectConvertMaxCells) {
      std::vector<Vec<std::int64_t>> columns(n_keys);
      for (auto& c : columns) c.reserve(n_groups);
      for (std::size_t g = 0; g < n_groups; ++g) {
        for (std::size_t k = 0; k < n_keys; ++k) columns[k].push_back(r.keys[g * n_keys + k]);
      }
      for (auto& c : columns) {
        key_arrays.push_back(py::hand_over(std::move(c)));
        if (!key_arrays.back()) return nullptr;
      }
      value_array = py::hand_over(std::move(r.values));
      if (!value_array) return nullptr;
    } else {
      npy_intp dims[1] = {static_cast<npy_intp>(n_groups)};
      std::vector<std::int64_t*> column_ptrs;
      for (std::size_t k = 0; k < n_keys; ++k) {
        key_arrays.push_back(py::PyRef::steal(PyArray_SimpleNew(1, dims, NPY_INT64)));
        if (!key_arrays.back()) return nullptr;
        column_ptrs.push_back(static_cast<std::int64_t*>(
            PyArray_DATA(reinterpret_cast<PyArrayObject*>(key_arrays.back().get()))));
      }
      value_array = py::PyRef::steal(PyArray_SimpleNew(1, dims, py::kNpyType<Out>));
      if (!value_array) return nullptr;
      Out* value_out =
          static_cast<Out*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(value_array.get())));
      {
        py::GilRelease unlocked;
        const auto* order = r.order ? &*r.order : nullptr;
        auto fill = [&](std::size_t lo, std::size_t hi) {
          for (std::size_t j = lo; j < hi; ++j) {
            std::size_t s = j;
            if (order != nullptr) {
              NATIVE_CHECK(j < order->size(), "result order shorter than the groups");
              s = (*order)[j];
            }
            NATIVE_CHECK(s < n_groups && (s + 1) * n_keys <= r.keys.size(),
                         "result order names a group out of range");
            value_out[j] = r.values[s];
            for (std::size_t k = 0; k < n_keys; ++k) column_ptrs[k][j] = r.keys[s * n_keys + k];
          }
        };
        if (n_groups < kParallelFillMinGroups) {
          fill(0, n_groups);
        } else {
          const std::size_t grain =
              std::max<std::size_t>(1, n_groups / (pool::pool_thread_count() * kFillTasksPerThread));
          pool::run_in_pool([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_groups, grain),
                              [&](const auto& range) { fill(range.begin(), range.end()); });
          });
        }
      }
    }
    py::PyRef list = py::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n_keys)));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < n_keys; ++k) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), key_arrays[k].release());
    }
    return PyTuple_Pack(2, list.get(), value_array.get());
  } catch (...) {
    return py::raise_current_exception();
  }
}

template <FixedString FullName, agg::Aggregation Agg, Order O>
PyObject* multi_key_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  using V = typename Agg::Value;
  using Out = typename Agg::Out;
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

    auto result = [&]() -> Result<multikey::MultiKeyResult<Out>> {
      py::GilRelease unlocked;
      // Unaligned columns are copied once; reading them in place would be undefined.
      std::vector<Vec<std::int64_t>> key_copies(key_borrows.size());
      std::vector<std::span<const std::int64_t>> slices;
      slices.reserve(key_borrows.size());
      for (std::size_t i = 0; i < key_borrows.size(); ++i) {
        slices.push_back(py::elements<std::int64_t>(key_borrows[i].data(), key_lengths[i],
                                                    key_borrows[i].aligned(), key_copies[i]));
      }
      Vec<V> value_copy;
      auto v = py::elements<V>(values.data(), n_rows, values.aligned(), value_copy);
      if constexpr (O == Order::kUnordered) {
        return multikey::radix_groupby_dispatch<Agg>(slices, v);
      } else if constexpr (O == Order::kSorted) {
        return multikey::radix_groupby_dispatch_sorted<Agg>(slices, v);
      } else if constexpr (O == Order::kFirstSeenU32) {
        return multikey::radix_groupby_dispatch_firstseen_u32<Agg>(slices, v);
      } else {
        return multikey::radix_groupby_dispatch_firstseen_u64<Agg>(slices, v);
      }
    }();
    if (!result.ok()) return py::raise(PyExc_ValueError, result.error().text);
    return convert_multi_result<Out>(std::move(result.value()));
  } catch (...) {
    return py::raise_current_exception();
  }
}

}  // namespace native::module
