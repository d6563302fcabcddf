#pragma once
// Names the protocol gives to container kinds and to the compression switch,
// as the Python layer of the package shows them.

#include <array>
#include <cstdint>
#include <string_view>

namespace qx {

struct NamedCode {
  std::string_view name;
  std::uint16_t code;
};

/// Data types by container type code: ITP 1 "static", STP 2 "api", VFSD 3
/// "img", FAT manifest 4 "fat", DMP 5 "stream". ("api" is unrelated to the
/// default route of the same name.)
inline constexpr std::array<NamedCode, 5> kDataTypes = {{
    {"static", 1},
    {"api", 2},
    {"img", 3},
    {"fat", 4},
    {"stream", 5},
}};

/// Compression types, numbered as CompressionInfo's `on` field (0 stored, 1
/// one zstd frame), not as its `alg` field, where zstd is 0.
inline constexpr std::array<NamedCode, 2> kCompressTypes = {{
    {"none", 0},
    {"zstd", 1},
}};

}  // namespace qx
