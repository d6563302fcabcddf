#pragma once
// The MessagePack module functions msgpack_decode and msgpack_encode.

#include <Python.h>

namespace qx::py {

/// Definitions for the registration table (bind::function_step).
PyMethodDef* msgpack_decode_def() noexcept;
PyMethodDef* msgpack_encode_def() noexcept;

}  // namespace qx::py
