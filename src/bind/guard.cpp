/*
 * Implements the slow paths of the call guard. It converts a C++ exception caught at the boundary
 * into a Python exception, and makes the PanicException type when it is first needed. It turns a
 * PanicException coming back from Python code into a C++ InternalError, and decides which pending
 * errors a caller may replace. It also records the module's home interpreter by id and routes
 * reference drops. On a home thread state a drop is released at once; otherwise it is parked in
 * the release pool, which the next AttachScope drains under a home thread state. Once the pool is
 * retired, release_anywhere drops references without releasing them.
 */
#include "bind/guard.hpp"

#include <qx/base/result.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "bind/exception.hpp"
#include "bind/once.hpp"

namespace qx::bind {
namespace {

constexpr const char* kPanicDoc =
    "Исключение, которое возникает, когда нативный код модуля отказывает при вызове из Python.\n\n"
    "Как и SystemExit, оно наследует BaseException, а не Exception: обычные обработчики\n"
    "его не перехватывают, и оно, как правило, доходит до самого верха и завершает интерпретатор.";

// Used when the thrown object is not a std::exception, and as the fallback text when a
// PanicException's str cannot be read.
constexpr std::string_view kNoMessage = "native code failed without a message";

OncePtr panic_type;

// Interpreter ids are never reused within a process, except by the main
// interpreter of a runtime initialised again after Py_FinalizeEx: that one
// is told apart by home_interpreter_gone().
constinit std::atomic<std::int64_t> home_interpreter{-1};

[[noreturn]] void fatal(const char* message) noexcept { Py_FatalError(message); }

}  // namespace

namespace detail {

// A count of kTraversing (-1) gets its own message; any other negative count gets the generic one.
// Both end the process through Py_FatalError.
void attach_prohibited(long count) noexcept {
  if (count == kTraversing) {
    fatal("Attaching a thread to the interpreter is prohibited while a __traverse__ implementation is running.");
  }
  fatal("Attaching a thread to the interpreter is currently prohibited.");
}

void drain_release_pool() noexcept {
  // Entries under another interpreter's thread state (a legacy
  // sub-interpreter's refused import) leave the references to the home one.
  PyThreadState* state = PyThreadState_GetUnchecked();
  // Without a thread state, or under another interpreter's, the parked references stay pending for
  // a later entry.
  if (state != nullptr && of_home_interpreter(state)) release_pool->drain();
}

bool keep_release_pool_across_fork() noexcept {
  static constinit std::atomic<bool> registered{false};
  // Only the first caller attempts registration; later callers get true at once.
  if (registered.exchange(true, std::memory_order_acq_rel)) return true;
  if (hold_across_fork<release_pool>()) return true;
  // The flag is reset after a failed registration, so a later call tries again.
  registered.store(false, std::memory_order_release);
  return false;
}

// Must run inside a catch handler, since `throw;` rethrows the exception being handled. The outer
// try catches anything thrown while raising. If no exception ends up set, the process is ended,
// because the interpreter must never see a failure marker without an exception.
void raise_internal_failure() noexcept {
  bool raised = false;
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      raised = true;
    } catch (const std::exception& e) {
      raised = raise_panic(e.what());
    } catch (...) {
      raised = raise_panic(kNoMessage);
    }
  } catch (...) {
    raised = false;
  }
  if (!raised) fatal("uncaught panic at ffi boundary");
}

}  // namespace detail

PyObject* detail::make_exception_type(const ExceptionInfo& info, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(info.name, info.doc, base, nullptr);
  if (type == nullptr) {
    // The interpreter's error is cleared, so the thrown InternalError is what the guard reports.
    PyErr_Clear();
    throw qx::InternalError("Failed to initialize new exception type.");
  }
  return type;
}

PyObject* panic_exception_type() noexcept {
  return panic_type.get([] {
    // Derives from BaseException, so handlers for Exception do not catch it. A null result comes
    // back with the creation error set.
    return PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", kPanicDoc, PyExc_BaseException,
                                     nullptr);
  });
}

bool raise_panic(std::string_view message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return false;
  // With "replace", invalid UTF-8 bytes in the text become U+FFFD instead of failing.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return false;
  PyErr_SetObject(type, text.get());
  return true;
}

void on_failure_marker() {
  // Example: a body returns null with nothing set. It becomes PanicException "native code reported
  // a failure without an exception", or the process ends if even that cannot be raised.
  if (PyErr_Occurred() == nullptr) {
    if (!raise_panic("native code reported a failure without an exception")) fatal("uncaught panic at ffi boundary");
    return;
  }
  resume_panic_if_set();
}

void resume_panic_if_set() {
  // Never made means no Python code can have raised it.
  PyObject* type = panic_type.peek();
  if (type == nullptr || !PyErr_ExceptionMatches(type)) return;
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  PySys_WriteStderr("--- a PanicException raised in Python code is passing back through native code; "
                    "its traceback follows ---\n");
  PyErr_DisplayException(exc.get());
  std::string message(kNoMessage);
  if (Ref text = Ref::steal(PyObject_Str(exc.get()))) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, static_cast<std::size_t>(size));
  }
  // Clears any error left by PyObject_Str or the UTF-8 conversion, then throws. The guard then
  // raises a fresh PanicException carrying the same text, or kNoMessage if that text could not be
  // read.
  PyErr_Clear();
  throw qx::InternalError(message);
}

bool replaceable_error_set() noexcept {
  // Example: ValueError gives true; MemoryError, KeyboardInterrupt, or no pending error at all
  // gives false.
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

bool clear_if_replaceable() noexcept {
  if (!replaceable_error_set()) return false;
  PyErr_Clear();
  return true;
}

void defer_decref(PyObject* obj) noexcept { detail::release_pool->push(obj); }

void release_anywhere(PyObject* obj) noexcept {
  // After finalization the reference is dropped without touching the finalized interpreter's
  // memory.
  if (home_interpreter_gone()) [[unlikely]] return;
  PyThreadState* state = PyThreadState_GetUnchecked();
  // A null thread state (a detached thread) parks the reference.
  if (state != nullptr && of_home_interpreter(state)) {
    Py_DECREF(obj);
  } else {
    defer_decref(obj);
  }
}

std::int64_t claim_home_interpreter(std::int64_t id) noexcept {
  std::int64_t home = -1;
  // Only the first claim swaps out -1. Example: a claim with 0 returns 0; a later claim with 3
  // still returns 0.
  if (home_interpreter.compare_exchange_strong(home, id, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return id;
  }
  return home;
}

bool of_home_interpreter(PyThreadState* state) noexcept {
  // The thread state's own interpreter, which lives as long as the state:
  // reading its id needs no attached thread state.
  return !home_interpreter_gone() &&
         PyInterpreterState_GetID(PyThreadState_GetInterpreter(state)) ==
             home_interpreter.load(std::memory_order_acquire);
}

void home_interpreter_finalized() noexcept { detail::release_pool->retire(); }

// Reads the same retired flag that home_interpreter_finalized sets on the pool.
bool home_interpreter_gone() noexcept { return detail::release_pool->retired(); }

}  // namespace qx::bind
