// The borrow registry: found on NumPy's multiarray module, or created and published there.
// Borrows are kept per root object: read borrows counted per extent, write borrows (which never
// overlap anything) keyed by their start, so a read borrow costs O(log n) and a write borrow
// scans only the read borrows of its root that start below its end. Needs the GIL; the
// registry itself is only touched with the GIL held.
#include "py/borrow.hpp"

#include <map>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/messages.hpp"
#include "py/numpy.hpp"
#include "py/pyref.hpp"

namespace native::py {

namespace {

/// A registry answer for a borrow that could not be recorded (out of memory); outside the
/// defined codes, so the borrower reports it.
constexpr int kBorrowFailed = -3;

struct RootBorrows {
  std::map<std::pair<std::uintptr_t, std::uintptr_t>, std::size_t> reads;  // extent -> count
  std::map<std::uintptr_t, std::uintptr_t> writes;                          // lo -> hi
};

struct Registry {
  std::unordered_map<PyObject*, RootBorrows> roots;
};

bool overlaps_write(const RootBorrows& r, std::uintptr_t lo, std::uintptr_t hi) noexcept {
  // Write borrows are disjoint, so the last one starting below `hi` is the only candidate.
  auto it = r.writes.lower_bound(hi);
  if (it == r.writes.begin()) return false;
  --it;
  return it->second > lo;
}

bool overlaps_read(const RootBorrows& r, std::uintptr_t lo, std::uintptr_t hi) noexcept {
  for (auto it = r.reads.begin(); it != r.reads.end() && it->first.first < hi; ++it) {
    if (it->first.second > lo) return true;
  }
  return false;
}

int acquire_extent(void* state, PyObject* root, std::uintptr_t lo, std::uintptr_t hi,
                   int writable) {
  if (lo >= hi) return kBorrowOk;  // an empty view shares no memory
  auto& roots = static_cast<Registry*>(state)->roots;
  auto found = roots.find(root);
  if (found != roots.end()) {
    const RootBorrows& r = found->second;
    if (overlaps_write(r, lo, hi) || (writable && overlaps_read(r, lo, hi))) {
      return kBorrowConflict;
    }
  }
  RootBorrows& r = found != roots.end() ? found->second : roots[root];
  if (writable) {
    r.writes.emplace(lo, hi);
  } else {
    ++r.reads[{lo, hi}];
  }
  return kBorrowOk;
}

int release_extent(void* state, PyObject* root, std::uintptr_t lo, std::uintptr_t hi,
                   int writable) noexcept {
  if (lo >= hi) return kBorrowOk;
  auto& roots = static_cast<Registry*>(state)->roots;
  auto found = roots.find(root);
  if (found == roots.end()) return kBorrowUnknown;
  RootBorrows& r = found->second;
  if (writable) {
    auto it = r.writes.find(lo);
    if (it == r.writes.end() || it->second != hi) return kBorrowUnknown;
    r.writes.erase(it);
  } else {
    auto it = r.reads.find({lo, hi});
    if (it == r.reads.end()) return kBorrowUnknown;
    if (--it->second == 0) r.reads.erase(it);
  }
  if (r.reads.empty() && r.writes.empty()) roots.erase(found);
  return kBorrowOk;
}

int guarded_acquire_extent(void* state, PyObject* root, std::uintptr_t lo, std::uintptr_t hi,
                           int writable) noexcept {
  try {
    return acquire_extent(state, root, lo, hi, writable);
  } catch (...) {
    return kBorrowFailed;
  }
}

int acquire_array(void* state, PyObject* array, int writable) noexcept {
  const BorrowExtent x = extent_of(array);
  return guarded_acquire_extent(state, x.root, x.lo, x.hi, writable);
}

int release_array(void* state, PyObject* array, int writable) noexcept {
  const BorrowExtent x = extent_of(array);
  return release_extent(state, x.root, x.lo, x.hi, writable);
}

const BorrowRegistryApi* cached_registry = nullptr;

const BorrowRegistryApi* make_registry(PyObject* multiarray) noexcept {
  // Published for every module of the process, so it lives until the process ends.
  auto* api = new (std::nothrow) BorrowRegistryApi{
      kBorrowApiVersion, sizeof(BorrowRegistryApi), new (std::nothrow) Registry(),
      acquire_array, release_array, guarded_acquire_extent, release_extent};
  if (api == nullptr || api->state == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(api, kBorrowCapsuleName, nullptr));
  if (!capsule || PyObject_SetAttrString(multiarray, kBorrowCapsuleName, capsule.get()) != 0) {
    return nullptr;
  }
  return api;
}

}  // namespace

BorrowExtent extent_of(PyObject* obj) noexcept {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  PyObject* root = obj;
  while (PyArray_Check(root) && PyArray_BASE(reinterpret_cast<PyArrayObject*>(root)) != nullptr) {
    root = PyArray_BASE(reinterpret_cast<PyArrayObject*>(root));
  }
  auto lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(arr));
  auto hi = lo;
  const int nd = PyArray_NDIM(arr);
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  for (int d = 0; d < nd; ++d) {
    if (dims[d] == 0) return {root, lo, lo};
  }
  for (int d = 0; d < nd; ++d) {
    const npy_intp span = (dims[d] - 1) * strides[d];
    if (span < 0) lo -= static_cast<std::uintptr_t>(-span);
    else hi += static_cast<std::uintptr_t>(span);
  }
  hi += static_cast<std::uintptr_t>(PyArray_ITEMSIZE(arr));
  return {root, lo, hi};
}

const BorrowRegistryApi* cached_borrow_registry() noexcept {
  if (cached_registry != nullptr) return cached_registry;
  if (!ensure_numpy_api()) return nullptr;
  PyObject* multiarray = cached_multiarray_module();
  if (multiarray == nullptr) return nullptr;
  const BorrowRegistryApi* api = nullptr;
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray, kBorrowCapsuleName));
  if (capsule) {
    api = static_cast<const BorrowRegistryApi*>(
        PyCapsule_IsValid(capsule.get(), kBorrowCapsuleName)
            ? PyCapsule_GetPointer(capsule.get(), kBorrowCapsuleName)
            : nullptr);
    if (api == nullptr || api->version != kBorrowApiVersion ||
        api->size < sizeof(BorrowRegistryApi) || api->acquire == nullptr ||
        api->release == nullptr || api->acquire_extent == nullptr ||
        api->release_extent == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_RuntimeError, msg::kBorrowApi);
      return nullptr;
    }
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    api = make_registry(multiarray);
    if (api == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, msg::kBorrowApi);
      return nullptr;
    }
  }
  cached_registry = api;
  return api;
}

}  // namespace native::py
