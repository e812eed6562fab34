// Read-only borrows of NumPy arrays, recorded in a process-wide registry that other extension
// modules can share: a capsule named kBorrowCapsuleName, set as that attribute on NumPy's
// multiarray module by whoever comes first. A borrow conflicts with an overlapping write
// borrow of the same memory. Everything here needs the GIL.
#pragma once

#include <Python.h>

#include <cstdint>

namespace native::py {

inline constexpr const char* kBorrowCapsuleName = "_native_groupby_borrow_registry";
inline constexpr std::uint32_t kBorrowApiVersion = 1;

/// Codes of `acquire` and `release`.
inline constexpr int kBorrowOk = 0;
inline constexpr int kBorrowConflict = -1;
inline constexpr int kBorrowUnknown = -2;

/// The shared layout behind the capsule. `version` and `size` are checked before use.
struct BorrowRegistryApi {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(BorrowRegistryApi) of the module that made it
  void* state;
  /// Records a borrow of `array` (writable != 0 for a write borrow); kBorrowOk or
  /// kBorrowConflict.
  int (*acquire)(void* state, PyObject* array, int writable);
  /// Drops one borrow recorded by `acquire`; kBorrowOk or kBorrowUnknown.
  int (*release)(void* state, PyObject* array, int writable);
};

/// The registry (made and published on first use), or NULL with an exception set.
const BorrowRegistryApi* cached_borrow_registry() noexcept;

}  // namespace native::py
