#include "values/str_cache.hpp"

#include <memory>

#include <qx/base/result.hpp>

namespace qx::py::str_cache_detail {
namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local bool thread_caches_gone = false;

struct ThreadCachesOwner {
  std::unique_ptr<ThreadStrCaches> caches;
  ~ThreadCachesOwner() {
    thread_caches = nullptr;
    thread_caches_gone = true;
  }
};
thread_local ThreadCachesOwner thread_caches_owner;

}  // namespace

[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadStrCaches* thread_caches = nullptr;

ThreadStrCaches& make_thread_caches() {
  if (thread_caches_gone) throw InternalError("cannot access a Thread Local Storage value during or after destruction");
  thread_caches_owner.caches = std::make_unique<ThreadStrCaches>();
  thread_caches = thread_caches_owner.caches.get();
  return *thread_caches;
}

}  // namespace qx::py::str_cache_detail
