#pragma once
// The call guard every entry from the interpreter runs under.
//
// A body follows the C API convention: it returns its value, or a failure
// marker (null, -1) with the Python exception already set. A broken invariant
// is a C++ exception (qx::InternalError, or anything else thrown); only the
// guard catches it and raises PanicException (std::bad_alloc becomes
// MemoryError). Nothing thrown ever reaches the interpreter.
//
// Fast path: one thread-local increment, one relaxed load of the release
// pool's flag, one decrement.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include <qx/base/lifelong.hpp>

#include "bind/ref.hpp"
#include "bind/release_pool.hpp"

namespace qx::bind {

/// The attach count while a traverse function runs: entering the module then
/// is a fatal error (the collector must not run Python code).
inline constexpr long kTraversing = -1;

namespace detail {

// initial-exec: the module is loaded once and the variable is one word, so the
// access is a plain %fs-relative load instead of a __tls_get_addr call.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local long attach_count = 0;

inline void release_object(PyObject* obj) { Py_DECREF(obj); }
using PyReleasePool = ReleasePool<PyObject, &release_object>;
// Never destroyed: a thread exiting after exit() has begun still parks its
// references here.
inline constinit Lifelong<PyReleasePool> release_pool;

[[noreturn, gnu::cold]] void attach_prohibited(long count) noexcept;
[[gnu::cold]] void drain_release_pool() noexcept;
/// Makes the release pool safe across fork() (see ReleasePool), once per
/// process; false if the handlers could not be registered.
[[nodiscard]] bool keep_release_pool_across_fork() noexcept;
[[gnu::cold]] void raise_internal_failure() noexcept;

}  // namespace detail

/// One entry's attachment: counts the thread in, releases parked references.
class AttachScope {
 public:
  AttachScope() noexcept {
    const long count = detail::attach_count;
    if (count < 0) [[unlikely]] detail::attach_prohibited(count);
    detail::attach_count = count + 1;
    if (detail::release_pool->pending()) [[unlikely]] detail::drain_release_pool();
  }
  ~AttachScope() { --detail::attach_count; }
  AttachScope(const AttachScope&) = delete;
  AttachScope& operator=(const AttachScope&) = delete;
};

/// Marks the thread as inside a traverse function for the scope's lifetime.
class TraverseScope {
 public:
  TraverseScope() noexcept : saved_(std::exchange(detail::attach_count, kTraversing)) {}
  ~TraverseScope() { detail::attach_count = saved_; }
  TraverseScope(const TraverseScope&) = delete;
  TraverseScope& operator=(const TraverseScope&) = delete;

 private:
  long saved_;
};

/// Runs `body` under the guard; an internal failure raises PanicException
/// (MemoryError for std::bad_alloc) and gives `failure`.
template <class R, class Body>
[[gnu::always_inline]] inline R guarded(R failure, Body&& body) noexcept {
  AttachScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    detail::raise_internal_failure();
    return failure;
  }
}

/// The same for slots without a result (dealloc).
template <class Body>
[[gnu::always_inline]] inline void guarded_void(Body&& body) noexcept {
  AttachScope scope;
  try {
    std::forward<Body>(body)();
  } catch (...) {
    detail::raise_internal_failure();
  }
}

/// The process-wide PanicException type (qualified name
/// "pyo3_runtime.PanicException", base BaseException); created on first use.
/// Null with the error set if it cannot be created.
PyObject* panic_exception_type() noexcept;

/// Raises PanicException(message). False if even that failed.
[[gnu::cold]] bool raise_panic(std::string_view message) noexcept;

/// A body returned its failure marker. Without an exception set, raises
/// PanicException (the interpreter never sees a failure without one); with a
/// PanicException from Python code the body did not check, resumes it (see
/// resume_panic_if_set). Runs inside the guard: it may throw.
[[gnu::cold]] void on_failure_marker();

/// Call when Python code the body ran has failed (the exception is set). A
/// PanicException coming back is printed (notice and traceback on stderr) and
/// thrown as an internal failure, so it leaves through the guard as a new
/// PanicException with the same message; any other exception stays set.
[[gnu::cold]] void resume_panic_if_set();

/// Whether the pending exception is an ordinary one, an Exception other
/// than MemoryError, which the caller may replace by its own error. Anything
/// else is to be returned as it is: KeyboardInterrupt, SystemExit,
/// GeneratorExit and every other BaseException (PanicException too), and
/// MemoryError.
[[nodiscard]] bool replaceable_error_set() noexcept;

/// Clears the pending exception when it is an ordinary one (see above), so
/// that the caller may raise its own error or go on without the value: true
/// then. Anything else stays set.
[[nodiscard]] bool clear_if_replaceable() noexcept;

/// A C API result that may come from Python code: null resumes a
/// PanicException (see above), otherwise the handle owns the new reference.
[[nodiscard]] inline Ref checked(PyObject* result) {
  if (result == nullptr) [[unlikely]] resume_panic_if_set();
  return Ref::steal(result);
}

/// The same for int results (-1 is failure).
inline int checked(int result) {
  if (result < 0) [[unlikely]] resume_panic_if_set();
  return result;
}

/// Parks one reference for the next entry to release: for code that drops a
/// reference while its thread has no thread state.
void defer_decref(PyObject* obj) noexcept;

/// Releases now when this thread's thread state is of the home interpreter,
/// else parks it: another interpreter's allocator must never free the home
/// interpreter's memory (a thread that exits, or a process that calls
/// exit(), with an isolated sub-interpreter's thread state attached).
void release_anywhere(PyObject* obj) noexcept;

/// The interpreter the module belongs to is being finalized: every reference
/// the module still holds (parked ones, the threads' str caches) is of that
/// interpreter, so from now on none is released: the two functions above
/// drop what they are given, and the release pool drops what it holds.
void home_interpreter_finalized() noexcept;

/// Whether that has happened in this process.
[[nodiscard]] bool home_interpreter_gone() noexcept;

/// The module's home interpreter: the first whose import claimed it, by id.
/// Makes the interpreter of id `id` the home if there is none yet, and gives
/// the home's id (`id` if it is the home now).
[[nodiscard]] std::int64_t claim_home_interpreter(std::int64_t id) noexcept;

/// Whether `state` (not null) is a thread state of the home interpreter, and
/// that interpreter is not finalized: the only state under which the
/// module's references are released.
[[nodiscard]] bool of_home_interpreter(PyThreadState* state) noexcept;

}  // namespace qx::bind
