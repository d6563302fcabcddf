// Module entry point: multi-phase initialisation, no per-module state.
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
  return PyModule_Check(module) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_qxobjects",
    "Нативный модуль пакета qxpyobjects.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__qxobjects() { return PyModuleDef_Init(&module_def); }
