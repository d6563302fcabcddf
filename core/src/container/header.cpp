/*
 * Reads and writes the leading header of five container kinds. Each header is a big-endian u16
 * type code followed by kind-specific varints, a compression flags byte, length-prefixed byte or
 * UTF-8 text fields, and, for ITP, an interpreter code. FieldReader walks a ByteView with a
 * cursor, and FieldWriter appends to a ByteBuffer. Both keep the first failure, so a chain of &&
 * calls stops there and the caller reports that error. Each reader sets payload_offset to the
 * cursor after its last field. read_container_header peeks at the type code and dispatches to the
 * matching reader, which checks the code again.
 */
#include "qx/container/header.hpp"

#include "qx/base/endian.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx {
namespace {

// Reads fields in layout order and keeps the first error; each cut field is
// Truncated. Calls chain with &&, so reading stops at the first failure.
class FieldReader {
 public:
  explicit FieldReader(ByteView input) noexcept : input_(input) {}

  [[nodiscard]] std::size_t offset() const noexcept { return at_; }
  // Until refuse is called this reports Truncated, the initial value of error_.
  [[nodiscard]] WireError error() const noexcept { return error_; }

  // Fails as Truncated when fewer than two bytes remain, and as Invalid carrying `mismatch` when
  // the code differs; refuse supplies the false through the ||.
  bool type(std::uint16_t expected, const char* mismatch) noexcept {
    std::uint16_t code = 0;
    if (!u16(code)) return false;
    return code == expected || refuse(WireError::invalid(mismatch));
  }
  // Reads from rest(), so the varint cannot start before the cursor; at_ advances only on success.
  bool varint(std::uint64_t& out) noexcept {
    auto v = read_varint(rest());
    if (!v) return refuse(v.error());
    out = v->value;
    at_ += v->length;
    return true;
  }
  bool byte(std::uint8_t& out) noexcept {
    if (at_ >= input_.size()) return refuse(WireError::truncated());
    out = input_[at_++];
    return true;
  }
  bool u16(std::uint16_t& out) noexcept {
    // Counts the bytes left after the cursor; with one byte left this fails as Truncated and
    // leaves the cursor where it was.
    if (input_.size() - at_ < 2) return refuse(WireError::truncated());
    out = load_be<std::uint16_t>(input_.data() + at_);
    at_ += 2;
    return true;
  }
  bool flags(CompressionInfo& out) noexcept {
    std::uint8_t b = 0;
    if (!byte(b)) return false;
    // from_flags maps any byte value, so this field can only fail for lack of input.
    out = CompressionInfo::from_flags(b);
    return true;
  }
  bool bytes(ByteView& out) noexcept {
    auto p = read_varint_prefixed(rest());
    if (!p) return refuse(p.error());
    out = p->bytes;
    at_ += p->taken;
    return true;
  }
  bool text(std::string_view& out) noexcept {
    ByteView raw;
    if (!bytes(raw)) return false;
    // The cursor has already moved past the raw bytes when the UTF-8 check fails, but the false
    // still ends the chain.
    if (!is_valid_utf8(raw)) return refuse(WireError::invalid("invalid utf-8"));
    out = as_text(raw);
    return true;
  }
  // Overwrites error_ each time; because chains stop at the first false, the stored error is the
  // first one.
  bool refuse(WireError error) noexcept {
    error_ = error;
    return false;
  }

 private:
  [[nodiscard]] ByteView rest() const noexcept { return input_.subspan(at_); }

  ByteView input_;
  std::size_t at_ = 0;
  WireError error_ = WireError::truncated();
};

// Appends fields and keeps the first error, chained like FieldReader.
class FieldWriter {
 public:
  explicit FieldWriter(ByteBuffer& out) noexcept : out_(out) {}

  [[nodiscard]] Status<WireError> status() const noexcept {
    if (failed_) return fail(error_);
    return {};
  }

