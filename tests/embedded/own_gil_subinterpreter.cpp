// A sub-interpreter made from the legacy configuration, which CPython lets
// import modules that do not support sub-interpreters, imports the module
// before the main interpreter does. With its own GIL ("own") it is refused
// and the main interpreter imports the module afterwards and uses it; with
// the main interpreter's GIL ("shared") it imports the module and keeps it:
// once it has ended, the main interpreter's import is refused.
//
// Usage: own_gil_subinterpreter <package dir> own|shared
#include <Python.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "embedded_test.hpp"

namespace {

constexpr const char* kImport = R"(
try:
    import qxpyobjects._qxobjects as qx
except ImportError as error:
    outcome = f"ImportError: {error}"
else:
    doc = {"when": 1, "what": ["a", b"b"]}
    assert qx.msgpack_decode(qx.msgpack_encode(doc)) == doc
    outcome = "works"
)";

constexpr std::string_view kOwnGilRefused =
    "ImportError: qxpyobjects._qxobjects cannot be imported in a sub-interpreter with its own GIL: it does not "
    "support a per-interpreter GIL; import it in the main interpreter";

constexpr std::string_view kGoneRefused =
    "ImportError: qxpyobjects._qxobjects cannot be imported again in this process: the interpreter that first "
    "imported it has been finalized, and its type objects and caches belonged to that interpreter";

// Imports the module in the current interpreter, whose sys.path gets
// `package_dir` first, and gives the outcome.
std::string import_outcome(const char* package_dir) {
  PyObject* entry = PyUnicode_DecodeFSDefault(package_dir);
  qx::embedded::check(entry != nullptr && PyList_Insert(PySys_GetObject("path"), 0, entry) == 0);
  Py_DECREF(entry);
  PyObject* globals = qx::embedded::run_in_fresh_namespace(kImport);
  PyObject* outcome = PyDict_GetItemString(globals, "outcome");
  qx::embedded::check(outcome != nullptr);
  const char* utf8 = PyUnicode_AsUTF8(outcome);
  qx::embedded::check(utf8 != nullptr);
  std::string text(utf8);
  Py_DECREF(globals);
  return text;
}

void expect(const char* who, const std::string& outcome, std::string_view expected) {
  std::printf("%s: %s\n", who, outcome.c_str());
  std::fflush(stdout);
  if (outcome != expected) qx::embedded::fail("unexpected outcome");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) qx::embedded::fail("usage: own_gil_subinterpreter <package dir> own|shared");
  const std::string_view mode = argv[2];
  if (mode != "own" && mode != "shared") qx::embedded::fail("the mode is own or shared");
  qx::fuzz::start_interpreter();
  PyThreadState* main_state = PyThreadState_Get();

  PyInterpreterConfig config = _PyInterpreterConfig_LEGACY_INIT;
  config.gil = mode == "own" ? PyInterpreterConfig_OWN_GIL : PyInterpreterConfig_SHARED_GIL;
  PyThreadState* sub = nullptr;
  qx::embedded::check(!PyStatus_Exception(Py_NewInterpreterFromConfig(&sub, &config)));
  expect("sub-interpreter", import_outcome(argv[1]),
         mode == "own" ? kOwnGilRefused : std::string_view("works"));
  Py_EndInterpreter(sub);
  PyThreadState_Swap(main_state);

  expect("main interpreter", import_outcome(argv[1]), mode == "own" ? std::string_view("works") : kGoneRefused);
  return Py_FinalizeEx() == 0 ? 0 : 1;
}
