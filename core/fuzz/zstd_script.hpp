#pragma once
// zstd frames built from a script, so that the fuzzers reach the block shapes
// the format allows and forbids (empty blocks of every type, blocks at and
// past the block maximum, single-segment frames declaring nothing, matches
// regenerating past the block maximum or reaching past the window) by more
// than chance, and know what a reader must make of them.
//
// Per frame, a byte: bit 0 single segment (the content size declared), bit 1
// content size declared, bit 2 checksum, bits 3-5 a window of 2^(10 + n),
// bit 6 the declared size one more than the content, bit 7 another frame
// follows (four at most). Then a byte n for 1 + n % 8 blocks (n from 0xf0 to
// 0xf9 writes the frame under the magic number 0xFD2FB51E + n - 0xf0 of
// zstd's pre-1.0 formats, which every reader refuses), and per block a
// type byte (Raw, RLE, Compressed, reserved in bits 0-1) and a size byte: up
// to 0xef that size, above it the window's block maximum from 4 below to 11
// above. A Compressed block with bit 2 of its type byte set holds sequences
// instead: the size byte gives 1 + n % 8 sequences, each three bytes
// (literals, match, offset), then a byte of literals after the last. A
// literals byte up to 0xef is that many literals, above it the block maximum
// from 4 below to 11 above less what the block regenerated so far; a match
// byte likewise gives 3 + the byte, or the rest of the block maximum; an
// offset byte up to 0xdf gives 1 + the byte, up to 0xef the frame's output so
// far from 8 below to 7 above, above it the window from 4 below to 11 above.
// Bytes the script lacks read as 0.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#endif
#include <zstd.h>

#include "qx/base/bytes.hpp"

namespace qx_fuzz {

// ---- Compressed blocks with sequences ----------------------------------------------

/// One sequence: literals copied, then `match` bytes from `offset` back.
struct Sequence {
  std::uint32_t literals;
  std::uint32_t match;  // 3 or more
  std::uint32_t offset;  // 1 or more
};

namespace detail {

struct FseCell {
  std::uint8_t symbol;
  std::uint8_t bits;
  std::uint32_t baseline;
};

// A decoding table from a distribution, as a decoder builds it.
inline std::vector<FseCell> fse_table(std::span<const int> counts, int log) {
  const std::uint32_t size = 1u << log;
  std::vector<FseCell> table(size);
  std::vector<std::uint32_t> next(counts.size());
  std::uint32_t high = size - 1;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == -1) {
      table[high--].symbol = static_cast<std::uint8_t>(s);
      next[s] = 1;
    } else {
      next[s] = static_cast<std::uint32_t>(counts[s]);
    }
  }
  const std::uint32_t step = (size >> 1) + (size >> 3) + 3;
  std::uint32_t position = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      table[position].symbol = static_cast<std::uint8_t>(s);
      do position = (position + step) & (size - 1);
      while (position > high);
    }
  }
  for (FseCell& cell : table) {
    const std::uint32_t state = next[cell.symbol]++;
    cell.bits = static_cast<std::uint8_t>(log - (std::bit_width(state) - 1));
    cell.baseline = (state << cell.bits) - size;
  }
  return table;
}

// The predefined distributions of literal lengths, match lengths and offsets.
inline const std::vector<FseCell>& literals_table() {
  static const std::array<int, 36> counts = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                             2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
  static const std::vector<FseCell> table = fse_table(counts, 6);
  return table;
}
inline const std::vector<FseCell>& matches_table() {
  static const std::array<int, 53> counts = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
  static const std::vector<FseCell> table = fse_table(counts, 6);
  return table;
}
inline const std::vector<FseCell>& offsets_table() {
  static const std::array<int, 29> counts = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
  static const std::vector<FseCell> table = fse_table(counts, 5);
  return table;
}

