#pragma once
// Hand-made zstd frames on the block rules that every decoding route holds
// them to, and what each must give. Block headers are little-endian: last
// flag in bit 0, type in bits 1-2 (Raw 0, RLE 1, Compressed 2), size above.
// The block maximum is the smaller of the window and 128 KiB; a
// single-segment frame's window is its content size. A block regenerates at
// most the block maximum, a Compressed block's sequences included.

#include <optional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "zstd_script.hpp"

namespace qx::zstd_blocks {

struct Case {
  std::string name;
  Bytes frames;
  std::optional<Bytes> expected;  // nullopt: refused
  bool by_decoding = false;       // only decoding the blocks tells (their headers keep the rules)
};

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes block_header(std::uint32_t size, int type, bool last) {
  const std::uint32_t h = size << 3 | static_cast<std::uint32_t>(type) << 1 | (last ? 1 : 0);
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16)};
}

// A last Compressed block of the literal 'a' and a match of `match` bytes
// one back: it regenerates match + 1 bytes 'a'.
inline Bytes a_and_match(std::uint32_t match) {
  const std::uint8_t a = 'a';
  const qx_fuzz::Sequence sequence{1, match, 1};
  const Bytes content = qx_fuzz::compressed_block(ByteView(&a, 1), {&sequence, 1});
  return joined({block_header(static_cast<std::uint32_t>(content.size()), 2, true), content});
}

// An unsized frame with a 128 KiB window of `n` bytes 'x' in one RLE block.
inline Bytes unsized_rle(std::uint32_t n) {
  return joined({from_hex("28b52ffd 00 38"), block_header(n, 1, true), {'x'}});
}

