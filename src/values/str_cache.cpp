/*
 * Throws an InternalError reporting access to a thread-local value during or after destruction.
 */
#include "values/str_cache.hpp"

#include <qx/base/result.hpp>

namespace qx::py::str_cache_detail {

void thread_caches_gone() {
  throw InternalError("cannot access a Thread Local Storage value during or after destruction");
}

}  // namespace qx::py::str_cache_detail
