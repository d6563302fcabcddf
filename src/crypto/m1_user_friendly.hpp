#pragma once
// The m1 cipher and base62 module functions.

#include <Python.h>

namespace qx::py {

/// Definitions for the registration table (bind::function_step).
PyMethodDef* m1_fast_decrypt_def() noexcept;
PyMethodDef* m1_fast_encrypt_def() noexcept;
PyMethodDef* user_friendly_encode_def() noexcept;
PyMethodDef* user_friendly_decode_def() noexcept;

}  // namespace qx::py