// A length as its code and extra bits, from the codes' baselines and widths.
struct Code {
  std::uint8_t code;
  std::uint32_t extra;
  int bits;
};
inline Code code_of(std::uint32_t value, std::span<const std::pair<std::uint32_t, int>> codes) {
  std::uint8_t code = 0;
  while (code + 1u < codes.size() && codes[code + 1].first <= value) ++code;
  return {code, value - codes[code].first, codes[code].second};
}
inline Code literals_code(std::uint32_t n) {
  static const std::vector<std::pair<std::uint32_t, int>> codes = [] {
    std::vector<std::pair<std::uint32_t, int>> out;
    for (std::uint32_t i = 0; i < 16; ++i) out.emplace_back(i, 0);
    for (auto [base, bits] : {std::pair<std::uint32_t, int>{16, 1}, {18, 1}, {20, 1}, {22, 1}, {24, 2}, {28, 2},
                              {32, 3}, {40, 3}, {48, 4}, {64, 6}, {128, 7}, {256, 8}, {512, 9}, {1024, 10},
                              {2048, 11}, {4096, 12}, {8192, 13}, {16384, 14}, {32768, 15}, {65536, 16}}) {
      out.emplace_back(base, bits);
    }
    return out;
  }();
  return code_of(n, codes);
}
inline Code match_code(std::uint32_t n) {
  static const std::vector<std::pair<std::uint32_t, int>> codes = [] {
    std::vector<std::pair<std::uint32_t, int>> out;
    for (std::uint32_t i = 3; i < 35; ++i) out.emplace_back(i, 0);
    for (auto [base, bits] : {std::pair<std::uint32_t, int>{35, 1}, {37, 1}, {39, 1}, {41, 1}, {43, 2}, {47, 2},
                              {51, 3}, {59, 3}, {67, 4}, {83, 4}, {99, 5}, {131, 7}, {259, 8}, {515, 9}, {1027, 10},
                              {2051, 11}, {4099, 12}, {8195, 13}, {16387, 14}, {32771, 15}, {65539, 16}}) {
      out.emplace_back(base, bits);
    }
    return out;
  }();
  return code_of(n, codes);
}
// Offsets are written past the three repeat codes.
inline Code offset_code(std::uint32_t offset) {
  const std::uint32_t value = offset + 3;
  const int code = std::bit_width(value) - 1;
  return {static_cast<std::uint8_t>(code), value - (1u << code), code};
}

// A state of `table` for `symbol` from which the decoder moves to `next`,
// and the bits it reads on the way.
inline std::pair<std::uint32_t, std::uint32_t> state_before(const std::vector<FseCell>& table, std::uint8_t symbol,
                                                            std::uint32_t next) {
  for (std::uint32_t state = 0; state < table.size(); ++state) {
    const FseCell& cell = table[state];
    if (cell.symbol == symbol && cell.baseline <= next && next < cell.baseline + (1u << cell.bits)) {
      return {state, next - cell.baseline};
    }
  }
  __builtin_trap();  // the states of one symbol cover every next state
}

inline std::uint32_t first_state(const std::vector<FseCell>& table, std::uint8_t symbol) {
  for (std::uint32_t state = 0;; ++state) {
    if (table[state].symbol == symbol) return state;
  }
}

}  // namespace detail

