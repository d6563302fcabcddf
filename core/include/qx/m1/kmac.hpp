#pragma once
// cSHAKE256 and KMAC256 (NIST SP 800-185) over the Keccak sponge of libcrypto.
// libcrypto's own KMAC refuses short, empty and long keys; m1 hands the
// caller's key over as both key and customisation string, so the encodings
// are written here and only the sponge comes from the library.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qx/base/bytes.hpp"

namespace qx::m1 {

/// cSHAKE256(X = data, L = 8 * out.size(), N = function_name, S = custom)
/// into `out`. With N and S both empty it is SHAKE256, as the standard says.
/// Cannot fail (an allocation failure throws std::bad_alloc).
void cshake256(ByteView data, ByteView function_name, ByteView custom, std::span<std::uint8_t> out);

/// KMAC256(K = key, X = data, L = 8 * out.size(), S = custom) into `out`.
/// Any key length works, the empty key included. Cannot fail.
void kmac256(ByteView key, ByteView custom, ByteView data, std::span<std::uint8_t> out);

/// KMAC256 as a new buffer of exactly `length` bytes.
[[nodiscard]] ByteBuffer kmac256(ByteView key, ByteView custom, ByteView data, std::size_t length);

/// Fetches the libcrypto algorithms m1 uses (fetched on first use otherwise;
/// qx::prepare() calls this). False if libcrypto lacks one: nothing is kept
/// then, and every m1 call fetches again and fails with the algorithm's name.
bool fetch_algorithms() noexcept;

/// Whether the algorithms have been fetched; never fetches them.
[[nodiscard]] bool algorithms_fetched() noexcept;

}  // namespace qx::m1
