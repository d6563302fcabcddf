#pragma once
// Core containers from the arguments of the container constructors, shared
// by the classes and by TempDataObject's factories. Each takes its arguments
// already converted by the binder, converts the ones left to it (in this
// order, after the binder's), runs the kind's own checks and gives the core
// container, or nullopt with the exception set.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "container/containers.hpp"

namespace qx::py {

/// payload through py_to_value (its error unchanged).
[[nodiscard]] std::optional<Stp> make_stp(PyObject* payload, std::uint64_t version,
                                          std::optional<CompressionInfo> compression);

/// interpreter through py_to_interpreter_type (its error unchanged).
[[nodiscard]] std::optional<Itp> make_itp(PyObject* interpreter, SharedBytes payload,
                                          std::uint64_t version, std::optional<CompressionInfo> compression);

struct VfsdArgs {
  std::string path;
  PyObject* frames = nullptr;  // null: no frames; else iterated, items through py_to_vfsd_frame
  std::uint64_t version = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t updated_ns = 0;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> count;  // none: the number of frames
  std::optional<CompressionInfo> compression;
};
[[nodiscard]] std::optional<Vfsd> make_vfsd(VfsdArgs args);

/// Checks, in order: ValueError "checksum must be bytes(16)", "part_size must
/// be >= 1024 bytes", "FAT manifest payload length must be divisible by 32".
/// parts_count is left to the writer.
[[nodiscard]] std::optional<FatManifest> make_fat(std::uint64_t size, std::uint64_t part_size, std::uint64_t parts_count,
                                                  std::optional<SharedBytes> ids,
                                                  const std::optional<bind::ByteString>& checksum,
                                                  std::uint64_t created_ns, std::uint64_t version,
                                                  std::optional<CompressionInfo> compression);

/// payload through py_to_value (its error unchanged), then ValueError
/// "schema_name must be a non-empty str".
[[nodiscard]] std::optional<Dmp> make_dmp(std::string schema_name, PyObject* payload, std::uint64_t version,
                                          std::optional<CompressionInfo> compression, std::uint8_t schema_kind);

}  // namespace qx::py