inline std::vector<Case> block_rule_cases() {
  const auto hex = [](const char* h) { return from_hex(h); };
  const Bytes abc = text("abc");
  const Bytes empty;
  // 200,000 bytes 'r' in a frame declaring them (4-byte size, single
  // segment): more than a streaming decoder's first output room, so that
  // zstd decodes it block by block there.
  const Bytes r200k = hex("28b52ffd a0 400d0300 020010 72 026a08 72");
  const Bytes rrr(200000, 'r');
  const Bytes empty_unsized = hex("28b52ffd 00 58 010000");
  // A 1 KiB window (so a block maximum of 1 KiB), declaring 2000 bytes.
  const Bytes window_1k_2000 = hex("28b52ffd 40 00 d006");
  // A 1 KiB window declaring 1025 bytes: the literal 'a', then a match of
  // 1024 one back, in RLE modes.
  const Bytes one_kib_1025 = hex("28b52ffd 40 00 0103 4d0000 0861 01 54 01022d fd09");
  return {
      // Compressed blocks hold at least a literals and a sequences header.
      {"sized 3, empty Compressed block first", hex("28b52ffd 20 03 040000 190000 616263"), std::nullopt},
      {"sized 3, empty Compressed block between", hex("28b52ffd 20 03 100000 6162 040000 090000 63"), std::nullopt},
      {"sized 3, empty Compressed block last", hex("28b52ffd 20 03 180000 616263 050000"), std::nullopt},
      {"sized 0, empty Compressed block", hex("28b52ffd 20 00 050000"), std::nullopt},
      {"unsized, empty Compressed block", hex("28b52ffd 00 58 050000"), std::nullopt},
      {"unsized, empty Compressed block between", hex("28b52ffd 00 58 180000 616263 040000 010000"), std::nullopt},
      {"with a checksum, empty Compressed block last", hex("28b52ffd 24 03 180000 616263 050000 990977ad"),
       std::nullopt},
      {"sized 200,000, empty Compressed block last", joined({r200k, hex("050000")}), std::nullopt},
      {"sized 200,000 behind an empty unsized frame, empty Compressed block last",
       joined({empty_unsized, r200k, hex("050000")}), std::nullopt},
      // Empty Raw blocks produce nothing.
      {"sized 3, empty Raw block first", hex("28b52ffd 20 03 000000 190000 616263"), abc},
      {"sized 3, empty Raw block between", hex("28b52ffd 20 03 100000 6162 000000 090000 63"), abc},
      {"sized 3, empty Raw block last", hex("28b52ffd 20 03 180000 616263 010000"), abc},
      {"sized 0, empty Raw block", hex("28b52ffd 20 00 010000"), empty},
      {"unsized, empty Raw block", hex("28b52ffd 00 58 010000"), empty},
      {"with a checksum, empty Raw block last", hex("28b52ffd 24 03 180000 616263 010000 990977ad"), abc},
      {"sized 200,000, empty Raw block last", joined({r200k, hex("010000")}), rrr},
      {"sized 200,000 behind an empty unsized frame, empty Raw block last",
       joined({empty_unsized, r200k, hex("010000")}), rrr},
      // RLE blocks repeating their byte no times produce nothing, where the
      // byte itself fits the block maximum.
      {"sized 3, empty RLE block first", hex("28b52ffd 20 03 020000 78 190000 616263"), abc},
      {"sized 3, empty RLE block between", hex("28b52ffd 20 03 100000 6162 020000 78 090000 63"), abc},
      {"sized 3, empty RLE block last", hex("28b52ffd 20 03 180000 616263 030000 78"), abc},
      {"unsized, empty RLE block", hex("28b52ffd 00 58 030000 78"), empty},
      {"sized 200,000, empty RLE block last", joined({r200k, hex("030000 78")}), rrr},
      {"sized 0, empty RLE block", hex("28b52ffd 20 00 030000 78"), std::nullopt},
      {"sized 0, empty RLE block between empty Raw blocks", hex("28b52ffd 20 00 000000 020000 78 010000"),
       std::nullopt},
      // Blocks up to the block maximum, and past it.
      {"sized 3, RLE block of 3", hex("28b52ffd 20 03 1b0000 61"), text("aaa")},
      {"window 1 KiB, Raw blocks of 1024 and 976",
       joined({window_1k_2000, hex("002000"), Bytes(1024, 'a'), hex("811e00"), Bytes(976, 'b')}),
       joined({Bytes(1024, 'a'), Bytes(976, 'b')})},
      {"window 1 KiB, RLE blocks of 1024 and 976", joined({window_1k_2000, hex("022000 61 831e00 62")}),
       joined({Bytes(1024, 'a'), Bytes(976, 'b')})},
      {"window 1 KiB, Raw block of 2000", joined({window_1k_2000, hex("813e00"), Bytes(2000, 'a')}), std::nullopt},
      {"window 1 KiB, RLE block of 2000", joined({window_1k_2000, hex("833e00 61")}), std::nullopt},
      {"window 1 KiB, RLE blocks of 975 and 1025", joined({window_1k_2000, hex("7a1e00 61 0b2000 62")}),
       std::nullopt},
      {"window 1 KiB unsized, RLE block of 2000", hex("28b52ffd 00 00 833e00 61"), std::nullopt},
      {"reserved block type", hex("28b52ffd 20 03 1f0000 616263"), std::nullopt},
      // A Compressed block of one literal and one match: a window of 1 KiB
      // (declaring 1025 bytes, then 1024), or of 256 KiB, unsized.
      {"window 1 KiB, Compressed block regenerating 1025", one_kib_1025, std::nullopt, true},
      {"window 1 KiB, Compressed block regenerating 1024", hex("28b52ffd 40 00 0003 4d0000 0861 01 54 01022d fc09"),
       Bytes(1024, 'a')},
      {"window 1 KiB, Compressed block regenerating 1025, behind 130,047 bytes unsized",
       joined({unsized_rle(130047), one_kib_1025}), std::nullopt, true},
      {"window 1 KiB, Compressed block regenerating 1025, behind 130,048 bytes unsized",
       joined({unsized_rle(130048), one_kib_1025}), std::nullopt, true},
      {"window 256 KiB, Compressed block regenerating 128 KiB and 1",
       joined({hex("28b52ffd 00 40"), a_and_match(1 << 17)}), std::nullopt, true},
      {"window 256 KiB, Compressed block regenerating 128 KiB",
       joined({hex("28b52ffd 00 40"), a_and_match((1 << 17) - 1)}), Bytes(1 << 17, 'a')},
      {"sized 128 KiB and 1, Compressed block regenerating 128 KiB and 1",
       joined({hex("28b52ffd 80 40 01000200"), a_and_match(1 << 17)}), std::nullopt, true},
  };
}

