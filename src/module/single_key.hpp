// The 40 single-key entry functions: one template, instantiated per aggregation, value type
// and order. Opening steps (bind, borrow, check) and closing steps (hand-over, release, tuple)
// run with the GIL; the kernel and any reorder run with it released.
#pragma once

#include <cstdint>

#include "common/format.hpp"
#include "common/messages.hpp"
#include "groupby/instances.hpp"
#include "module/function_table.hpp"
#include "py/call.hpp"

namespace native::module {

/// A string usable as a template argument, so each entry function knows its own name.
template <std::size_t N>
struct FixedString {
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

enum class Order { kUnordered, kSorted, kFirstSeenU32, kFirstSeenU64 };

inline constexpr const char* kSingleKeyParams[2] = {"keys", "values"};

/// Equal lengths, then the row minimum; false with ValueError set.
bool validate_inputs(std::size_t n_keys, std::size_t n_values) noexcept;

template <FixedString FullName, agg::Aggregation Agg, Order O>
PyObject* single_key_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  using V = typename Agg::Value;
  using Out = typename Agg::Out;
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

  const void* key_data = keys.data();
  const void* value_data = values.data();
  const std::size_t n_keys = keys.size(), n_values = values.size();
  const bool keys_aligned = keys.aligned(), values_aligned = values.aligned();
  try {
    auto result = [&]() -> Result<groupby::SingleKeyResult<Out>> {
      py::GilRelease unlocked;
      Vec<std::int64_t> key_copy;
      Vec<V> value_copy;
      auto k = py::elements<std::int64_t>(key_data, n_keys, keys_aligned, key_copy);
      auto v = py::elements<V>(value_data, n_values, values_aligned, value_copy);
      if constexpr (O == Order::kUnordered) {
        return groupby::parallel_groupby<Agg>(k, v);
      } else if constexpr (O == Order::kSorted) {
        return groupby::parallel_groupby_sorted<Agg>(k, v);
      } else {
        using Idx = std::conditional_t<O == Order::kFirstSeenU32, std::uint32_t, std::uint64_t>;
        return groupby::parallel_groupby_firstseen<Agg, Idx>(k, v);
      }
    }();
    if (!result.ok()) return py::raise(PyExc_ValueError, result.error().text);
    auto& r = result.value();
    py::PyRef key_array = py::hand_over(std::move(r.keys));
    if (!key_array) return nullptr;
    py::PyRef value_array = py::hand_over(std::move(r.values));
    if (!value_array) return nullptr;
    values.release();
    keys.release();
    return PyTuple_Pack(2, key_array.get(), value_array.get());
  } catch (...) {
    return py::raise_current_exception();
  }
}

}  // namespace native::module
