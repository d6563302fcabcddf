// The test module's replaceable operator new and delete. Hidden like every
// other symbol of the module, they bind only the module's own code (the
// binding layer, the bridge and the core as linked into it); the real
// functions are the next definitions in the search order (the C++ runtime's,
// or a sanitizer's), so memory crosses between the two freely.
#include "testing/alloc_failure.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qx::py::testing {
namespace {

thread_local std::int64_t countdown = -1;

template <class F>
F real(const char* name) noexcept {
  void* fn = dlsym(RTLD_NEXT, name);
  if (fn == nullptr) std::abort();
  return reinterpret_cast<F>(fn);
}

using New = void* (*)(std::size_t);
using Delete = void (*)(void*);

}  // namespace

void fail_allocation_after(std::int64_t n) noexcept { countdown = n; }

void* allocate(std::size_t size, bool array) {
  if (countdown >= 0 && countdown-- == 0) throw std::bad_alloc();
  static const New new_one = real<New>("_Znwm");
  static const New new_array = real<New>("_Znam");
  return (array ? new_array : new_one)(size);
}

void release(void* p, bool array) noexcept {
  static const Delete delete_one = real<Delete>("_ZdlPv");
  static const Delete delete_array = real<Delete>("_ZdaPv");
  (array ? delete_array : delete_one)(p);
}

}  // namespace qx::py::testing

void* operator new(std::size_t size) { return qx::py::testing::allocate(size, false); }
void* operator new[](std::size_t size) { return qx::py::testing::allocate(size, true); }
void operator delete(void* p) noexcept { qx::py::testing::release(p, false); }
void operator delete[](void* p) noexcept { qx::py::testing::release(p, true); }
void operator delete(void* p, std::size_t) noexcept { qx::py::testing::release(p, false); }
void operator delete[](void* p, std::size_t) noexcept { qx::py::testing::release(p, true); }
