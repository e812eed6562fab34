// Read-only borrows of NumPy arrays, recorded in a process-wide registry that other extension
// modules can share: a capsule named kBorrowCapsuleName, set as that attribute on NumPy's
// multiarray module by whoever comes first. A borrow covers the bytes [lo, hi) of the memory
// owned by its root object (the end of the array's base chain); it conflicts with an
// overlapping write borrow of the same root. Everything here needs the GIL.
#pragma once

#include <Python.h>

#include <cstdint>

namespace native::py {

inline constexpr const char* kBorrowCapsuleName = "_native_groupby_borrow_registry";
inline constexpr std::uint32_t kBorrowApiVersion = 1;

/// Codes of the registry's functions.
inline constexpr int kBorrowOk = 0;
inline constexpr int kBorrowConflict = -1;
inline constexpr int kBorrowUnknown = -2;

/// The memory a borrow covers: bytes [lo, hi) of what `root` owns; `root` is compared by
/// address only. An empty extent (lo == hi) shares nothing and is never recorded.
struct BorrowExtent {
  PyObject* root = nullptr;
  std::uintptr_t lo = 0, hi = 0;
};

/// The shared layout behind the capsule. `version` and `size` are checked before use; later
/// versions of the layout only append members.
struct BorrowRegistryApi {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(BorrowRegistryApi) of the module that made it
  void* state;
  /// Records a borrow of `array` (writable != 0 for a write borrow); kBorrowOk or
  /// kBorrowConflict.
  int (*acquire)(void* state, PyObject* array, int writable);
  /// Drops one borrow of `array`'s current extent; kBorrowOk or kBorrowUnknown.
  int (*release)(void* state, PyObject* array, int writable);
  /// As `acquire`, for an extent the caller computed and keeps.
  int (*acquire_extent)(void* state, PyObject* root, std::uintptr_t lo, std::uintptr_t hi,
                        int writable);
  /// Drops one borrow recorded for exactly this extent; kBorrowOk or kBorrowUnknown. Lets a
  /// borrower release what it acquired even after the array's shape or data changed.
  int (*release_extent)(void* state, PyObject* root, std::uintptr_t lo, std::uintptr_t hi,
                        int writable);
};

/// The memory `array` (an ndarray) spans now.
BorrowExtent extent_of(PyObject* array) noexcept;

/// The registry (made and published on first use), or NULL with an exception set.
const BorrowRegistryApi* cached_borrow_registry() noexcept;

}  // namespace native::py