// ---- zstd's pre-1.0 formats: refused by every route ---------------------------------
//
// A v0.7 frame, which zstd itself still reads:
//   magic 27 b5 2f fd | descriptor: content size field in bits 6-7 (2 bytes,
//   less 256, for 1), single segment in bit 5 | window byte 2^(10 + n >> 3)
//   | content size | blocks, each behind a 3-byte big-endian header: type in
//   the top 2 bits (Compressed 0, Raw 1, RLE 2, end 3), size below | an end
//   block. Raw literals of fewer than 32 bytes: a header byte 0x80 + n.

inline Bytes v07_block(std::uint32_t type, std::uint32_t size) {
  return {static_cast<std::uint8_t>(type << 6 | size >> 16), static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size)};
}

// A 1 KiB window, 1 KiB Raw blocks of 'A', 'B' and 'C', then a match of 1000
// bytes 3000 back (in RLE modes), declaring its 4072 bytes or not. zstd
// reads the match as the bytes at that distance when it holds the whole
// output, as 'C' bytes of its ring buffer when it streams.
inline Bytes v07_match_past_the_window(bool sized) {
  Bytes frame = sized ? from_hex("27b52ffd 40 00 e80e") : from_hex("27b52ffd 00 00");
  for (char letter : {'A', 'B', 'C'}) {
    frame = joined({frame, v07_block(1, 1024), Bytes(1024, static_cast<std::uint8_t>(letter))});
  }
  return joined({frame, v07_block(0, 9), from_hex("80 01 54 000b2d e57717"), v07_block(3, 0)});
}

inline std::vector<Case> older_format_cases() {
  const auto hex = [](const char* h) { return from_hex(h); };
  const Bytes abc_v07_body = hex("00 10 400003 616263 c00000");  // a Raw block "abc"
  const Bytes de = hex("28b52ffd 20 02 100000 6465 010000");
  std::vector<Case> cases = {
      {"v0.7, a match past its 1 KiB window, sized", v07_match_past_the_window(true), std::nullopt},
      {"v0.7, a match past its 1 KiB window, unsized", v07_match_past_the_window(false), std::nullopt},
      // The literal 'a' and a match one back: a block regenerating past the
      // block maximum, the window's 1 KiB or 128 KiB.
      {"v0.7, window 1 KiB, Compressed block regenerating 1025",
       hex("27b52ffd 40 00 0103 000009 8161015401022dfd09 c00000"), std::nullopt},
      {"v0.7, Compressed block regenerating 128 KiB and 1", hex("27b52ffd 00 38 00000a 81610154010234fdff04 c00000"),
       std::nullopt},
      {"v0.7, window 128 MiB, then a current frame", joined({hex("27b52ffd 00 88 400003 616263 c00000"), de}),
       std::nullopt},
      {"v0.7 ended by an empty block header", hex("27b52ffd 00 18 000000"), std::nullopt},
      {"a current frame, then v0.7", joined({de, hex("27b52ffd"), abc_v07_body}), std::nullopt},
      {"a skippable frame, then v0.7", joined({hex("502a4d18 02000000 eeee 27b52ffd"), abc_v07_body}), std::nullopt},
      {"v0.7 magic alone", hex("27b52ffd"), std::nullopt},
  };
  // Every magic number from v0.1's to v0.7's.
  for (std::uint8_t low = 0x1e; low <= 0x27; ++low) {
    cases.push_back({"magic " + to_hex(ByteView(&low, 1)) + "b52ffd", joined({{low, 0xb5, 0x2f, 0xfd}, abc_v07_body}),
                     std::nullopt});
  }
  return cases;
}

}  // namespace qx::zstd_blocks
