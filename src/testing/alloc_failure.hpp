#pragma once
// Allocation failure on demand, for the code linked into the test module:
// its own operator new fails (std::bad_alloc) once a countdown set by the
// calling thread runs out. Every other allocation goes to the real one.

#include <cstddef>
#include <cstdint>

namespace qx::py::testing {

/// From now on this thread's n-th C++ allocation in the test module (0: the
/// next) throws std::bad_alloc, then allocations succeed again. -1 disarms.
void fail_allocation_after(std::int64_t n) noexcept;

void* allocate(std::size_t size, bool array);
void release(void* p, bool array) noexcept;

}  // namespace qx::py::testing
