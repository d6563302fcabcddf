// Arbitrary path bytes through the file-name and kind rules (no I/O): no
// crash, no read out of bounds. A file name is a non-empty slice of the
// path without '/' that is neither "." nor ".."; an extension is a slice of
// the name without '.'; the kind is a standard kind or the custom "bin".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qx/objects/file_object.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string_view name = qx::path_file_name(path).value_or(path);
  if (const auto file_name = qx::path_file_name(path)) {
    check(!file_name->empty() && inside(*file_name, path) && file_name->find('/') == std::string_view::npos);
    check(*file_name != "." && *file_name != "..");
  }
  if (const auto extension = qx::file_name_extension(name)) {
    check(inside(*extension, name) && extension->find('.') == std::string_view::npos);
  }
  const qx::InType kind = qx::kind_of_file_name(name);
  check(kind.is_custom() ? kind.custom_name() == "bin"
                         : kind.code() >= qx::kFirstStandardKind && kind.code() < qx::kKindTable.size());
  return 0;
}
