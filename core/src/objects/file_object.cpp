#include "qx/objects/file_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "qx/container/container.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx {
namespace {

// Closes the descriptor on every path. A failed close of a file only read
// loses nothing, so its error is ignored.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { ::close(fd_); }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

using RetryInterrupted = FunctionRef<bool()>;

// One read(2), retried after a signal while retry_interrupted() agrees:
// bytes read, 0 at end of file, -1 with errno set.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t room, RetryInterrupted retry_interrupted) {
  // Linux moves at most about 2 GiB per call; asking for less keeps the
  // count inside ssize_t everywhere.
  room = std::min<std::size_t>(room, std::size_t{1} << 30);
  for (;;) {
    const ssize_t n = ::read(fd, into, room);
    if (n >= 0 || errno != EINTR) return n;
    if (!retry_interrupted()) {
      errno = EINTR;
      return -1;
    }
  }
}

// Reads to end of file straight into the final block. The buffer starts at
// the reported size; when it fills up at exactly that size, a small probe
// read tells "done" apart from "the file grew" without growing a buffer that
// is already right.
Result<SharedBytes, OsError> read_to_end(int fd, std::size_t size_hint, RetryInterrupted retry_interrupted) {
  SharedBytes::Writer out;
  if (size_hint > 0) out.reserve(size_hint);
  const std::size_t start_capacity = out.capacity();
  std::size_t size = 0;
  for (;;) {
    if (size == out.capacity()) {
      if (size > SIZE_MAX / 2) throw std::bad_alloc();
      if (out.capacity() == start_capacity) {
        std::array<std::uint8_t, 32> probe;
        const ssize_t n = read_some(fd, probe.data(), probe.size(), retry_interrupted);
        if (n < 0) return fail(OsError{errno});
        if (n == 0) break;
        out.reserve(std::max({size * 2, size + static_cast<std::size_t>(n), std::size_t{8192}}));
        std::memcpy(out.data() + size, probe.data(), static_cast<std::size_t>(n));
        size += static_cast<std::size_t>(n);
        out.set_size(size);
        continue;
      }
      out.reserve(size * 2);
    }
    const ssize_t n = read_some(fd, out.data() + size, out.capacity() - size, retry_interrupted);
    if (n < 0) return fail(OsError{errno});
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    out.set_size(size);
  }
  return out.finish();
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) noexcept {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return std::nullopt;
    if (last != ".") return last;
    // "." names the directory before it; a leading "." names no file.
    if (slash == std::string_view::npos) return std::nullopt;
    path = path.substr(0, slash);
  }
}

std::optional<std::string_view> file_name_extension(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

InType kind_of_file_name(std::string_view name) {
  std::string_view kind = "bin";
  if (const auto extension = file_name_extension(name); extension && is_valid_utf8(as_bytes(*extension))) {
    kind = normalize_extension(*extension).value_or("bin");
  }
  return InType::from_str(kind);
}

Result<RsFileObject, OsError> RsFileObject::from_path(const std::string& path) {
  return from_path(path, [] { return true; });
}

Result<RsFileObject, OsError> RsFileObject::from_path(const std::string& path, RetryInterrupted retry_interrupted) {
  // open() would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) return fail(OsError{EINVAL});
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) break;
    if (!retry_interrupted()) return fail(OsError{EINTR});
  }
  if (fd < 0) return fail(OsError{errno});
  const FileDescriptor file(fd);

  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail(OsError{errno});
  const std::size_t hint = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;

  auto data = read_to_end(file.get(), hint, retry_interrupted);
  if (!data) return fail(data.error());

  RsFileObject out;
  out.data = std::move(*data);
  std::string_view name;
  if (const auto file_name = path_file_name(path)) name = *file_name;
  if (!name.empty() && is_valid_utf8(as_bytes(name))) out.name.emplace(name);
  out.intype = kind_of_file_name(name);
  return out;
}

TempDataObject RsFileObject::to_tdo() const {
  return TempDataObject::decoded(Container(Itp{.interpreter = intype, .version = 0, .compression = {}, .data = data}));
}

}  // namespace qx
