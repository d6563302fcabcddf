#pragma once
// zstd frames built from a script, so that the fuzzers reach the block shapes
// the format allows and forbids (empty blocks of every type, blocks at and
// past the block maximum, single-segment frames declaring nothing) by more
// than chance, and know what a reader must make of them.
//
// Per frame, a byte: bit 0 single segment (the content size declared), bit 1
// content size declared, bit 2 checksum, bits 3-5 a window of 2^(10 + n),
// bit 6 the declared size one more than the content, bit 7 another frame
// follows (four at most). Then a byte n for 1 + n % 8 blocks, and per block a
// type byte (Raw, RLE, Compressed, reserved in bits 0-1) and a size byte: up
// to 0xef that size, above it the window's block maximum from 4 below to 11
// above. Bytes the script lacks read as 0.
#include <algorithm>
#include <cstdint>

#include <zstd.h>

#include "qx/base/bytes.hpp"

namespace qx_fuzz {

struct ScriptedFrames {
  qx::Bytes frames;
  qx::Bytes content;  // what the frames hold
  bool valid = true;  // each keeps the format's block rules and its declared size
};

inline ScriptedFrames frames_from_script(qx::ByteView script) {
  std::size_t at = 0;
  const auto next = [&]() -> std::uint32_t { return at < script.size() ? script[at++] : 0; };
  const auto put_le = [](qx::Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  constexpr std::uint64_t kMaxBlock = 1 << 17;
  ScriptedFrames out;
  for (int frame = 0; frame < 4; ++frame) {
    const std::uint32_t flags = next();
    const bool single = (flags & 1) != 0;
    const bool declared = single || (flags & 2) != 0;
    const bool checksum = (flags & 4) != 0;
    const std::uint32_t window_log = 10 + (flags >> 3 & 7);
    const std::uint64_t window_max = std::min(std::uint64_t{1} << window_log, kMaxBlock);
    struct Block {
      std::uint32_t type, size, content;
    };
    Block blocks[8];
    const std::uint32_t count = 1 + next() % 8;
    std::uint64_t content_size = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      Block& b = blocks[i];
      b.type = next() & 3;
      const std::uint32_t code = next();
      const std::int64_t near_max = static_cast<std::int64_t>(window_max) + code - 0xf4;
      b.size = code <= 0xef ? code : static_cast<std::uint32_t>(std::max<std::int64_t>(0, near_max));
      // A Compressed block holds raw literals behind a header of 1 to 3
      // bytes, then the sequences header.
      const std::uint32_t literals_header = b.size <= 33 ? 1 : b.size <= 4098 ? 2 : 3;
      b.content = b.type == 0 || b.type == 1 ? b.size : b.type == 2 && b.size >= 2 ? b.size - 1 - literals_header : 0;
      content_size += b.content;
    }
    const std::uint64_t declared_size = content_size + (flags >> 6 & 1);
    const std::uint64_t max = single ? std::min(declared_size, kMaxBlock) : window_max;
    if (declared && declared_size != content_size) out.valid = false;

    qx::Bytes& f = out.frames;
    const std::size_t frame_start = out.content.size();
    put_le(f, ZSTD_MAGICNUMBER, 4);
    // The content size in 1 byte (single segment only), 2 (less 256) or 4.
    const int fcs_bytes = !declared ? 0 : single && declared_size < 256 ? 1 : declared_size - 256 < 65536 ? 2 : 4;
    const std::uint32_t fcs_flag = fcs_bytes == 2 ? 1 : fcs_bytes == 4 ? 2 : 0;
    f.push_back(static_cast<std::uint8_t>(fcs_flag << 6 | (single ? 0x20 : 0) | (checksum ? 4 : 0)));
    if (!single) f.push_back(static_cast<std::uint8_t>((window_log - 10) << 3));
    put_le(f, fcs_bytes == 2 ? declared_size - 256 : declared_size, fcs_bytes);

    for (std::uint32_t i = 0; i < count; ++i) {
      const Block& b = blocks[i];
      put_le(f, b.size << 3 | b.type << 1 | (i + 1 == count ? 1 : 0), 3);
      const std::size_t from = out.content.size();
      for (std::uint32_t j = 0; j < b.content; ++j) {
        out.content.push_back(b.type == 1 ? 'r' : static_cast<std::uint8_t>('a' + (from + j) % 23));
      }
      const auto content = [&] { return out.content.begin() + static_cast<std::ptrdiff_t>(from); };
      if (b.type == 0) f.insert(f.end(), content(), out.content.end());
      if (b.type == 1) f.push_back('r');
      if (b.type == 2 && b.size == 1) f.push_back(0);  // literals, but no sequences header: corrupt
      if (b.type == 2 && b.size >= 2) {
        const int header = static_cast<int>(b.size - 1 - b.content);
        put_le(f, header == 1 ? b.content << 3 : b.content << 4 | (header == 2 ? 1u : 3u) << 2, header);
        f.insert(f.end(), content(), out.content.end());
        f.push_back(0);  // no sequences
      }
      const bool kept = b.size <= max && (b.type == 0 || (b.type == 1 && max != 0) || (b.type == 2 && b.size >= 2));
      if (!kept) out.valid = false;
    }
    if (checksum) {
      // zstd's own frame of the same content ends in the same checksum.
      const qx::ByteView content = qx::ByteView(out.content).subspan(frame_start);
      qx::Bytes made(ZSTD_compressBound(content.size()));
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
      const std::size_t n = ZSTD_compress2(cctx, made.data(), made.size(), content.data(), content.size());
      ZSTD_freeCCtx(cctx);
      if (ZSTD_isError(n)) __builtin_trap();
      const auto end = made.begin() + static_cast<std::ptrdiff_t>(n);
      f.insert(f.end(), end - 4, end);
    }
    if ((flags & 0x80) == 0) break;
  }
  return out;
}

}  // namespace qx_fuzz
