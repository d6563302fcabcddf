#pragma once
// The m1 cipher and base62 module functions: their registration steps.

#include <Python.h>

namespace qx::py {

int add_m1_fast_decrypt(PyObject* module, const char* name);
int add_m1_fast_encrypt(PyObject* module, const char* name);
int add_user_friendly_encode(PyObject* module, const char* name);
int add_user_friendly_decode(PyObject* module, const char* name);

}  // namespace qx::py
