// What the 80 group-by entry functions share: their names as template arguments, the order
// each computes, the checks before any work, and the computation itself, run with the GIL
// released over the borrowed arrays. Runs with the GIL except inside GilRelease scopes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/alloc.hpp"
#include "common/result.hpp"
#include "groupby/instances.hpp"
#include "keys/encode.hpp"
#include "module/function_table.hpp"
#include "pool/pool.hpp"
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

using groupby::Order;
using keys::kMaxKeyColumns;

inline constexpr const char* kSingleKeyParams[2] = {"keys", "values"};
inline constexpr const char* kMultiKeyParams[2] = {"key_cols", "values"};

/// Equal lengths, then the row minimum; false with ValueError set.
bool validate_inputs(std::size_t n_keys, std::size_t n_values) noexcept;

/// Borrows every item of `key_cols` as a 1-D int64 array, in order. False with an exception
/// set; the borrows taken so far are released by `out`'s owner.
bool take_key_cols(PyObject* key_cols, std::vector<py::ArrayBorrow>& out) noexcept;

/// Count, lengths against the values, row minimum; false with ValueError set.
bool validate_multi_inputs(std::span<const std::size_t> key_lengths, std::size_t n_rows) noexcept;

/// A borrowed array as the computation reads it, taken while the GIL is held.
struct RawArray {
  const void* data;
  std::size_t size;
  bool aligned;
  static RawArray of(const py::ArrayBorrow& a) noexcept { return {a.data(), a.size(), a.aligned()}; }
};

/// The group-by of order O over checked arrays, with the GIL released. Unaligned arrays are
/// copied once; reading them in place would be undefined.
template <agg::Aggregation Agg, Order O>
Result<groupby::Groups<typename Agg::Out>> compute_unlocked(std::span<const RawArray> key_cols,
                                                    RawArray values) {
  using V = typename Agg::Value;
  py::GilRelease unlocked;
  pool::InsidePool inside;  // one stay for all the steps, left before the GIL is taken back
  std::vector<Vec<std::int64_t>> key_copies(key_cols.size());
  std::vector<std::span<const std::int64_t>> slices;
  slices.reserve(key_cols.size());
  for (std::size_t i = 0; i < key_cols.size(); ++i) {
    const RawArray& k = key_cols[i];
    slices.push_back(py::elements<std::int64_t>(k.data, k.size, k.aligned, key_copies[i]));
  }
  Vec<V> value_copy;
  const auto v = py::elements<V>(values.data, values.size, values.aligned, value_copy);
  return groupby::group_by<Agg, O>(slices, v);
}

}  // namespace native::module
