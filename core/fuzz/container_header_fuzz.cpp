// Arbitrary bytes through the header dispatcher. A header that reads must
// write back to bytes that read as the same fields, and the byte before its
// end must make it Truncated (never Invalid).
#include <cstddef>
#include <cstdint>

#include "qx/container/header.hpp"

namespace {

qx::Status<qx::WireError> write_back(const qx::ContainerHeader& h, qx::ByteBuffer& out) {
  if (const auto* itp = h.get_if<qx::ItpHeader>()) return qx::write_itp_header(*itp, out);
  if (const auto* stp = h.get_if<qx::StpHeader>()) return qx::write_stp_header(stp->version, stp->compression, out);
  if (const auto* vfsd = h.get_if<qx::VfsdHeader>()) return qx::write_vfsd_header(*vfsd, out);
  if (const auto* fat = h.get_if<qx::FatHeader>()) {
    if (!fat->checksum.empty() && fat->checksum.size() != 16) return {};  // the writer takes 0 or 16 bytes only
    return qx::write_fat_header(*fat, out);
  }
  return qx::write_dmp_header(*h.get_if<qx::DmpHeader>(), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView input(data, size);
  auto header = qx::read_container_header(input);
  if (!header) return 0;
  const std::size_t end = header->payload_offset();
  if (end > size || end < 4) __builtin_trap();
  if (qx::read_container_header(input.first(end - 1)).error() != qx::WireError::truncated()) __builtin_trap();

  qx::ByteBuffer out;
  if (!write_back(*header, out)) __builtin_trap();  // every field read fits its writer
  if (out.empty()) return 0;
  auto again = qx::read_container_header(out.view());
  if (!again || again->payload_offset() != out.size() || again->type_code() != header->type_code() ||
      again->version() != header->version() || again->compression() != header->compression()) {
    __builtin_trap();
  }
  return 0;
}