  // u16 and byte cannot fail; they return true only so they fit the && chain.
  bool u16(std::uint16_t v) {
    store_be(out_.extend(2), v);
    return true;
  }
  bool byte(std::uint8_t v) {
    out_.push_back(v);
    return true;
  }
  bool varint(std::uint64_t v) {
    auto s = write_varint(v, out_);
    return s || refuse(s.error());
  }
  bool flags(CompressionInfo compression) {
    auto f = compression.flags();
    // compression.flags() can refuse a CompressionInfo; in that case no byte is appended.
    return f ? byte(*f) : refuse(f.error());
  }
  bool bytes(ByteView b) {
    // The length goes out as a varint before the raw bytes; if the varint fails, the bytes are
    // never appended.
    if (!varint(b.size())) return false;
    out_.append(b);
    return true;
  }
  bool refuse(WireError error) noexcept {
    failed_ = true;
    error_ = error;
    return false;
  }

 private:
  ByteBuffer& out_;
  bool failed_ = false;
  WireError error_ = WireError::truncated();
};

}  // namespace

Result<ItpHeader, WireError> read_itp_header(ByteView container) noexcept {
  FieldReader r(container);
  ItpHeader h;
  std::uint16_t interpreter = 0;
  if (!(r.type(kItpTypeCode, "not an ITP container") && r.u16(interpreter))) return fail(r.error());
  // Code 0 is refused only after both u16 reads succeed. kItpCustomInterpreter is followed by a
  // UTF-8 name, while any other code is a known kind with no extra field.
  if (interpreter == 0) return fail(WireError::invalid("ITP interpretator type 0 is invalid"));
  if (interpreter == kItpCustomInterpreter) {
    std::string_view name;
    if (!r.text(name)) return fail(r.error());
    h.interpreter = InTypeView::custom(name);
  } else {
    h.interpreter = InTypeView::known(interpreter);
  }
  // The version and flags follow the interpreter in both branches.
  if (!(r.varint(h.version) && r.flags(h.compression))) return fail(r.error());
  // The payload begins right after the last header field read.
  h.payload_offset = r.offset();
  return h;
}

Result<StpHeader, WireError> read_stp_header(ByteView container) noexcept {
  FieldReader r(container);
  StpHeader h;
  if (!(r.type(kStpTypeCode, "not an STP container") && r.varint(h.version) && r.flags(h.compression))) {
    return fail(r.error());
  }
  h.payload_offset = r.offset();
  return h;
}

Result<VfsdHeader, WireError> read_vfsd_header(ByteView container) noexcept {
  FieldReader r(container);
  VfsdHeader h;
  if (!(r.type(kVfsdTypeCode, "not a VFSD container") && r.varint(h.version) && r.flags(h.compression) &&
        r.text(h.path) && r.varint(h.count) && r.varint(h.created_ns) && r.varint(h.updated_ns) &&
        r.varint(h.epoch))) {
    return fail(r.error());
  }
  h.payload_offset = r.offset();
  return h;
}

Result<FatHeader, WireError> read_fat_header(ByteView container) noexcept {
  FieldReader r(container);
  FatHeader h;
  if (!(r.type(kFatTypeCode, "not a FAT manifest container") && r.varint(h.version) && r.flags(h.compression) &&
        r.varint(h.size) && r.varint(h.part_size))) {
    return fail(r.error());
  }
  // part_size is checked before parts_count, checksum and created_ns are read. An undersized
  // part_size is therefore reported as Invalid even when the rest is truncated.
  if (h.part_size < kFatMinPartSize) return fail(WireError::invalid("FAT part_size must be >= 1024 bytes"));
  // The checksum is read as a varint-prefixed byte string of any length; only write_fat_header
  // limits it to empty or 16 bytes.
  if (!(r.varint(h.parts_count) && r.bytes(h.checksum) && r.varint(h.created_ns))) return fail(r.error());
  h.payload_offset = r.offset();
  return h;
}

