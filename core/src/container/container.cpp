/*
 * Encodes and decodes five container kinds (STP, ITP, VFSD, FAT manifest, DMP), each a header
 * followed by a body that may be compressed, and wraps any one of them in Container, which
 * dispatches by the variant it holds or, when reading, by the leading type code. Every writer runs
 * inside append_or_restore, so a failed write leaves `out` as it was, and reserves room for the
 * header plus the compressed body once before writing. Readers parse the header, then read_body
 * either views the stored bytes or decompresses them. ITP and FAT keep the body as owned bytes,
 * slicing the caller's SharedBytes when one is given. STP, VFSD and DMP parse the body into values
 * and drop it, so they decompress with for_parsing limits.
 */
#include "qx/container/container.hpp"

#include <utility>

#include "qx/base/scratch.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_writer.hpp"

namespace qx {
namespace {

// Room for any varint, and for the fixed parts of each header.
constexpr std::size_t kVarintRoom = 8;
constexpr std::size_t kTypeCodeRoom = 2;
constexpr std::size_t kFlagsRoom = 1;

// One error for every MessagePack encode or decode failure in this file, apart from the VFSD
// truncation case.
WireError bad_msgpack_payload() noexcept { return WireError::invalid("bad msgpack payload"); }

struct BodyScratch;  // compressed STP and DMP values are encoded here first

// Appends to `out` and, on failure, takes back what was appended.
template <class Write>
Status<WireError> append_or_restore(ByteBuffer& out, Write&& write) {
  // The size before writing marks the rollback point.
  const std::size_t start = out.size();
  auto status = std::forward<Write>(write)();
  // Truncating drops a partly written header or body, so on failure `out` holds exactly what it
  // held before the call.
  if (!status) out.truncate(start);
  return status;
}

template <class Kind>
Result<ByteBuffer, WireError> serialize_kind(const Kind& kind) {
  // A fresh buffer per call; on failure it is dropped and only the error is returned.
  ByteBuffer out;
  if (auto s = kind.write_to(out); !s) return fail(s.error());
  return out;
}

// Header, then the body compressed as `info` says, sized once.
template <class WriteHeader>
Status<WireError> write_header_and_body(ByteBuffer& out, std::size_t header_room, ByteView body, CompressionInfo info,
                                        WriteHeader&& write_header) {
  // header_room is an estimate of the header's size and compressed_size_bound the body's worst
  // case, so one reservation covers both writes when the header fits the estimate.
  out.reserve(out.size() + header_room + compressed_size_bound(body, info));
  // The header is written first; if it fails, the body is never compressed.
  if (auto s = std::forward<WriteHeader>(write_header)(); !s) return s;
  return compress(body, info, out);
}

// An STP or DMP value after its header. Uncompressed values are encoded
// straight into `out`; compressed ones into the scratch buffer first. The
// order of errors follows the wire: for an uncompressed value the header
// comes first, for a compressed one the value.
template <class WriteHeader>
Status<WireError> write_value_body(ByteBuffer& out, std::size_t header_room, const Value& value, CompressionInfo info,
                                   WriteHeader&& write_header) {
  // Compressed path: compress takes the whole body as one view, so the value is fully encoded
  // before the header is written, and an encoding error comes before any header error.
  if (info.on() != 0) {
    ScratchLease<BodyScratch> scratch;
    if (!encode_value(value, scratch.buffer(), 0)) return fail(bad_msgpack_payload());
    return write_header_and_body(out, header_room, scratch.buffer().view(), info,
                                 std::forward<WriteHeader>(write_header));
  }
  // Uncompressed path: the value is measured only to size the reservation; if measuring fails,
  // value_len stays 0 and the reservation covers the header alone.
  std::size_t value_len = 0;
  const bool measured = encoded_len(value, 0, value_len).has_value();
  out.reserve(out.size() + header_room + value_len);
  if (auto s = std::forward<WriteHeader>(write_header)(); !s) return s;
  // A failed measurement is reported only after the header has been written, which keeps the wire
  // order of errors; append_or_restore then removes that header.
  if (!measured || !encode_value(value, out, 0)) return fail(bad_msgpack_payload());
  return {};
}

// The body of a container whose header ended at `offset`: a view of the
// input when stored as is, else the decompressed bytes.
struct Body {
  ByteView view;
  std::optional<SharedBytes> decompressed;
};

Result<Body, WireError> read_body(ByteView container, std::size_t offset, CompressionInfo info,
                                  const DecompressLimits& limits) {
  // This fails when `info` itself is not acceptable; otherwise it tells whether the body must be
  // decompressed.
  auto compressed = body_needs_decompression(info);
  if (!compressed) return fail(compressed.error());
  // Everything from the header's end to the end of the container is the body.
  const ByteView stored = container.subspan(offset);
  if (!*compressed) return Body{stored, std::nullopt};
  auto bytes = decompress(stored, limits);
  if (!bytes) return fail(bytes.error());
  // The view points into the decompressed bytes, which the Body then holds.
  Body body{bytes->view(), std::nullopt};
  body.decompressed = std::move(*bytes);
  return body;
}

// The body as owned bytes: the decompressed block, a slice of the caller's
// block, or a copy into a block from `blocks`.
SharedBytes own_body(Body& body, const SharedBytes* owner, std::size_t offset, const BlockMaker* blocks) {
  // Decompressed bytes are already owned and are moved out as they are.
  if (body.decompressed) return std::move(*body.decompressed);
  // A stored body starts at `offset` in the caller's block, so slicing shares that block instead
  // of copying it.
  if (owner != nullptr) return owner->slice(offset, body.view.size());
  return copy_into_block(blocks, body.view);
}

// A body that is parsed and then dropped is decompressed into the core's own
// blocks, whoever makes the blocks of the bodies that are kept.
DecompressLimits for_parsing(DecompressLimits limits) noexcept {
  // Only the block maker is dropped; the other limits still apply to the decompression.
  limits.blocks = nullptr;
  return limits;
}

// Exactly one MessagePack value filling the body.
Result<Value, WireError> read_one_value(ByteView body) {
  std::size_t cursor = 0;
  auto value = decode_value(body, cursor, false, true);
  // Bytes left after the one value make the body invalid, as does a failed decode.
  if (!value || cursor != body.size()) return fail(bad_msgpack_payload());
  return std::move(*value);
}

Result<Itp, WireError> read_itp(ByteView container, const SharedBytes* owner, const DecompressLimits& limits) {
  auto header = read_itp_header(container);
  if (!header) return fail(header.error());
  // Custom interpreters are not checked here; a known code must index a row of kKindTable.
  if (header->interpreter.is_known() && header->interpreter.code() >= kKindTable.size()) {
    return fail(WireError::invalid("Unknown standard interpretator code"));
  }
  auto body = read_body(container, header->payload_offset, header->compression, limits);
  if (!body) return fail(body.error());
  Itp itp;
  itp.interpreter = header->interpreter.to_owned();
  itp.version = header->version;
  itp.compression = header->compression;
  itp.data = own_body(*body, owner, header->payload_offset, limits.blocks);
  return itp;
}

Result<FatManifest, WireError> read_fat(ByteView container, const SharedBytes* owner, const DecompressLimits& limits) {
  auto header = read_fat_header(container);
  if (!header) return fail(header.error());
  std::optional<FatChecksum> checksum;
  // An empty checksum means none; exactly 16 bytes are copied into the fixed array, and any other
  // length is refused.
  if (header->checksum.size() == 16) {
    checksum.emplace();
    std::ranges::copy(header->checksum, checksum->begin());
  } else if (!header->checksum.empty()) {
    return fail(WireError::invalid("checksum must be bytes(16)"));
  }
  auto body = read_body(container, header->payload_offset, header->compression, limits);
  if (!body) return fail(body.error());
  const std::size_t length = body->view.size();
  // Each part id takes 32 bytes, so for example a 96-byte body holds 3 ids and a 100-byte body is
  // refused here.
  if (length % 32 != 0) return fail(WireError::invalid("FAT manifest payload length must be divisible by 32"));
  // Below 2^59 parts, parts_count * 32 stays below 2^64 and cannot wrap; the count must then match
  // the body's length exactly.
  if (header->parts_count >= (std::uint64_t{1} << 59) || header->parts_count * 32 != length) {
    return fail(WireError::invalid("FAT manifest part count mismatch"));
  }
  FatManifest fat;
  fat.version = header->version;
  fat.size = header->size;
  fat.part_size = header->part_size;
  fat.parts_count = header->parts_count;
  fat.created_ns = header->created_ns;
  fat.checksum = checksum;
  fat.compression = header->compression;
  fat.parts_abs_ids = own_body(*body, owner, header->payload_offset, limits.blocks);
  return fat;
}

// One VFSD frame from its decoded value (moved from).
Result<VfsdFrame, WireError> frame_from_value(Value& value) {
  // The five items are, in order, type, name, abs_id, updated_ns and payload.
  if (!value.is(ValueKind::Array) || value.as_array().size() != 5) {
    return fail(WireError::invalid("VFSD frame must be a tuple/list of 5 items"));
  }
  auto& items = value.as_array();
  VfsdFrame frame;
  if (!items[0].is(ValueKind::Int)) return fail(WireError::invalid("frame type must be int"));
  const auto type = static_cast<std::uint64_t>(items[0].as_int());  // a negative type wraps and fails the range
  // The type must fit in 16 bits, so for example 65535 is accepted and 65536 is refused.
  if (type > 0xffff) return fail(WireError::invalid("frame type range"));
  frame.type = static_cast<std::uint16_t>(type);
  if (!items[1].is(ValueKind::Str)) return fail(WireError::invalid("frame name must be str"));
  // The name is moved out of the decoded value, which is why `value` is taken by non-const
  // reference.
  frame.name = std::move(std::get<std::string>(items[1].variant()));
  // The bin's length must equal the fixed size of frame.abs_id.
  if (!items[2].is(ValueKind::Bin) || items[2].as_bin().size() != frame.abs_id.size()) {
    return fail(WireError::invalid("frame abs_id must be bytes(32)"));
  }
  std::ranges::copy(items[2].as_bin(), frame.abs_id.begin());
  if (!items[3].is(ValueKind::Int)) return fail(WireError::invalid("frame updated_ns must be int"));
  const std::int64_t updated = items[3].as_int();
  if (updated < 0) return fail(WireError::invalid("value must be >= 0"));
  // Same bound as the writer's check in encode_vfsd_frames, so any frame read here can be written
  // again.
  if (static_cast<std::uint64_t>(updated) > kVarintMax) return fail(WireError::invalid("value exceeds 2^62-1"));
  frame.updated_ns = static_cast<std::uint64_t>(updated);
  // A bin payload is copied into owned bytes; nil leaves the payload empty, and any other kind is
  // refused.
  if (items[4].is(ValueKind::Bin)) {
    frame.payload = SharedBytes::copy_of(items[4].as_bin());
  } else if (!items[4].is(ValueKind::Nil)) {
    return fail(WireError::invalid("frame payload must be bytes or None"));
  }
  return frame;
}

// The exact size of one encoded frame.
std::size_t vfsd_frame_len(const VfsdFrame& frame) noexcept {
  // The leading 1 is the array header byte; each field adds its MessagePack header plus its bytes,
  // and a missing payload is a 1-byte nil. This must match encode_vfsd_frames byte for byte,
  // because that function sizes its buffer from it.
  std::size_t n = 1 + msgpack::uint_len(frame.type) + msgpack::str_header_len(frame.name.size()) + frame.name.size() +
                  msgpack::bin_header_len(frame.abs_id.size()) + frame.abs_id.size() +
                  msgpack::uint_len(frame.updated_ns);
  n += frame.payload ? msgpack::bin_header_len(frame.payload->size()) + frame.payload->size() : 1;
  return n;
}

}  // namespace

// ---- ITP -------------------------------------------------------------------

CompressionInfo Itp::effective_compression() const noexcept {
  // An explicit compression wins; otherwise a known interpreter takes its kind's default and a
  // custom one a default CompressionInfo.
  if (compression) return *compression;
  return interpreter.is_known() ? kind_default_compression(interpreter.code()) : CompressionInfo();
}

Status<WireError> Itp::write_to(ByteBuffer& out) const {
  return append_or_restore(out, [&]() -> Status<WireError> {
    const ItpHeader header{interpreter.view(), version, effective_compression(), 0};
    // The estimate covers the type code, two fixed bytes, a custom name's length varint and bytes,
    // the version varint and the flags.
    const std::size_t room = kTypeCodeRoom + 2 + (interpreter.is_custom() ? kVarintRoom + interpreter.custom_name().size() : 0) +
                             kVarintRoom + kFlagsRoom;
    return write_header_and_body(out, room, data.view(), header.compression,
                                 [&] { return write_itp_header(header, out); });
  });
}

Result<ByteBuffer, WireError> Itp::serialize() const { return serialize_kind(*this); }

Result<Itp, WireError> Itp::deserialize(ByteView container, const DecompressLimits& limits) {
  // With no owner, a stored body is copied into a block from limits.blocks.
  return read_itp(container, nullptr, limits);
}

Result<Itp, WireError> Itp::deserialize(const SharedBytes& container, const DecompressLimits& limits) {
  // With an owner, a stored body becomes a slice of `container`, sharing its block.
  return read_itp(container.view(), &container, limits);
}

// ---- STP -------------------------------------------------------------------

Status<WireError> Stp::write_to(ByteBuffer& out) const {
  return append_or_restore(out, [&] {
    // An absent compression is written as a default CompressionInfo, and the header records the
    // same info that encodes the body.
    const CompressionInfo info = compression.value_or(CompressionInfo());
    return write_value_body(out, kTypeCodeRoom + kVarintRoom + kFlagsRoom, value, info,
                            [&] { return write_stp_header(version, info, out); });
  });
}

Result<ByteBuffer, WireError> Stp::serialize() const { return serialize_kind(*this); }

Result<Stp, WireError> Stp::deserialize(ByteView container, const DecompressLimits& limits) {
  auto header = read_stp_header(container);
  if (!header) return fail(header.error());
  // The body is parsed and then dropped, so it is decompressed without the caller's block maker.
  auto body = read_body(container, header->payload_offset, header->compression, for_parsing(limits));
  if (!body) return fail(body.error());
  auto value = read_one_value(body->view);
  if (!value) return fail(value.error());
  return Stp{header->version, header->compression, std::move(*value)};
}

// ---- VFSD ------------------------------------------------------------------

Result<ByteBuffer, WireError> encode_vfsd_frames(const std::vector<VfsdFrame>& frames) {
  // Every refusal before the first byte, in the order the writer meets them.
  std::size_t room = 0;
  // Per frame, checks run in the writer's order: the name length, then updated_ns, then the
  // payload length; the first refusal wins and nothing is allocated.
  for (const VfsdFrame& frame : frames) {
    if (frame.name.size() > msgpack::kMaxLength) return fail(WireError::too_large());
    if (frame.updated_ns > kVarintMax) return fail(WireError::invalid("vfsd frame updated_ns exceeds 2^62-1"));
    if (frame.payload && frame.payload->size() > msgpack::kMaxLength) return fail(WireError::too_large());
    room += vfsd_frame_len(frame);
  }
  // The buffer is created with exactly the summed room, so no append grows it.
  ByteBuffer out(room);
  for (const VfsdFrame& frame : frames) {
    // 0x95 is the MessagePack header of a five-item array.
    out.push_back(0x95);
    msgpack::write_uint(out, frame.type);
    // The name length was bounded by msgpack::kMaxLength in the first pass.
    msgpack::write_str_header(out, static_cast<std::uint32_t>(frame.name.size()));
    out.append(frame.name);
    msgpack::write_bin_header(out, static_cast<std::uint32_t>(frame.abs_id.size()));
    out.append(frame.abs_id.data(), frame.abs_id.size());
    msgpack::write_uint(out, frame.updated_ns);
    if (frame.payload) {
      msgpack::write_bin_header(out, static_cast<std::uint32_t>(frame.payload->size()));
      out.append(frame.payload->view());
    } else {
      msgpack::write_nil(out);
    }
  }
  return out;
}

Result<std::vector<VfsdFrame>, WireError> decode_vfsd_frames(ByteView body, bool check_count,
                                                           std::uint64_t expected_count) {
  std::vector<VfsdFrame> frames;
  std::size_t cursor = 0;
  // One decoded value per frame until the body is used up; an empty body gives zero frames.
  while (cursor < body.size()) {
    auto value = decode_value(body, cursor, false, false);
    if (!value) {
      // A value cut off at the body's end gets its own message; every other decode error is
      // reported as a bad payload.
      if (value.error() == MsgpackError::Truncated) {
        return fail(WireError::invalid("VFSD payload has trailing incomplete msgpack frame"));
      }
      return fail(bad_msgpack_payload());
    }
    auto frame = frame_from_value(*value);
    if (!frame) return fail(frame.error());
    frames.push_back(std::move(*frame));
  }
  // When check_count is set, the number of decoded frames must equal the header's count.
  if (check_count && frames.size() != expected_count) {
    return fail(WireError::invalid("VFSD payload frame count mismatch"));
  }
  return frames;
}

Status<WireError> Vfsd::write_to(ByteBuffer& out) const {
  // The declared count must match the frames before anything is encoded.
  if (count != frames.size()) return fail(WireError::invalid("VFSD frame count mismatch"));
  // The body is encoded before append_or_restore, so an encoding error never touches `out`.
  auto body = encode_vfsd_frames(frames);
  if (!body) return fail(body.error());
  return append_or_restore(out, [&] {
    const VfsdHeader header{path, version, count, created_ns, updated_ns, epoch, compression.value_or(CompressionInfo()), 0};
    // Six varints cover the path's length, version, count, created_ns, updated_ns and epoch; the
    // path's bytes come on top.
    const std::size_t room = kTypeCodeRoom + kFlagsRoom + kVarintRoom * 6 + path.size();
    return write_header_and_body(out, room, body->view(), header.compression,
                                 [&] { return write_vfsd_header(header, out); });
  });
}

Result<ByteBuffer, WireError> Vfsd::serialize() const { return serialize_kind(*this); }

Result<Vfsd, WireError> Vfsd::deserialize(ByteView container, const DecompressLimits& limits) {
  auto header = read_vfsd_header(container);
  if (!header) return fail(header.error());
  auto body = read_body(container, header->payload_offset, header->compression, for_parsing(limits));
  if (!body) return fail(body.error());
  // The header's count is enforced against the decoded frames.
  auto frames = decode_vfsd_frames(body->view, true, header->count);
  if (!frames) return fail(frames.error());
  Vfsd vfsd;
  vfsd.path = std::string(header->path);
  vfsd.frames = std::move(*frames);
  vfsd.version = header->version;
  vfsd.count = header->count;
  vfsd.created_ns = header->created_ns;
  vfsd.updated_ns = header->updated_ns;
  vfsd.epoch = header->epoch;
  vfsd.compression = header->compression;
  return vfsd;
}

// ---- FAT manifest ----------------------------------------------------------

Status<WireError> FatManifest::write_to(ByteBuffer& out) const {
  // The same count and length rule as read_fat; unlike reading, writing also refuses zero parts.
  if (parts_count >= (std::uint64_t{1} << 59) || parts_count * 32 != parts_abs_ids.size()) {
    return fail(WireError::invalid("FAT manifest part count mismatch"));
  }
  if (parts_count == 0) return fail(WireError::invalid("parts_count must be > 0"));
  return append_or_restore(out, [&] {
    FatHeader header{version, size, part_size, parts_count, {}, created_ns, compression.value_or(CompressionInfo()), 0};
    // Without a checksum the field stays an empty view, which read_fat takes as no checksum.
    if (checksum) header.checksum = ByteView(*checksum);
    // The 16 is room for the checksum bytes.
    const std::size_t room = kTypeCodeRoom + kFlagsRoom + kVarintRoom * 6 + 16;
    return write_header_and_body(out, room, parts_abs_ids.view(), header.compression,
                                 [&] { return write_fat_header(header, out); });
  });
}

Result<ByteBuffer, WireError> FatManifest::serialize() const { return serialize_kind(*this); }

Result<FatManifest, WireError> FatManifest::deserialize(ByteView container, const DecompressLimits& limits) {
  return read_fat(container, nullptr, limits);
}

Result<FatManifest, WireError> FatManifest::deserialize(const SharedBytes& container, const DecompressLimits& limits) {
  return read_fat(container.view(), &container, limits);
}

// ---- DMP -------------------------------------------------------------------

Status<WireError> Dmp::write_to(ByteBuffer& out) const {
  return append_or_restore(out, [&] {
    const DmpHeader header{schema_kind, schema_name, version, compression.value_or(CompressionInfo()), 0};
    // The estimate covers the type code, one fixed byte, the schema name's length varint and
    // bytes, the version varint and the flags.
    const std::size_t room = kTypeCodeRoom + 1 + kVarintRoom + schema_name.size() + kVarintRoom + kFlagsRoom;
    return write_value_body(out, room, value, header.compression, [&] { return write_dmp_header(header, out); });
  });
}

Result<ByteBuffer, WireError> Dmp::serialize() const { return serialize_kind(*this); }

Result<Dmp, WireError> Dmp::deserialize(ByteView container, const DecompressLimits& limits) {
  auto header = read_dmp_header(container);
  if (!header) return fail(header.error());
  auto body = read_body(container, header->payload_offset, header->compression, for_parsing(limits));
  if (!body) return fail(body.error());
  auto value = read_one_value(body->view);
  if (!value) return fail(value.error());
  return Dmp{header->schema_kind, std::string(header->schema_name), header->version, header->compression,
             std::move(*value)};
}

// ---- Container -------------------------------------------------------------

Container::Container(Stp stp) noexcept : v_(std::move(stp)) {}
Container::Container(Itp itp) noexcept : v_(std::move(itp)) {}
Container::Container(Vfsd vfsd) noexcept : v_(std::move(vfsd)) {}
Container::Container(FatManifest fat) noexcept : v_(std::move(fat)) {}
Container::Container(Dmp dmp) noexcept : v_(std::move(dmp)) {}

std::string_view Container::kind() const noexcept {
  // Indexed by the variant's alternative index, so this order must match the order of v_'s
  // alternatives, as must kCodes below.
  static constexpr std::string_view kKinds[] = {"stp", "itp", "vfsd", "fat", "dmp"};
  return kKinds[v_.index()];
}

std::uint16_t Container::type_code() const noexcept {
  static constexpr std::uint16_t kCodes[] = {kStpTypeCode, kItpTypeCode, kVfsdTypeCode, kFatTypeCode, kDmpTypeCode};
  return kCodes[v_.index()];
}

const std::optional<CompressionInfo>& Container::compression() const noexcept {
  // Each kind stores its own optional compression, and a reference to it is returned.
  return std::visit([](const auto& c) -> const std::optional<CompressionInfo>& { return c.compression; }, v_);
}

Result<ByteBuffer, WireError> Container::serialize() const {
  return std::visit([](const auto& c) { return c.serialize(); }, v_);
}

Status<WireError> Container::write_to(ByteBuffer& out) const {
  return std::visit([&out](const auto& c) { return c.write_to(out); }, v_);
}

namespace {

template <class Kind>
Result<Container, WireError> wrap(Result<Kind, WireError> kind) {
  if (!kind) return fail(kind.error());
  return Container(std::move(*kind));
}

Result<Container, WireError> read_container(ByteView container, const SharedBytes* owner,
                                            const DecompressLimits& limits) {
  // The leading type code alone chooses the reader; each reader then parses the whole header again
  // from the start.
  auto code = read_type_code(container);
  if (!code) return fail(code.error());
  switch (*code) {
    // Only ITP and FAT keep their bodies, so only they receive the owner for slicing.
    case kItpTypeCode: return wrap(read_itp(container, owner, limits));
    case kStpTypeCode: return wrap(Stp::deserialize(container, limits));
    case kVfsdTypeCode: return wrap(Vfsd::deserialize(container, limits));
    case kFatTypeCode: return wrap(read_fat(container, owner, limits));
    case kDmpTypeCode: return wrap(Dmp::deserialize(container, limits));
    // Any type code not listed is refused.
    default: return fail(WireError::invalid("Invalid TempDataObject data"));
  }
}

}  // namespace

Result<Container, WireError> Container::deserialize(ByteView container, const DecompressLimits& limits) {
  return read_container(container, nullptr, limits);
}

Result<Container, WireError> Container::deserialize(const SharedBytes& container, const DecompressLimits& limits) {
  return read_container(container.view(), &container, limits);
}

// Equal only when both hold the same kind and that kind's values compare equal.
bool operator==(const Container& a, const Container& b) { return a.v_ == b.v_; }

}  // namespace qx