/// A Compressed block's content: `literals` as raw literals, then
/// `sequences` (whose literal counts add up to at most literals.size()) in
/// the predefined FSE modes. The literals' size takes `header` bytes (1 to
/// 3), or as few as it needs when 0.
inline qx::Bytes compressed_block(qx::ByteView literals, std::span<const Sequence> sequences, int header = 0) {
  using namespace detail;
  qx::Bytes out;
  const auto n = static_cast<std::uint32_t>(literals.size());
  if (header == 0) header = n < 32 ? 1 : n < 4096 ? 2 : 3;
  if (header == 1) {
    out.push_back(static_cast<std::uint8_t>(n << 3));
  } else if (header == 2) {
    out.insert(out.end(), {static_cast<std::uint8_t>(n << 4 | 1 << 2), static_cast<std::uint8_t>(n >> 4)});
  } else {
    out.insert(out.end(), {static_cast<std::uint8_t>(n << 4 | 3 << 2), static_cast<std::uint8_t>(n >> 4),
                           static_cast<std::uint8_t>(n >> 12)});
  }
  out.insert(out.end(), literals.begin(), literals.end());
  const std::size_t count = sequences.size();
  if (count < 128) {
    out.push_back(static_cast<std::uint8_t>(count));
  } else {
    out.insert(out.end(), {static_cast<std::uint8_t>(0x80 + (count >> 8)), static_cast<std::uint8_t>(count)});
  }
  if (count == 0) return out;
  out.push_back(0);  // predefined modes for all three

  struct Coded {
    Code ll, ml, of;
  };
  std::vector<Coded> coded;
  for (const Sequence& s : sequences) {
    coded.push_back({literals_code(s.literals), match_code(s.match), offset_code(s.offset)});
  }
  // The decoder's states, chosen from the last sequence back: each state
  // moves to the next one by the bits read after its sequence.
  struct States {
    std::uint32_t ll, ml, of;
  };
  std::vector<States> states(count);
  std::vector<States> moves(count);  // the bits read to leave each state
  const auto& lt = literals_table();
  const auto& mt = matches_table();
  const auto& ot = offsets_table();
  states[count - 1] = {first_state(lt, coded[count - 1].ll.code), first_state(mt, coded[count - 1].ml.code),
                       first_state(ot, coded[count - 1].of.code)};
  for (std::size_t i = count - 1; i-- > 0;) {
    const auto ll = state_before(lt, coded[i].ll.code, states[i + 1].ll);
    const auto ml = state_before(mt, coded[i].ml.code, states[i + 1].ml);
    const auto of = state_before(ot, coded[i].of.code, states[i + 1].of);
    states[i] = {ll.first, ml.first, of.first};
    moves[i] = {ll.second, ml.second, of.second};
  }
  // The fields in the order the decoder reads them, from the stream's end.
  std::vector<std::pair<std::uint32_t, int>> fields = {{states[0].ll, 6}, {states[0].of, 5}, {states[0].ml, 6}};
  for (std::size_t i = 0; i < count; ++i) {
    fields.emplace_back(coded[i].of.extra, coded[i].of.bits);
    fields.emplace_back(coded[i].ml.extra, coded[i].ml.bits);
    fields.emplace_back(coded[i].ll.extra, coded[i].ll.bits);
    if (i + 1 == count) break;
    fields.emplace_back(moves[i].ll, lt[states[i].ll].bits);
    fields.emplace_back(moves[i].ml, mt[states[i].ml].bits);
    fields.emplace_back(moves[i].of, ot[states[i].of].bits);
  }
  // Written first to last from the end back, then the end mark.
  std::uint64_t bits = 0;
  int held = 0;
  const auto put = [&](std::uint32_t value, int width) {
    for (int b = 0; b < width; ++b) {
      bits |= std::uint64_t{value >> b & 1} << held;
      if (++held == 8) {
        out.push_back(static_cast<std::uint8_t>(bits));
        bits = 0;
        held = 0;
      }
    }
  };
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) put(it->first, it->second);
  put(1, 1);
  if (held != 0) out.push_back(static_cast<std::uint8_t>(bits));
  return out;
}

/// Runs `sequences` over `literals` after `content` (the frame's output so
/// far), appending what a decoder regenerates: the matches read the bytes
/// at their distance, however far.
inline void regenerate(qx::Bytes& content, qx::ByteView literals, std::span<const Sequence> sequences) {
  std::size_t at = 0;
  for (const Sequence& s : sequences) {
    content.insert(content.end(), literals.begin() + static_cast<std::ptrdiff_t>(at),
                   literals.begin() + static_cast<std::ptrdiff_t>(at + s.literals));
    at += s.literals;
    for (std::uint32_t i = 0; i < s.match; ++i) content.push_back(content[content.size() - s.offset]);
  }
  content.insert(content.end(), literals.begin() + static_cast<std::ptrdiff_t>(at), literals.end());
}

