/*
 * Holds a body in one variant, either as raw shared bytes or as a decoded Container, and decodes
 * lazily. container() parses the bytes under DecompressLimits and replaces them in place with the
 * Container. From then on, serialize and write_to re-encode the Container rather than emitting the
 * original bytes. type_code and is_effectively_empty answer from whichever form is held, reading
 * raw header bytes directly so no decode is needed. When neither form is held, serialize gives
 * empty BodyBytes, write_to appends nothing and container gives a null pointer.
 */
#include "qx/container/temp_data_object.hpp"

#include "qx/typed/varint.hpp"

namespace qx {

// Out of line: inlined variant moves trip GCC's maybe-uninitialized check.
TempDataObject::TempDataObject(SharedBytes bytes) noexcept : v_(std::move(bytes)) {}
TempDataObject::TempDataObject(Container container) noexcept : v_(std::move(container)) {}
TempDataObject TempDataObject::raw(SharedBytes bytes) noexcept { return TempDataObject(std::move(bytes)); }
TempDataObject TempDataObject::decoded(Container container) noexcept { return TempDataObject(std::move(container)); }

Result<TempDataObject, WireError> TempDataObject::deserialize(SharedBytes bytes, bool unpack_container,
                                                              const DecompressLimits& limits) {
  TempDataObject body = raw(std::move(bytes));
  if (unpack_container) {
    // With unpack_container the decode happens now, so malformed bytes fail here and the decoded
    // Container stays in body.
    if (auto c = body.container(limits); !c) return fail(c.error());
  }
  return body;
}

Result<BodyBytes, WireError> TempDataObject::serialize() const {
  if (const auto* raw = raw_bytes()) return BodyBytes(*raw);
  if (const auto* c = decoded_container()) {
    auto written = c->serialize();
    if (!written) return fail(written.error());
    return BodyBytes(std::move(*written));
  }
  return BodyBytes();
}

Status<WireError> TempDataObject::write_to(ByteBuffer& out) const {
  if (const auto* raw = raw_bytes()) {
    out.append(raw->view());
    return {};
  }
  if (const auto* c = decoded_container()) return c->write_to(out);
  return {};
}

Result<Container*, WireError> TempDataObject::container(const DecompressLimits& limits) {
  if (auto* c = std::get_if<Container>(&v_)) return c;
  const auto* raw = raw_bytes();
  if (raw == nullptr) return static_cast<Container*>(nullptr);
  auto decoded = Container::deserialize(*raw, limits);
  if (!decoded) return fail(decoded.error());
  // emplace discards the raw bytes; the returned pointer points into v_ and lasts until v_ is
  // reassigned.
  return &v_.emplace<Container>(std::move(*decoded));
}

Result<std::optional<std::uint16_t>, WireError> TempDataObject::type_code() const noexcept {
  if (const auto* c = decoded_container()) return c->type_code();
  if (const auto* raw = raw_bytes()) {
    auto code = read_type_code(raw->view());
    if (!code) return fail(code.error());
    return *code;
  }
  return std::nullopt;
}

bool TempDataObject::is_effectively_empty() const noexcept {
  if (const auto* c = decoded_container()) {
    const auto* stp = c->get_if<Stp>();
    // Only an STP container with no compression, or compression whose on() is 0, can count as
    // empty.
    if (stp == nullptr || (stp->compression && stp->compression->on() != 0)) return false;
    switch (stp->value.kind()) {
      case ValueKind::Nil: return true;
      case ValueKind::Array: return stp->value.as_array().empty();
      case ValueKind::Map: return stp->value.as_map().empty();
      default: return false;
    }
  }
  const auto* raw = raw_bytes();
  if (raw == nullptr) return false;
  // 00 02 | version varint | flags (bit 7 clear) | c0, 90 or 80, and nothing more.
  const ByteView bytes = raw->view();
  // Five bytes is the minimum: two for the code, one or more for the version varint, one for flags
  // and one value byte. For example, 00 02 01 00 c0 gives flags_at 3 and must be exactly 5 bytes
  // long.
  if (bytes.size() < 5 || bytes[0] != 0x00 || bytes[1] != 0x02) return false;
  auto version = read_varint(bytes.subspan(2));
  if (!version) return false;
  const std::size_t flags_at = 2 + version->length;
  if (bytes.size() != flags_at + 2 || (bytes[flags_at] & 0x80) != 0) return false;
  const std::uint8_t value = bytes[flags_at + 1];
  return value == 0xc0 || value == 0x90 || value == 0x80;
}

}  // namespace qx
