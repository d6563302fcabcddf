// The interpreter started again in one process: Py_Initialize, import, use,
// Py_FinalizeEx, three times over. The first round works fully; a later
// round's import fails with an ImportError that says why, and never reaches
// the first interpreter's objects. A fourth interpreter stays up at exit, so
// that the main thread's str caches (filled in the first round) are handed
// back while a thread state of a later interpreter is attached.
//
// Usage: reinitialised_interpreter <package dir>
#include <Python.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "embedded_test.hpp"

namespace {

constexpr const char* kRound = R"(
import threading
try:
    import qxpyobjects._qxobjects as qx
except ImportError as error:
    outcome = f"ImportError: {error}"
else:
    url = qx.Url("qx:quik:real~api~qx://good.example/p?a=1#f")
    url.params["q"] = "shoes"
    assert (url.params["a"], url.params["q"]) == (1, "shoes")
    assert str(url) == "qx:quik:real~api~qx://good.example/p?a=1&q=shoes#f"
    doc = {f"key {i}": f"value {i}" for i in range(200)}
    wire = qx.msgpack_encode(doc)
    assert qx.msgpack_decode(wire) == doc
    request = qx.QXRequest("post", url, payload=doc, cookies={"session": "s3cr3t"})
    back = qx.QXRequest.deserialize(request.serialize())
    assert (back.method, str(back.url)) == ("post", str(url))
    assert back.cookies.get("session") == "s3cr3t"
    assert back.payloadSize == request.payloadSize
    # A thread that decodes and ends: its str caches go to the release pool.
    worker = threading.Thread(target=qx.msgpack_decode, args=(wire,))
    worker.start()
    worker.join()
    outcome = "works"
)";

constexpr std::string_view kRefused =
    "ImportError: qxpyobjects._qxobjects cannot be imported again in this process: the interpreter that first "
    "imported it has been finalized, and its type objects and caches belonged to that interpreter";

// Runs one round in a fresh __main__ namespace and returns its outcome.
std::string run_round(const char* package_dir) {
  qx::fuzz::start_interpreter(package_dir);
  PyObject* globals = qx::embedded::run_in_fresh_namespace(kRound);
  PyObject* outcome = PyDict_GetItemString(globals, "outcome");
  qx::embedded::check(outcome != nullptr);
  const char* utf8 = PyUnicode_AsUTF8(outcome);
  qx::embedded::check(utf8 != nullptr);
  std::string text(utf8);
  Py_DECREF(globals);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) qx::embedded::fail("usage: reinitialised_interpreter <package dir>");
  for (int round = 1; round <= 4; ++round) {
    const std::string outcome = run_round(argv[1]);
    std::printf("round %d: %s\n", round, outcome.c_str());
    if (outcome != (round == 1 ? std::string_view("works") : kRefused)) qx::embedded::fail("unexpected outcome");
    if (round < 4 && Py_FinalizeEx() != 0) qx::embedded::fail("Py_FinalizeEx");
  }
  std::fflush(stdout);
  return 0;
}
