// The borrow registry: found on NumPy's multiarray module, or created and published there.
// Needs the GIL; the registry itself is only touched with the GIL held.
#include "py/borrow.hpp"

#include <algorithm>
#include <vector>

#include "common/messages.hpp"
#include "py/numpy.hpp"
#include "py/pyref.hpp"

namespace native::py {

namespace {

struct Entry {
  PyObject* root;  // the object that owns the memory, compared by address only
  std::uintptr_t lo, hi;
  bool writable;
  std::size_t count;
};

struct Registry {
  std::vector<Entry> entries;
};

struct Extent {
  PyObject* root;
  std::uintptr_t lo, hi;
};

Extent extent_of(PyObject* obj) noexcept {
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

bool overlaps(const Entry& e, const Extent& x) noexcept {
  return e.root == x.root && e.lo < x.hi && x.lo < e.hi;
}

int acquire(void* state, PyObject* array, int writable) {
  auto& reg = *static_cast<Registry*>(state);
  const Extent x = extent_of(array);
  if (x.lo == x.hi) return kBorrowOk;  // an empty view shares no memory
  for (auto& e : reg.entries) {
    if (overlaps(e, x) && (writable || e.writable)) return kBorrowConflict;
  }
  for (auto& e : reg.entries) {
    if (!writable && !e.writable && e.root == x.root && e.lo == x.lo && e.hi == x.hi) {
      ++e.count;
      return kBorrowOk;
    }
  }
  reg.entries.push_back({x.root, x.lo, x.hi, writable != 0, 1});
  return kBorrowOk;
}

int release(void* state, PyObject* array, int writable) {
  auto& reg = *static_cast<Registry*>(state);
  const Extent x = extent_of(array);
  if (x.lo == x.hi) return kBorrowOk;
  for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it) {
    if (it->root == x.root && it->lo == x.lo && it->hi == x.hi && it->writable == (writable != 0)) {
      if (--it->count == 0) reg.entries.erase(it);
      return kBorrowOk;
    }
  }
  return kBorrowUnknown;
}

const BorrowRegistryApi* cached_registry = nullptr;

const BorrowRegistryApi* make_registry(PyObject* multiarray) noexcept {
  // Published for every module of the process, so it lives until the process ends.
  auto* api = new (std::nothrow) BorrowRegistryApi{
      kBorrowApiVersion, sizeof(BorrowRegistryApi), new (std::nothrow) Registry(),
      [](void* s, PyObject* a, int w) noexcept {
        try {
          return acquire(s, a, w);
        } catch (...) {
          return -3;
        }
      },
      [](void* s, PyObject* a, int w) noexcept { return release(s, a, w); }};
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
        api->release == nullptr) {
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
