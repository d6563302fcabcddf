// Calls into the module after the calling thread's per-thread storage is
// destroyed: glibc destroys a thread's C++ thread_locals first, at exit() for
// the main thread, and only then runs the program's exit handlers, static
// destructors and pthread key destructors. Every call must still work there,
// without the per-thread caches:
//   atexit        the host finalizes the interpreter from a C atexit handler,
//                 and a Python atexit callback makes the calls;
//   static        the same from the destructor of a static object;
//   thread_local  a thread makes them from a thread_local's destructor that
//                 runs after its storage is gone;
//   key           a thread makes them from a pthread key destructor.
// Every thread has decoded before, so its storage was made and destroyed.
//
// Usage: late_calls <package dir> atexit|static|thread_local|key
#include <Python.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "embedded_test.hpp"

namespace {

// Decoding (keys and values from the str caches, first-wins dicts from
// Cookies.to_dict), m1, URLs, zstd and a body read back; "ok" if all agree.
constexpr const char* kLateCalls = R"(
import qxpyobjects._qxobjects as qx

def ready(awaitable):
    try:
        next(awaitable.__await__())
    except StopIteration as done:
        return done.value
    raise AssertionError("the awaitable suspended")

def late_calls():
    doc = {f"key {i}": f"value {i}" for i in range(300)}
    wire = qx.msgpack_encode(doc)
    assert qx.msgpack_decode(wire) == doc
    cookies = {"session": "s3cr3t", "client": {"domain": "app.example.com"}}
    body = qx.TempDataObject(qx.STPContainer(doc, compression_info=(1, 0, 0, 1)))
    request = qx.QXRequest("post", qx.Url("qx://api.example.com/users?a=1"), payload=body, cookies=cookies)
    back = qx.QXRequest.deserialize(request.serialize())
    assert str(back.url) == "qx://api.example.com/users?a=1"
    assert back.cookies.to_dict() == cookies
    assert back.cookies.get("session") == "s3cr3t"
    assert ready(back.payload) == doc
    key = bytes(range(32))
    assert qx.m1_fast_decrypt(qx.m1_fast_encrypt(b"hello", key), key) == b"hello"
    return "ok"
)";

PyObject* late_calls = nullptr;  // the function above
bool succeeded = false;

// Makes the calls on the calling thread, which may have no thread state.
void make_late_calls() {
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* outcome = PyObject_CallNoArgs(late_calls);
  if (outcome == nullptr) {
    PyErr_Print();
  } else {
    succeeded = PyUnicode_Check(outcome) && PyUnicode_CompareWithASCIIString(outcome, "ok") == 0;
    Py_DECREF(outcome);
  }
  PyGILState_Release(state);
}

// Run by a Python atexit callback, while the main thread's storage is gone.
PyObject* late_calls_at_exit(PyObject*, PyObject*) {
  make_late_calls();
  Py_RETURN_NONE;
}
PyMethodDef late_calls_def = {"late_calls_at_exit", &late_calls_at_exit, METH_NOARGS, nullptr};

void finalize() {
  if (Py_FinalizeEx() != 0) qx::embedded::fail("Py_FinalizeEx");
  if (!succeeded) qx::embedded::fail("the calls made while the interpreter was finalized");
  std::puts("late calls: ok");
  std::fflush(stdout);
}

struct FinalizeInDestructor {
  bool armed = false;
  ~FinalizeInDestructor() {
    if (armed) finalize();
  }
};
FinalizeInDestructor finalize_in_destructor;

struct CallInDestructor {
  bool armed = false;
  ~CallInDestructor() {
    if (armed) make_late_calls();
  }
};

void call_at_key_destruction(void*) { make_late_calls(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) qx::embedded::fail("usage: late_calls <package dir> atexit|static|thread_local|key");
  const std::string_view mode = argv[2];
  qx::embedded::Decoder decoder(argv[1]);
  decoder.decode();
  PyObject* globals = qx::embedded::run_in_fresh_namespace(kLateCalls);
  late_calls = PyDict_GetItemString(globals, "late_calls");
  qx::embedded::check(late_calls != nullptr);
  Py_INCREF(late_calls);
  Py_DECREF(globals);

  if (mode == "atexit" || mode == "static") {
    PyObject* callback = PyCFunction_New(&late_calls_def, nullptr);
    PyObject* atexit = PyImport_ImportModule("atexit");
    qx::embedded::check(callback != nullptr && atexit != nullptr);
    PyObject* registered = PyObject_CallMethod(atexit, "register", "O", callback);
    qx::embedded::check(registered != nullptr);
    Py_DECREF(registered);
    Py_DECREF(atexit);
    Py_DECREF(callback);
    if (mode == "atexit") {
      if (std::atexit(&finalize) != 0) qx::embedded::fail("atexit");
    } else {
      finalize_in_destructor.armed = true;
    }
    // Returns with the main thread's thread state attached, for the
    // finalization.
    return 0;
  }

  PyEval_SaveThread();
  if (mode == "thread_local") {
    std::thread([&decoder] {
      // Made before the thread's storage, so destroyed after it.
      thread_local CallInDestructor late;
      late.armed = true;
      decoder.decode();
    }).join();
  } else if (mode == "key") {
    pthread_key_t key;
    if (pthread_key_create(&key, &call_at_key_destruction) != 0) qx::embedded::fail("pthread_key_create");
    std::thread([&decoder, key] {
      decoder.decode();
      pthread_setspecific(key, &decoder);
    }).join();
  } else {
    qx::embedded::fail("unknown mode");
  }
  if (!succeeded) qx::embedded::fail("the calls made after the thread's storage was destroyed");
  std::puts("late calls: ok");
  std::fflush(stdout);
  return 0;
}
