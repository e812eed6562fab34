// Handing result vectors to NumPy: wrapped without a copy (the array's base owns the vector),
// or copied into arrays that NumPy allocates, so that large results own their memory (which
// `ndarray.resize` needs). Needs the GIL, except inside the copy's own GilRelease.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "common/alloc.hpp"
#include "common/messages.hpp"
#include "py/numpy.hpp"
#include "py/pyref.hpp"

namespace native::py {

/// Largest groups x key columns of a multi-key result handed to NumPy without copying.
inline constexpr std::uint64_t kDirectConvertMaxCells = 200000;
/// Fewest groups whose copy into fresh arrays runs on the pool.
inline constexpr std::size_t kParallelFillMinGroups = 50000;
/// Pieces per pool thread in the parallel copy.
inline constexpr std::size_t kFillTasksPerThread = 8;

/// A NumPy array over the vector's memory, its base the capsule that frees it.
/// NULL with an exception set on failure; the vector is freed in every case.
template <class T>
PyRef hand_over(Vec<T>&& v) noexcept {
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  if (v.empty()) {
    // Nothing to keep alive: NumPy makes its own empty array.
    return PyRef::steal(PyArray_SimpleNew(1, dims, kNpyType<T>));
  }
  auto owned = std::unique_ptr<Vec<T>>(new (std::nothrow) Vec<T>(std::move(v)));
  if (!owned) {
    PyErr_NoMemory();
    return {};
  }
  PyRef capsule =
      PyRef::steal(PyCapsule_New(owned.get(), msg::kResultCapsuleName, [](PyObject* c) {
        delete static_cast<Vec<T>*>(PyCapsule_GetPointer(c, msg::kResultCapsuleName));
      }));
  if (!capsule) return {};
  Vec<T>* vec = owned.release();
  PyArray_Descr* descr = PyArray_DescrFromType(kNpyType<T>);
  if (descr == nullptr) return {};
  PyRef arr = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides,
                                                vec->data(), NPY_ARRAY_WRITEABLE, nullptr));
  if (!arr) return {};
  // Steals the capsule even when it fails, so the capsule is never touched again.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) != 0) {
    return {};
  }
  return arr;
}

/// One column to copy: `n` 8-byte elements of NumPy type `npy_type` at `data`.
struct ColumnSource {
  const void* data;
  int npy_type;
};

/// A fresh NumPy array per column, each `n` elements long, all made with the GIL held, then
/// filled with it released: on the calling thread below kParallelFillMinGroups elements, else
/// on the pool, each piece copying its range of every column. Appends the arrays to `out` in
/// column order; false with an exception set when NumPy cannot make one.
bool copy_into_fresh_arrays(std::span<const ColumnSource> cols, std::size_t n,
                            std::vector<PyRef>& out);

/// A multi-key result as Python receives it, (list of key arrays, values array): each column
/// and the values wrap the vectors up to kDirectConvertMaxCells key cells, and are copied into
/// fresh arrays above. NULL with an exception set on failure; the vectors are freed either way.
template <class Out>
PyObject* hand_over_columns(std::vector<Vec<std::int64_t>>&& keys, Vec<Out>&& values) {
  const std::size_t n_groups = values.size(), n_keys = keys.size();
  std::vector<PyRef> arrays;  // the key arrays, then the values array
  arrays.reserve(n_keys + 1);
  const auto cells = static_cast<unsigned __int128>(n_groups) * n_keys;
  if (cells <= kDirectConvertMaxCells) {
    for (auto& col : keys) {
      arrays.push_back(hand_over(std::move(col)));
      if (!arrays.back()) return nullptr;
    }
    arrays.push_back(hand_over(std::move(values)));
    if (!arrays.back()) return nullptr;
  } else {
    std::vector<ColumnSource> cols;
    cols.reserve(n_keys + 1);
    for (const auto& col : keys) cols.push_back({col.data(), NPY_INT64});
    cols.push_back({values.data(), kNpyType<Out>});
    if (!copy_into_fresh_arrays(cols, n_groups, arrays)) return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n_keys)));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < n_keys; ++k) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), arrays[k].release());
  }
  return PyTuple_Pack(2, list.get(), arrays.back().get());
}

}  // namespace native::py