Result<DmpHeader, WireError> read_dmp_header(ByteView container) noexcept {
  FieldReader r(container);
  DmpHeader h;
  // Unlike the other kinds, DMP puts the schema kind byte and schema name before the version and
  // flags.
  if (!(r.type(kDmpTypeCode, "not a DMP container") && r.byte(h.schema_kind) && r.text(h.schema_name) &&
        r.varint(h.version) && r.flags(h.compression))) {
    return fail(r.error());
  }
  h.payload_offset = r.offset();
  return h;
}

Status<WireError> write_itp_header(const ItpHeader& header, ByteBuffer& out) {
  FieldWriter w(out);
  w.u16(kItpTypeCode);
  const InTypeView& interpreter = header.interpreter;
  if (interpreter.is_custom()) {
    w.u16(kItpCustomInterpreter);
    if (!w.bytes(as_bytes(interpreter.custom_name()))) return w.status();
  } else if (interpreter.code() < kFirstStandardKind) {
    return fail(WireError::invalid("ITP standard code must be >= 2"));
  } else {
    w.u16(interpreter.code());
  }
  (void)(w.varint(header.version) && w.flags(header.compression));
  return w.status();
}

Status<WireError> write_stp_header(std::uint64_t version, CompressionInfo compression, ByteBuffer& out) {
  FieldWriter w(out);
  (void)(w.u16(kStpTypeCode) && w.varint(version) && w.flags(compression));
  return w.status();
}

Status<WireError> write_vfsd_header(const VfsdHeader& header, ByteBuffer& out) {
  FieldWriter w(out);
  (void)(w.u16(kVfsdTypeCode) && w.varint(header.version) && w.flags(header.compression) &&
         w.bytes(as_bytes(header.path)) && w.varint(header.count) && w.varint(header.created_ns) &&
         w.varint(header.updated_ns) && w.varint(header.epoch));
  return w.status();
}

Status<WireError> write_fat_header(const FatHeader& header, ByteBuffer& out) {
  // The size is checked before anything is appended, so a refused checksum leaves `out` as it was.
  if (!header.checksum.empty() && header.checksum.size() != 16) {
    return fail(WireError::invalid("checksum must be bytes(16)"));
  }
  FieldWriter w(out);
  (void)(w.u16(kFatTypeCode) && w.varint(header.version) && w.flags(header.compression) && w.varint(header.size) &&
         w.varint(header.part_size) && w.varint(header.parts_count) && w.bytes(header.checksum) &&
         w.varint(header.created_ns));
  return w.status();
}

Status<WireError> write_dmp_header(const DmpHeader& header, ByteBuffer& out) {
  FieldWriter w(out);
  (void)(w.u16(kDmpTypeCode) && w.byte(header.schema_kind) && w.bytes(as_bytes(header.schema_name)) &&
         w.varint(header.version) && w.flags(header.compression));
  return w.status();
}

Result<std::uint16_t, WireError> read_type_code(ByteView container) noexcept {
  // Only the first two bytes are read, big-endian, with no check that the code is a known kind.
  if (container.size() < 2) return fail(WireError::truncated());
  return load_be<std::uint16_t>(container.data());
}

Result<ContainerHeader, WireError> read_container_header(ByteView container) noexcept {
  auto code = read_type_code(container);
  if (!code) return fail(code.error());
  // Converts each kind-specific Result into a ContainerHeader result and passes errors through
  // unchanged.
  auto wrap = [](auto header) -> Result<ContainerHeader, WireError> {
    if (!header) return fail(header.error());
    return ContainerHeader(*header);
  };
  switch (*code) {
    case kItpTypeCode: return wrap(read_itp_header(container));
    case kStpTypeCode: return wrap(read_stp_header(container));
    case kVfsdTypeCode: return wrap(read_vfsd_header(container));
    case kFatTypeCode: return wrap(read_fat_header(container));
    case kDmpTypeCode: return wrap(read_dmp_header(container));
    // A two-byte prefix that matches none of the five codes is Invalid, not Truncated.
    default: return fail(WireError::invalid("unsupported container type"));
  }
}

}  // namespace qx
