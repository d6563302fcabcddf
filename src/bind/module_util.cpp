#include "bind/module_util.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

#include <qx/base/result.hpp>
#include <qx/prepare.hpp>

#include "bind/args.hpp"

// The configuration an interpreter was made with, read back from the
// interpreter (gil: own or shared). Exported by CPython, which reads it
// through this for _interpreters.get_config(), but declared only in its
// internal headers.
extern "C" PyAPI_FUNC(int) _PyInterpreterConfig_InitFromState(PyInterpreterConfig* config,
                                                              PyInterpreterState* interp);

namespace qx::bind {
namespace {

OncePtr all_name;
OncePtr dunder_name;

// True, with ImportError set, when a sub-interpreter with a GIL of its own
// is importing: one made without the import machinery's check of extensions
// (the legacy configuration with gil='own'), which CPython lets through. The
// module does not support a per-interpreter GIL, so it refuses it itself,
// before that interpreter could claim the home: the main interpreter may
// still import the module afterwards.
bool refused_for_own_gil(PyObject* module, PyInterpreterState* interp) {
  if (interp == PyInterpreterState_Main()) return false;
  PyInterpreterConfig config{};
  if (_PyInterpreterConfig_InitFromState(&config, interp) < 0) return true;
  if (config.gil != PyInterpreterConfig_OWN_GIL) return false;
  if (Ref name = Ref::steal(PyModule_GetNameObject(module))) {
    PyErr_Format(PyExc_ImportError,
                 "%U cannot be imported in a sub-interpreter with its own GIL: it does not support a "
                 "per-interpreter GIL; import it in the main interpreter",
                 name.get());
  }
  return true;
}

// The interpreter the module belongs to is the first that ran its execution
// slot (see claim_home_interpreter).
bool in_home_interpreter(PyObject* module) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (refused_for_own_gil(module, interp)) return false;
  const bool gone = home_interpreter_gone();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return false;
  const std::int64_t home = gone ? -1 : claim_home_interpreter(id);
  if (home == id) return true;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  if (gone) {
    PyErr_Format(PyExc_ImportError,
                 "%U cannot be imported again in this process: the interpreter that first imported it has been "
                 "finalized, and its type objects and caches belonged to that interpreter",
                 name.get());
  } else {
    PyErr_Format(PyExc_ImportError,
                 "%U can only be imported in one interpreter per process: it is already loaded in interpreter %lld, "
                 "this is interpreter %lld",
                 name.get(), static_cast<long long>(home), static_cast<long long>(id));
  }
  return false;
}

// Tells the module when its interpreter is finalized, once per process (only
// the home interpreter gets here). The callback runs late in the
// finalization, after the modules are cleared.
bool watch_home_interpreter() {
  static constinit std::atomic<bool> watching{false};
  if (watching.exchange(true, std::memory_order_acq_rel)) return true;
  if (PyUnstable_AtExit(PyInterpreterState_Get(), [](void*) { home_interpreter_finalized(); }, nullptr) == 0) {
    return true;
  }
  watching.store(false, std::memory_order_release);
  return false;
}

// The core's process-wide state, made before the module can be called.
bool prepare_core() {
  const auto prepared = qx::prepare();
  if (prepared) return true;
  const std::string_view message = qx::message(prepared.error());
  PyErr_Format(PyExc_ImportError, "the module's process-wide state could not be made: %.*s",
               static_cast<int>(message.size()), message.data());
  return false;
}

}  // namespace

int module_add(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all_key = interned(all_name, "__all__");
  if (all_key == nullptr) return -1;
  Ref all = Ref::steal(PyObject_GetAttr(module, all_key));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttr(module, all_key, all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_type_mismatch(all.get(), "list");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    throw qx::InternalError("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref fn = Ref::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!fn) return -1;
  PyObject* name_key = interned(dunder_name, "__name__");
  if (name_key == nullptr) return -1;
  Ref name = Ref::steal(PyObject_GetAttr(fn.get(), name_key));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    raise_type_mismatch(name.get(), "str");
    return -1;
  }
  return module_add(module, name.get(), fn.get());
}

int add_int_constant(PyObject* module, const char* name, std::uint16_t value) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  Ref number = Ref::steal(PyLong_FromUnsignedLong(value));
  if (!number) return -1;
  return module_add(module, key.get(), number.get());
}

int add_in_order(PyObject* module, std::span<const Registration> table) {
  for (const Registration& row : table) {
    if (row.add != nullptr && row.add(module, row.name) < 0) return -1;
  }
  return 0;
}

ModuleDefinition::ModuleDefinition(const char* name, const char* doc, int (*exec)(PyObject* module)) noexcept
    : slots_{
          {Py_mod_exec, reinterpret_cast<void*>(exec)},
          {Py_mod_gil, Py_MOD_GIL_NOT_USED},
          {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
          {0, nullptr},
      },
      def_{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots_, nullptr, nullptr, nullptr} {}

int exec_module(PyObject* module, int (*init)(PyObject* module)) noexcept {
  return guarded<int>(-1, [module, init]() -> int {
    if (!PyModule_Check(module)) {
      raise_type_mismatch(module, "module");
      return -1;
    }
    if (!in_home_interpreter(module) || !watch_home_interpreter() || !prepare_core()) return -1;
    if (!detail::keep_release_pool_across_fork()) {
      PyErr_NoMemory();
      return -1;
    }
    if (panic_exception_type() == nullptr) return -1;
    return init(module);
  });
}

}  // namespace qx::bind
