#pragma once
// RsFileObject: a file as the source of an ITP body. Its bytes, its kind
// (guessed from the file name's extension, or given) and, when it was read
// from a path, its file name. POSIX only.

#include <optional>
#include <string>
#include <string_view>

#include "qx/base/function_ref.hpp"
#include "qx/base/os_error.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/container/file_kind.hpp"
#include "qx/container/temp_data_object.hpp"

namespace qx {

/// The file name of a path: its last component when that is a normal name.
/// Trailing slashes and "." components are skipped ("a/b/." names b);
/// "/", "", "." and a path ending in ".." have none.
[[nodiscard]] std::optional<std::string_view> path_file_name(std::string_view path) noexcept;

/// The extension of a file name: what follows its last '.', unless that dot
/// is the name's first character. "notes." has the empty extension;
/// "Makefile" and ".profile" have none.
[[nodiscard]] std::optional<std::string_view> file_name_extension(std::string_view name) noexcept;

/// The kind of a file named `name` (any bytes): the kind of its extension
/// (normalize_extension, any letter case) when the extension is valid UTF-8
/// and in the table, else the custom kind "bin".
[[nodiscard]] InType kind_of_file_name(std::string_view name);

struct RsFileObject {
  SharedBytes data;
  std::optional<std::string> name;
  InType intype;

  /// Reads the file at `path` whole: open (close-on-exec), read to end of
  /// file (the size the file reports is only a first guess: files grow,
  /// shrink, and /proc files report 0), close. The name is the path's file
  /// name when that is valid UTF-8; the kind comes from its extension.
  /// Blocks as long as the file does (a FIFO until its writer closes).
  /// A signal that interrupts the blocking open or a read (EINTR) is
  /// retried. Errors: the errno of the failed call; a directory fails in the
  /// read (EISDIR); a path holding a NUL byte gives EINVAL without any I/O.
  [[nodiscard]] static Result<RsFileObject, OsError> from_path(const std::string& path);

  /// The same, asking `retry_interrupted` each time a signal interrupts the
  /// open or a read: true retries the call, false closes the file and fails
  /// with EINTR. The caller's chance to run its own signal handling (a
  /// handler that asks to stop) in the middle of a read that may block.
  [[nodiscard]] static Result<RsFileObject, OsError> from_path(const std::string& path,
                                                               FunctionRef<bool()> retry_interrupted);

  /// A Decoded body holding one ITP container: this kind, version 0, no
  /// compression info (the writer then applies the kind's default) and the
  /// data, shared (the bytes are immutable). The name is not carried.
  [[nodiscard]] TempDataObject to_tdo() const;

  friend bool operator==(const RsFileObject&, const RsFileObject&) = default;
};

}  // namespace qx