/// Some frame of `input` declares more content than its window and one
/// block hold: only then can a reader keeping the frame's history refuse a
/// match that one holding the whole output reads.
inline bool outgrows_its_history(qx::ByteView input) {
  while (!input.empty()) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(frame)) return false;
    ZSTD_FrameHeader header;
    if (ZSTD_getFrameHeader(&header, input.data(), frame) == 0 && header.frameType == ZSTD_frame &&
        header.frameContentSize > header.windowSize + header.blockSizeMax) {
      return true;
    }
    input = input.subspan(frame);
  }
  return false;
}

// ---- Frames from a script ---------------------------------------------------------

struct ScriptedFrames {
  qx::Bytes frames;
  qx::Bytes content;  // what the frames hold
  bool valid = true;  // each is of the current format and keeps its block rules and declared size
  // A match reaches further back than its frame's window (but not past the
  // frame's start): a reader gives `content` or refuses the frames.
  bool past_window = false;
};

inline ScriptedFrames frames_from_script(qx::ByteView script) {
  std::size_t at = 0;
  const auto next = [&]() -> std::uint32_t { return at < script.size() ? script[at++] : 0; };
  const auto put_le = [](qx::Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // A byte up to 0xef as itself, above it `near` from 4 below to 11 above.
  const auto near = [](std::uint32_t code, std::uint64_t around) -> std::uint64_t {
    const std::int64_t v = static_cast<std::int64_t>(around) + code - 0xf4;
    return code <= 0xef ? code : static_cast<std::uint64_t>(std::max<std::int64_t>(0, v));
  };
  constexpr std::uint64_t kMaxBlock = 1 << 17;
  ScriptedFrames out;
  for (int frame = 0; frame < 4; ++frame) {
    const std::uint32_t flags = next();
    const bool single = (flags & 1) != 0;
    const bool declared = single || (flags & 2) != 0;
    const bool checksum = (flags & 4) != 0;
    const std::uint32_t window_log = 10 + (flags >> 3 & 7);
    const std::uint64_t window = std::uint64_t{1} << window_log;
    const std::uint64_t window_max = std::min(window, kMaxBlock);
    struct Block {
      std::uint32_t type;
      std::uint64_t size;
      qx::Bytes literals;
      std::vector<Sequence> sequences;
      qx::Bytes encoded;  // a Compressed block's content
    };
    const std::uint32_t shape = next();
    const bool older_format = shape >= 0xf0 && shape <= 0xf9;
    std::vector<Block> blocks(1 + shape % 8);
    // The blocks' content is made as they are read, so that a match knows
    // the frame's output before it; the frame's header needs its size.
    const std::size_t frame_start = out.content.size();
    bool reaches_before_start = false;
    bool past_window = false;
    std::uint64_t regenerated_max = 0;  // the most one block regenerates
    for (Block& b : blocks) {
      const std::uint32_t type_byte = next();
      b.type = type_byte & 3;
      const std::size_t from = out.content.size();
      const auto letters = [&](std::uint64_t n) {
        qx::Bytes l;
        for (std::uint64_t j = 0; j < n; ++j) l.push_back(static_cast<std::uint8_t>('a' + (from + l.size()) % 23));
        return l;
      };
      if (b.type == 2 && (type_byte & 4) != 0) {
        const std::uint32_t count = 1 + next() % 8;
        std::uint64_t regenerated = 0;
        std::uint64_t literal_count = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
          Sequence s{};
          const auto rest = [&] { return window_max - std::min(window_max, regenerated + s.literals); };
          // Within what the codes of the predefined tables can say.
          s.literals = static_cast<std::uint32_t>(std::min<std::uint64_t>(near(next(), rest()), 131071));
          const std::uint32_t m = next();
          s.match = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(m <= 0xef ? 3 + m : std::max<std::uint64_t>(3, near(m, rest())), 131074));
          const std::uint32_t o = next();
          const auto produced = static_cast<std::int64_t>(out.content.size() - frame_start + regenerated + s.literals);
          const std::int64_t offset = o <= 0xdf   ? 1 + o
                                      : o <= 0xef ? produced + o - 0xe8
                                                  : static_cast<std::int64_t>(window) + o - 0xf4;
          s.offset = static_cast<std::uint32_t>(std::max<std::int64_t>(1, offset));
          if (s.offset > produced) reaches_before_start = true;
          if (s.offset > window) past_window = true;
          regenerated += s.literals + s.match;
          literal_count += s.literals;
          b.sequences.push_back(s);
        }
        const std::uint64_t tail = next();
        b.literals = letters(literal_count + tail);
        b.encoded = compressed_block(b.literals, b.sequences);
        b.size = b.encoded.size();
        if (!reaches_before_start) regenerate(out.content, b.literals, b.sequences);
        regenerated_max = std::max(regenerated_max, regenerated + tail);
      } else {
        b.size = near(next(), window_max);
        // A Compressed block holds raw literals behind a header of 1 to 3
        // bytes, then the sequences header.
        const std::uint64_t literals_header = b.size <= 33 ? 1 : b.size <= 4098 ? 2 : 3;
        const std::uint64_t content = b.type == 0 || b.type == 1 ? b.size
                                      : b.type == 2 && b.size >= 2 ? b.size - 1 - literals_header
                                                                   : 0;
        if (b.type == 1) {
          out.content.insert(out.content.end(), content, 'r');
        } else {
          b.literals = letters(content);
          out.content.insert(out.content.end(), b.literals.begin(), b.literals.end());
        }
        if (b.type == 2 && b.size >= 2) b.encoded = compressed_block(b.literals, {}, static_cast<int>(literals_header));
        if (b.type == 2 && b.size == 1) b.encoded = {0};  // literals, but no sequences header: corrupt
        regenerated_max = std::max(regenerated_max, content);
      }
    }
    const std::uint64_t content_size = out.content.size() - frame_start;
    const std::uint64_t declared_size = content_size + (flags >> 6 & 1);
    const std::uint64_t max = single ? std::min(declared_size, kMaxBlock) : window_max;
    if (declared && declared_size != content_size) out.valid = false;
    if (reaches_before_start || regenerated_max > max || older_format) out.valid = false;
    // A single-segment frame's window is its content: no match reaches past it.
    if (past_window && !single) out.past_window = true;

    qx::Bytes& f = out.frames;
    put_le(f, older_format ? 0xFD2FB51E + (shape - 0xf0) : ZSTD_MAGICNUMBER, 4);
    // The content size in 1 byte (single segment only), 2 (less 256) or 4.
    const int fcs_bytes = !declared ? 0 : single && declared_size < 256 ? 1 : declared_size - 256 < 65536 ? 2 : 4;
    const std::uint32_t fcs_flag = fcs_bytes == 2 ? 1 : fcs_bytes == 4 ? 2 : 0;
    f.push_back(static_cast<std::uint8_t>(fcs_flag << 6 | (single ? 0x20 : 0) | (checksum ? 4 : 0)));
    if (!single) f.push_back(static_cast<std::uint8_t>((window_log - 10) << 3));
    put_le(f, fcs_bytes == 2 ? declared_size - 256 : declared_size, fcs_bytes);

    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      put_le(f, b.size << 3 | b.type << 1 | (i + 1 == blocks.size() ? 1 : 0), 3);
      if (b.type == 0) f.insert(f.end(), b.literals.begin(), b.literals.end());
      if (b.type == 1) f.push_back('r');
      if (b.type == 2) f.insert(f.end(), b.encoded.begin(), b.encoded.end());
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
