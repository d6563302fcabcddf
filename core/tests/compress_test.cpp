#include "qx/compress/compress.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "qx/compress/zstd_blocks.hpp"
#include "zstd_block_frames.hpp"

namespace qx {
namespace {

Bytes text_body(std::size_t lines) {
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) {
    s += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  }
  return Bytes(s.begin(), s.end());
}

Bytes random_body(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return out;
}

Bytes compressed(ByteView body, CompressionInfo info) {
  ByteBuffer out;
  auto s = compress(body, info, out);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return out.to_bytes();
}

// A frame without a recorded content size, as streaming compressors make them.
Bytes unsized_frame(ByteView body, int level = 3) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(body.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{body.data(), body.size(), 0};
  const std::size_t left = ZSTD_compressStream2(ctx, &ob, &ib, ZSTD_e_end);
  ZSTD_freeCCtx(ctx);
  EXPECT_EQ(left, 0u);
  out.resize(ob.pos);
  return out;
}

// A hand-made frame of RLE blocks of the byte 'r': `blocks` blocks of 128 KiB
// and then one block of `tail` bytes (if any), with a 128 KiB window and no
// content size unless `content_size` is given (8-byte field, single segment).
Bytes rle_frame(std::size_t blocks, std::uint32_t tail, std::optional<std::uint64_t> content_size = std::nullopt) {
  Bytes f = {0x28, 0xb5, 0x2f, 0xfd};
  if (content_size) {
    f.push_back(0xe0);  // 8-byte content size, single segment
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(*content_size >> (8 * i)));
  } else {
    f.push_back(0x00);
    f.push_back(7 << 3);  // window 2^17
  }
  auto block = [&f](std::uint32_t size, bool last) {
    const std::uint32_t h = size << 3 | 1u << 1 | (last ? 1u : 0u);
    f.insert(f.end(), {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                       static_cast<std::uint8_t>(h >> 16), 'r'});
  };
  for (std::size_t i = 0; i < blocks; ++i) block(1u << 17, i + 1 == blocks && tail == 0);
  if (tail != 0) block(tail, true);
  return f;
}

WireError failed() { return WireError::invalid("zstd decompression failed"); }

TEST(Compress, StoredBodiesAreCopiedWhateverTheOtherFields) {
  const Bytes body = text_body(3);
  ByteBuffer out;
  out.append(std::string_view("hdr"));
  ASSERT_TRUE(compress(body, {0, 1, 7, 3}, out).has_value());
  EXPECT_EQ(out.size(), 3 + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), out.data() + 3));
}

TEST(Compress, RefusalsInOrder) {
  struct Case {
    CompressionInfo info;
    const char* message;
  };
  const Case cases[] = {
      {{1, 1, 1, 4}, "pretrained map compression not implemented"},
      {{1, 0, 1, 4}, "unknown compression algorithm code"},
      {{1, 0, 15, 0}, "unknown compression algorithm code"},
      {{1, 0, 0, 4}, "unknown compression level code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ByteBuffer out;
    EXPECT_EQ(compress(text_body(1), c.info, out).error(), WireError::invalid(c.message));
  }
}

TEST(Compress, FramesEqualThePeersAtEveryLevel) {
  if (ZSTD_versionNumber() != 10507) GTEST_SKIP() << "frames recorded with libzstd 1.5.7";
  // zstandard.ZstdCompressor(level=L).compress(body) and
  // compression.zstd.compress(body, level=L), libzstd 1.5.7.
  const char* frames[] = {
      "28b52ffd607201150300e4036c696e6520303a2074686520717569636b2062726f776e20666f78206a756d7073206f7665726c617a79"
      "20646f670a6c696e6520313233343536373839310c003410118881380fe06400a7009c077032805300ce033819c029e0aa532d044506",
      "28b52ffd607201dd020094036c696e6520303a2074686520717569636b2062726f776e20666f78206a756d7073206f7665726c617a79"
      "20646f670a313233343536373839310da83076cffa1d903396071032f1ffff333e348818040c008810742e278bf253",
      "28b52ffd607201dd020094036c696e6520303a2074686520717569636b2062726f776e20666f78206a756d7073206f7665726c617a79"
      "20646f670a313233343536373839310da83076cffa1d903396071032f1ffff333e348818040c008810742e278bf253",
      "28b52ffd607201ed0200a4036c696e6520303a2074686520717569636b2062726f776e20666f78206a756d7073206f7665726c617a79"
      "20646f670a31323334353637383931310da010d879d8ef0190339607639a62e0c489139c38f18c13279ce0c1bdd4e26a3b",
  };
  const Bytes body = text_body(12);
  ASSERT_EQ(body.size(), 626u);
  // Twice round, so that every level also runs on a context another level used.
  for (int round = 0; round < 2; ++round) {
    for (std::uint8_t level = 0; level < 4; ++level) {
      SCOPED_TRACE(level);
      EXPECT_EQ(to_hex(compressed(body, {1, 0, 0, level})), frames[level]);
    }
  }
}

TEST(Compress, OneFrameRecordingItsSizeRoundTrips) {
  const std::vector<Bytes> bodies = {Bytes{}, Bytes{'x'}, text_body(100), random_body(4096, 1),
                                     random_body(1 << 20, 2)};
  for (const Bytes& body : bodies) {
    for (std::uint8_t level = 0; level < 4; ++level) {
      SCOPED_TRACE(std::to_string(body.size()) + " at level code " + std::to_string(level));
      const Bytes frame = compressed(body, {1, 0, 0, level});
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), body.size());
      EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
      auto back = decompress(frame);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(std::ranges::equal(back->view(), body));
    }
  }
}

TEST(Decompress, FramesFromOtherWriters) {
  // zstandard: write_content_size=False, and a compressobj() stream.
  auto nosize = decompress(from_hex("28b52ffd0000550000186162630100d2d40d01"));
  ASSERT_TRUE(nosize.has_value());
  std::string abc;
  for (int i = 0; i < 40; ++i) abc += "abc";
  EXPECT_EQ(nosize->text(), abc);
  auto obj = decompress(from_hex("28b52ffd00585500001878797a010010293704"));
  ASSERT_TRUE(obj.has_value());
  std::string xyz;
  for (int i = 0; i < 50; ++i) xyz += "xyz";
  EXPECT_EQ(obj->text(), xyz);

  // Two unsized frames back to back give both contents.
  Bytes two = unsized_frame(as_bytes(std::string_view("first ")));
  const Bytes second = unsized_frame(as_bytes(std::string_view("second")));
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(decompress(two)->text(), "first second");
}

TEST(Decompress, BadInput) {
  const Bytes frame = compressed(text_body(50), {1, 0, 0, 1});
  const Bytes unsized = unsized_frame(text_body(50));
  struct Case {
    const char* name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"not zstd", from_hex("000102030405060708090a0b0c0d0e0f")},
      {"magic only", from_hex("28b52ffd")},
      {"sized frame cut", Bytes(frame.begin(), frame.end() - 1)},
      {"unsized frame cut", Bytes(unsized.begin(), unsized.end() - 1)},
      {"unsized frame cut after its header", Bytes(unsized.begin(), unsized.begin() + 6)},
      {"trailing garbage", [&] {
         Bytes b = unsized;
         b.push_back(0x00);
         return b;
       }()},
      {"window of 2^40", from_hex("28b52ffd 00 f0 0b0000 61")},
      {"declares 2^40 bytes", rle_frame(0, 1, std::uint64_t{1} << 40)},
      {"declares fewer bytes than it holds", rle_frame(1, 0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decompress(c.input).error(), failed());
  }
}

// Hand-made frames (single segment, a 1-byte content size unless noted):
// every frame must produce exactly the size its header declares, also when
// it ends in an empty last block, which zstd's streaming decoder lets pass.
TEST(Decompress, FramesHeldToTheirDeclaredSize) {
  struct Case {
    const char* name;
    const char* frames;
    const char* expected;  // hex, or nullptr for failure
  };
  const Case cases[] = {
      {"declares 7611420 (4-byte size), empty last block", "28b52ffd 80 10 1c247400 010000", nullptr},
      {"declares 5, empty last block", "28b52ffd 20 05 010000", nullptr},
      {"declares 5, 3 bytes then an empty last block", "28b52ffd 20 05 180000 616263 010000", nullptr},
      {"declares 3, 3 bytes then an empty last block", "28b52ffd 20 03 180000 616263 010000", "616263"},
      {"declares 0, empty last block", "28b52ffd 20 00 010000", ""},
      // Declaring more than the decoder's first output room, so that zstd
      // streams the frame instead of decoding it in one go.
      {"declares 1 MiB, empty last block", "28b52ffd a0 00001000 010000", nullptr},
      {"declares 1 MiB, 3 bytes then an empty last block", "28b52ffd a0 00001000 180000 616263 010000", nullptr},
      // Long enough that 1 MiB is a size its bytes could hold: the decoder
      // itself has to find it short.
      {"declares 1 MiB, 40 bytes then an empty last block",
       "28b52ffd a0 00001000 400100 6162636465666768696a6b6c6d6e6f707172737475767778797a3031323334353637383930313233 "
       "010000",
       nullptr},
      {"second frame declares 1 MiB, empty last block", "28b52ffd 20 03 180000 616263 010000  28b52ffd a0 00001000 010000",
       nullptr},
      {"second frame short", "28b52ffd 20 03 180000 616263 010000  28b52ffd 20 02 010000", nullptr},
      // zstd's older frame format (v0.7), which zstd reads: a raw block of 3
      // bytes, then the end. Refused, as every frame of that format.
      {"older format frame", "27b52ffd 00 10 400003 616263 c00000", nullptr},
      // A block header of size 0 ends it for zstd's decoder of that format,
      // though zstd's frame walk cannot find its end.
      {"older format frame ended by an empty block header", "27b52ffd 00 18 000000", nullptr},
      {"older format frame, then a current one", "27b52ffd 00 10 400003 616263 c00000  28b52ffd 20 02 100000 6465 010000",
       nullptr},
      {"two whole frames", "28b52ffd 20 03 180000 616263 010000  28b52ffd 20 02 100000 6465 010000", "6162636465"},
      {"two whole frames with a skippable one between",
       "28b52ffd 20 03 180000 616263 010000  502a4d18 02000000 eeee  28b52ffd 20 02 100000 6465 010000", "6162636465"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = from_hex(c.frames);
    for (const DecompressLimits& limits : {DecompressLimits{0}, DecompressLimits{}}) {
      auto out = decompress(input, limits);
      if (c.expected == nullptr) {
        EXPECT_EQ(out.error(), failed());
      } else {
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(to_hex(out->view()), c.expected);
      }
    }
  }
}

// Blocks the zstd format forbids are refused by both paths, which zstd's
// one-shot and block-by-block decoders would each judge otherwise, and
// whatever frame stands before them.
TEST(Decompress, BlockRules) {
  for (const zstd_blocks::Case& c : zstd_blocks::block_rule_cases()) {
    SCOPED_TRACE(c.name);
    for (const DecompressLimits& limits : {DecompressLimits{0}, DecompressLimits{}}) {
      auto out = decompress(c.frames, limits);
      if (!c.expected) {
        EXPECT_EQ(out.error(), failed());
      } else {
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(std::ranges::equal(out->view(), *c.expected));
      }
    }
  }
}

// Frames of zstd's pre-1.0 formats are refused by both paths, wherever they
// stand, which zstd would read by rules of their own: with no block maximum
// or window rule of the current format, and, streaming, with a match past
// the window reading other bytes than one-shot decoding does.
TEST(Decompress, OlderFormatsRefused) {
  for (const zstd_blocks::Case& c : zstd_blocks::older_format_cases()) {
    SCOPED_TRACE(c.name);
    for (const DecompressLimits& limits : {DecompressLimits{0}, DecompressLimits{}}) {
      EXPECT_EQ(decompress(c.frames, limits).error(), failed());
    }
    EXPECT_EQ(announced_zstd_sizes(c.frames, kZstdOutputCap).error(), failed());
  }
}

// The block decoder refuses such a frame at its first byte, before zstd sees
// any of it, after a current frame too.
TEST(Decompress, BlockDecoderRefusesOlderFormatsAtTheFirstByte) {
  const Bytes current = from_hex("28b52ffd 20 02 100000 6465 010000");
  for (std::uint8_t low = 0x1e; low <= 0x27; ++low) {
    SCOPED_TRACE(int{low});
    for (bool after_current : {false, true}) {
      auto decoder = ZstdBlockDecoder::open(failed(), failed());
      ASSERT_TRUE(decoder.has_value());
      if (after_current) {
        for (ByteView rest = current; !rest.empty();) {
          auto used = decoder->step(rest);
          ASSERT_TRUE(used.has_value());
          rest = rest.subspan(*used);
        }
        ASSERT_TRUE(decoder->between_frames());
      }
      EXPECT_EQ(decoder->step(ByteView(&low, 1)).error(), failed());
      EXPECT_EQ(decoder->step(from_hex("b52ffd 00 10 400003 616263 c00000")).error(), failed());
    }
  }
}

// Out of memory for a frame's history leaves the block decoder as it was,
// the step to be taken again, and no block lands in room it does not have.
// A first frame (1 KiB window, three 1 KiB Raw blocks) takes both history
// buffers small; the second (128 MiB window, no declared size, RLE blocks of
// 128 KiB) needs two of 128 MiB and a block past the first, and the address
// space is cut to leave room for one, then given back.
TEST(Decompress, BlockDecoderOutOfMemoryTakesTheStepAgain) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "release builds only: the sanitizers map their memory up front";
#else
  using zstd_blocks::block_header;
  Bytes small = from_hex("28b52ffd 00 00");
  const Bytes raw = random_body(3072, 5);
  for (std::size_t i = 0; i < 3; ++i) {
    small = zstd_blocks::joined({small, block_header(1024, 0, i == 2),
                                 Bytes(raw.begin() + static_cast<std::ptrdiff_t>(i * 1024),
                                       raw.begin() + static_cast<std::ptrdiff_t>((i + 1) * 1024))});
  }
  constexpr std::size_t kBlocks = 1030;  // 1025 fill the first buffer
  Bytes large = from_hex("28b52ffd 00 88");
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const Bytes header = block_header(1u << 17, 1, i + 1 == kBlocks);
    large.insert(large.end(), header.begin(), header.end());
    large.push_back('r');
  }
  // Run in a child process whose exit code names the check that failed.
  const auto run = [&]() -> int {
    auto decoder = ZstdBlockDecoder::open(failed(), failed());
    if (!decoder) return 1;
    // What the steps gave: its bytes while few, else how many and how many 'r'.
    Bytes out;
    std::size_t total = 0;
    std::size_t rs = 0;
    // Steps through `input`, which keeps what is not taken yet.
    const auto step_through = [&](ByteView& input, int& refusals) -> bool {
      while (!input.empty()) {
        Result<std::size_t, WireError> used = fail(failed());
        try {
          used = decoder->step(input);
        } catch (const std::bad_alloc&) {
          if (++refusals > 3) return false;
          continue;
        }
        if (!used) return false;
        input = input.subspan(*used);
        const ByteView got = decoder->output();
        if (total < raw.size()) out.insert(out.end(), got.begin(), got.end());
        total += got.size();
        rs += static_cast<std::size_t>(std::ranges::count(got, std::uint8_t{'r'}));
      }
      return true;
    };
    int refusals = 0;
    ByteView first = small;
    if (!step_through(first, refusals) || out != raw) return 2;
    total = rs = 0;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return 3;
    const rlim_t given = limit.rlim_cur;
    std::size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) return 4;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    limit.rlim_cur = static_cast<rlim_t>(pages * page + (std::size_t{192} << 20));
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 5;
    // Refused at the switch to the second buffer, every time it is taken.
    ByteView filling = ByteView(large).first(6 + 1025 * 4);  // the header and the blocks the first buffer holds
    ByteView rest = ByteView(large).subspan(filling.size());
    if (!step_through(filling, refusals) || refusals != 0) return 6;
    if (step_through(rest, refusals) || refusals != 4) return 7;
    if (total != std::size_t{1025} << 17 || rs != total) return 8;
    limit.rlim_cur = given;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 9;
    refusals = 0;
    if (!step_through(rest, refusals) || refusals != 0) return 10;
    if (total != kBlocks << 17 || rs != total) return 11;
    return decoder->between_frames() ? 0 : 12;
  };
  EXPECT_EXIT(std::exit(run()), testing::ExitedWithCode(0), "");
#endif
}

// The walk of a frame's blocks reaches the same verdict however the frame's
// bytes are cut into steps.
TEST(Decompress, BlockRulesWhateverTheSteps) {
  for (const zstd_blocks::Case& c : zstd_blocks::block_rule_cases()) {
    const ByteView frame = c.frames;
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) continue;  // one frame only
    if (c.by_decoding) continue;
    SCOPED_TRACE(c.name);
    const auto kept = [&](std::size_t cut, std::size_t step) {
      ZstdFrameCheck check;
      bool ok = check.step(frame.first(cut), 0);
      for (std::size_t at = cut; at < frame.size(); at += step) {
        ok = check.step(frame.subspan(at, std::min(step, frame.size() - at)), 0) && ok;
      }
      return ok;
    };
    for (std::size_t cut = 0; cut <= frame.size(); cut += 1 + cut / 64) {
      EXPECT_EQ(kept(cut, frame.size()), c.expected.has_value()) << "cut at " << cut;
    }
    EXPECT_EQ(kept(0, 1), c.expected.has_value()) << "byte by byte";
  }
}

// A frame keeps its window, or its declared content size when smaller; the
// header is judged once whole, and bytes that start no frame of the current
// format are told from the first byte that differs. Content sizes are
// little-endian.
TEST(Decompress, FrameHeaderCheck) {
  struct Case {
    const char* name;
    const char* start;
    std::size_t size;  // the header's length, the bytes needed, or 0
    bool too_large;
  };
  const Case cases[] = {
      {"nothing", "", 5, false},
      {"part of the magic", "28b52f", 5, false},
      {"magic only", "28b52ffd", 5, false},
      {"no window descriptor yet", "28b52ffd 00", 6, false},
      {"unsized, window 2^27", "28b52ffd 00 88", 6, false},
      {"unsized, window 2^27 and an eighth", "28b52ffd 00 89", 6, true},
      {"unsized, window 2^28", "28b52ffd 00 90", 6, true},
      {"sized, content size cut", "28b52ffd c0 90 e803", 14, false},
      {"sized 1000, window 2^28", "28b52ffd c0 90 e803000000000000", 14, false},
      {"sized 2^27, window 2^31", "28b52ffd c0 a8 0000000800000000", 14, false},
      {"sized 2^27 + 1, window 2^28", "28b52ffd c0 90 0100000800000000", 14, true},
      {"sized 1000, window 2^31 and seven eighths", "28b52ffd c0 af e803000000000000", 14, true},
      {"sized 256 in 2 bytes, window 2^31", "28b52ffd 40 a8 0000", 8, false},
      {"sized 1000 with a dictionary id, window 2^28", "28b52ffd c3 90 01000000 e803000000000000", 18, false},
      {"single segment 2^27", "28b52ffd e0 0000000800000000", 13, false},
      {"single segment 2^27 + 1", "28b52ffd e0 0100000800000000", 13, true},
      {"skippable", "502a4d18 ffffffff", 8, false},
      {"skippable, size cut", "502a4d18 ff", 8, false},
      // Refused, which zstd would refuse or read by rules of their own.
      {"window 2^32", "28b52ffd 00 b0", 0, false},
      {"reserved bit set", "28b52ffd 08 88", 0, false},
      {"older format", "27b52ffd 00 10", 0, false},
      {"older format, first byte", "27", 0, false},
      {"oldest format, magic only", "1eb52ffd", 0, false},
      {"not zstd", "00010203 04", 0, false},
      {"not zstd, first byte", "00", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes start = from_hex(c.start);
    const ZstdFrameHeaderCheck check = check_zstd_frame_header(start);
    EXPECT_EQ(check.size, c.size);
    EXPECT_EQ(check.window_too_large, c.too_large);
  }
}

TEST(Decompress, OneShotUpToTheLimitThenStreaming) {
  // With a tiny output cap only the streaming path can fail, so the cap
  // shows which path a frame took.
  const DecompressLimits tiny_cap{kZstdOneShotLimit, 100};
  const Bytes at_limit = compressed(Bytes(kZstdOneShotLimit, 'z'), {1, 0, 0, 0});
  const Bytes above = compressed(Bytes(kZstdOneShotLimit + 1, 'z'), {1, 0, 0, 0});
  auto one_shot = decompress(at_limit, tiny_cap);
  ASSERT_TRUE(one_shot.has_value());
  EXPECT_EQ(one_shot->size(), kZstdOneShotLimit);
  EXPECT_EQ(decompress(above, tiny_cap).error(), failed());
  auto streamed = decompress(above);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->size(), kZstdOneShotLimit + 1);
  EXPECT_EQ((*streamed)[kZstdOneShotLimit], 'z');
}

TEST(Decompress, StreamingCapBoundary) {
  for (std::size_t cap : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 17, (std::size_t{1} << 20) + 7}) {
    SCOPED_TRACE(cap);
    const DecompressLimits limits{0, cap};  // everything streams
    auto exact = decompress(unsized_frame(random_body(cap, cap)), limits);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), cap);
    EXPECT_EQ(decompress(unsized_frame(random_body(cap + 1, cap)), limits).error(), failed());
  }
  // 8 MiB of RLE blocks from 256 bytes of input, against a 1 MiB cap.
  EXPECT_EQ(decompress(rle_frame(64, 0), {0, std::size_t{1} << 20}).error(), failed());
  EXPECT_EQ(decompress(rle_frame(64, 0))->size(), std::size_t{64} << 17);
  // An empty unsized frame is a complete frame.
  auto empty = decompress(unsized_frame({}), {0, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Blocks whose sizes the test reads afterwards. Grown and cut by copies
// into new blocks, so that every growth moves the bytes.
class SizeRecordingBlocks final : public BlockMaker {
 public:
  FreshBlock make(std::size_t size) const override {
    made.push_back(size);
    return make_block(nullptr, size);
  }
  mutable std::vector<std::size_t> made;
};

// A body read whole is decoded into one block: of the sum its frames
// declare when each declares one; else of the least they give when they
// decode (declared sizes, Raw and RLE blocks, a Compressed block's literals
// and three bytes a sequence), and a block's room at least, grown as the
// blocks need, within what they can regenerate and the output cap; then cut
// to what they gave. A Compressed block that finds less room left than the
// block maximum goes through a spill buffer, so the block never grows far
// past what the output needs.
TEST(Decompress, ReadWholeIntoOneBlockSizedByTheFrames) {
  using zstd_blocks::block_header;
  using zstd_blocks::joined;
  // A Compressed block of the literal 'a' and a match of `match` bytes one back.
  const auto a_run = [](std::uint32_t match, bool last) {
    const std::uint8_t a = 'a';
    const qx_fuzz::Sequence sequence{1, match, 1};
    const Bytes content = qx_fuzz::compressed_block(ByteView(&a, 1), {&sequence, 1});
    return joined({block_header(static_cast<std::uint32_t>(content.size()), 2, last), content});
  };
  const Bytes unsized = from_hex("28b52ffd 00 38");  // window 128 KiB
  const Bytes sized_abc = compressed(as_bytes(std::string_view("abc")), {1, 0, 0, 0});
  const Bytes text = text_body(20000);
  constexpr std::size_t kMax = std::size_t{1} << 17;
  struct Case {
    const char* name;
    Bytes frames;
    std::size_t cap;
    std::size_t first;             // the block's size before any growth
    std::optional<Bytes> content;  // nullopt: refused
  };
  const Case cases[] = {
      {"sized", compressed(text, {1, 0, 0, 0}), kZstdOutputCap, text.size(), text},
      {"unsized, an RLE block", zstd_blocks::unsized_rle(5), kZstdOutputCap, 5, Bytes(5, 'x')},
      {"unsized, a Compressed block", joined({unsized, a_run(10, true)}), kZstdOutputCap, kMax, Bytes(11, 'a')},
      {"unsized, two Compressed blocks", joined({unsized, a_run(10, false), a_run(20, true)}), kZstdOutputCap, kMax,
       Bytes(32, 'a')},
      {"the same, capped", joined({unsized, a_run(10, false), a_run(20, true)}), 1000, 1000, Bytes(32, 'a')},
      {"the same, capped at the output", joined({unsized, a_run(10, false), a_run(20, true)}), 32, 32, Bytes(32, 'a')},
      {"the same, capped below the output", joined({unsized, a_run(10, false), a_run(20, true)}), 31, 31,
       std::nullopt},
      {"unsized, then sized", joined({unsized, a_run(10, true), sized_abc}), kZstdOutputCap, kMax,
       joined({Bytes(11, 'a'), zstd_blocks::text("abc")})},
      {"unsized, then sized past the cap", joined({unsized, a_run(10, true), sized_abc}), 13, 13, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizeRecordingBlocks blocks;
    auto out = decompress(c.frames, DecompressLimits{0, c.cap, &blocks});
    ASSERT_FALSE(blocks.made.empty());
    EXPECT_EQ(blocks.made[0], c.first);
    for (std::size_t made : blocks.made) EXPECT_LE(made, c.cap);
    if (!c.content) {
      EXPECT_EQ(out.error(), failed());
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(std::ranges::equal(out->view(), *c.content));
    EXPECT_EQ(blocks.made.back(), c.content->size());
    for (std::size_t made : blocks.made) EXPECT_LE(made, c.content->size() + kMax);
  }
}

// What the frames give for sure (declared sizes, Raw and RLE blocks) past
// the cap is refused before any block is made: 8,193 RLE blocks of 128 KiB,
// 32 KB that would give 1 GiB and 128 KiB.
TEST(Decompress, SureOutputPastTheCapMakesNoBlock) {
  for (const DecompressLimits& limits : {DecompressLimits{0}, DecompressLimits{}}) {
    SizeRecordingBlocks blocks;
    DecompressLimits recorded = limits;
    recorded.blocks = &blocks;
    EXPECT_EQ(decompress(rle_frame((kZstdOutputCap >> 17) + 1, 0), recorded).error(), failed());
    EXPECT_EQ(decompress(rle_frame(64, 0), {0, (std::size_t{64} << 17) - 1, &blocks}).error(), failed());
    EXPECT_TRUE(blocks.made.empty());
  }
}

// Frames that give little from many blocks get a block of about what they
// give, not a block maximum per block: 8,192 Compressed blocks of one
// literal each (RLE literals, no sequences), 48 KB giving 8 KiB; one frame
// per record; a stream flushed every 100 bytes.
TEST(Decompress, ManySmallBlocksMakeABlockOfTheirOutput) {
  using zstd_blocks::block_header;
  using zstd_blocks::joined;
  Bytes one_byte_blocks = from_hex("28b52ffd 00 38");
  for (int i = 0; i < 8192; ++i) {
    // A Compressed block of 3 bytes: RLE literals, one byte of them, no sequences.
    one_byte_blocks.insert(one_byte_blocks.end(), {static_cast<std::uint8_t>(0x1c | (i == 8191 ? 1 : 0)), 0, 0});
    one_byte_blocks.insert(one_byte_blocks.end(), {0x09, static_cast<std::uint8_t>('a' + i % 26), 0x00});
  }
  Bytes one_byte_content;
  for (int i = 0; i < 8192; ++i) one_byte_content.push_back(static_cast<std::uint8_t>('a' + i % 26));
  const Bytes records = random_body(1 << 20, 5);
  Bytes per_record;
  for (std::size_t at = 0; at < records.size(); at += 1000) {
    const Bytes frame = unsized_frame(ByteView(records).subspan(at, std::min<std::size_t>(1000, records.size() - at)));
    per_record.insert(per_record.end(), frame.begin(), frame.end());
  }
  Bytes flushed;
  {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    Bytes out(ZSTD_compressBound(records.size()) + records.size() / 100 * 8);
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    for (std::size_t at = 0; at < records.size(); at += 100) {
      ZSTD_inBuffer ib{records.data() + at, std::min<std::size_t>(100, records.size() - at), 0};
      const bool last = at + 100 >= records.size();
      EXPECT_EQ(ZSTD_compressStream2(ctx, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_flush), 0u);
    }
    ZSTD_freeCCtx(ctx);
    out.resize(ob.pos);
    flushed = out;
  }
  struct Case {
    const char* name;
    const Bytes& frames;
    const Bytes& content;
  };
  const Case cases[] = {
      {"8,192 one-byte Compressed blocks", one_byte_blocks, one_byte_content},
      {"a frame per record", per_record, records},
      {"a stream flushed every 100 bytes", flushed, records},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizeRecordingBlocks blocks;
    auto out = decompress(c.frames, DecompressLimits{0, kZstdOutputCap, &blocks});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(std::ranges::equal(out->view(), c.content));
    for (std::size_t made : blocks.made) EXPECT_LE(made, 2 * c.content.size() + (std::size_t{1} << 17));
  }
}

// Unsized frames whose matches reach back to their first byte, far past the
// window, while the buffer they are decoded into grows and moves under them
// (blocks spilled where less than the block maximum is left, Raw blocks that
// make it grow at their header): every match reads the bytes at its
// distance; one that reaches a byte before its frame is refused, also into a
// frame decoded before it. Under AddressSanitizer a read of a buffer left
// behind is an error.
TEST(Decompress, MatchesReachBackAcrossTheBufferMoving) {
  using zstd_blocks::block_header;
  using zstd_blocks::joined;
  // An unsized frame: a Raw block of random bytes, then `blocks` Compressed
  // blocks each of one literal and a match reaching back to within 512
  // bytes of the frame's start (a Raw block of random bytes every 40th), and
  // lastly, when `before_start`, a match reaching one byte before it.
  struct Built {
    Bytes frame;
    Bytes content;
  };
  const auto build = [](std::uint8_t window, std::uint32_t block, int blocks, bool before_start, std::uint64_t seed) {
    Built out;
    out.frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, window};
    const Bytes first = random_body(block, seed);
    out.frame = joined({out.frame, block_header(block, 0, false), first});
    out.content = first;
    for (int i = 0; i < blocks; ++i) {
      const bool last = i + 1 == blocks;
      if (i % 40 == 39) {
        const Bytes raw = random_body(block, seed + static_cast<std::uint64_t>(i));
        out.frame = joined({out.frame, block_header(block, 0, false), raw});
        out.content.insert(out.content.end(), raw.begin(), raw.end());
      }
      const std::uint8_t literal = static_cast<std::uint8_t>('A' + i % 26);
      const auto position = static_cast<std::uint32_t>(out.content.size() + 1);
      const std::uint32_t offset =
          last && before_start ? position + 1 : position - static_cast<std::uint32_t>(i * 37 % 512);
      const qx_fuzz::Sequence sequence{1, block - 1, offset};
      const Bytes content = qx_fuzz::compressed_block(ByteView(&literal, 1), {&sequence, 1});
      out.frame = joined({out.frame, block_header(static_cast<std::uint32_t>(content.size()), 2, last), content});
      if (!(last && before_start)) qx_fuzz::regenerate(out.content, ByteView(&literal, 1), {&sequence, 1});
    }
    return out;
  };
  const Built small_window = build(0x00, 1024, 300, false, 1);          // window and block maximum 1 KiB
  const Built large_window = build(0x38, 100000, 24, false, 2);         // window 128 KiB
  const Built small_refused = build(0x00, 1024, 300, true, 3);
  const Built large_refused = build(0x38, 100000, 24, true, 4);
  const Built first_refused = build(0x00, 1024, 1, true, 5);            // its first match reaches out
  const Bytes abc = compressed(as_bytes(std::string_view("abc")), {1, 0, 0, 0});
  const Bytes rle = rle_frame(2, 0, std::uint64_t{2} << 17);            // sized, past the block maximum
  // A Compressed block giving nothing (no literals, no sequences), then one
  // whose first match reaches a byte before its frame: after "abc" the
  // buffer has less room left than a block, so both go through the spill.
  const qx_fuzz::Sequence one_back{0, 3, 1};
  const Bytes reaches_out = qx_fuzz::compressed_block({}, {&one_back, 1});
  const Bytes nothing_then_out =
      joined({from_hex("28b52ffd 00 38 140000 0000"),
              block_header(static_cast<std::uint32_t>(reaches_out.size()), 2, true), reaches_out});
  struct Case {
    const char* name;
    Bytes frames;
    std::optional<Bytes> content;  // nullopt: refused
  };
  const Case cases[] = {
      {"window 1 KiB", small_window.frame, small_window.content},
      {"window 128 KiB", large_window.frame, large_window.content},
      {"window 1 KiB, last match a byte before the frame", small_refused.frame, std::nullopt},
      {"window 128 KiB, last match a byte before the frame", large_refused.frame, std::nullopt},
      {"sized, unsized, sized past its block maximum, unsized",
       joined({abc, small_window.frame, rle, large_window.frame}),
       joined({zstd_blocks::text("abc"), small_window.content, Bytes(std::size_t{2} << 17, 'r'),
               large_window.content})},
      {"after frames, last match a byte before its frame", joined({abc, small_window.frame, small_refused.frame}),
       std::nullopt},
      {"after a frame, first match a byte before its frame", joined({abc, first_refused.frame}), std::nullopt},
      {"after a frame, a block giving nothing, then a match a byte before its frame", joined({abc, nothing_then_out}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizeRecordingBlocks moving;  // every growth copies into a new block
    const BlockMaker* makers[] = {&moving, nullptr};
    for (const BlockMaker* blocks : makers) {
      auto out = decompress(c.frames, DecompressLimits{0, kZstdOutputCap, blocks});
      if (!c.content) {
        EXPECT_EQ(out.error(), failed());
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().display();
      EXPECT_EQ(out->size(), c.content->size());
      EXPECT_TRUE(std::ranges::equal(out->view(), *c.content));
      // The block grew, so the frames were decoded across moves.
      if (blocks == &moving) {
        EXPECT_GE(moving.made.size(), 2u);
      }
    }
  }
}

// A frame that declares more than its blocks can regenerate is refused
// before a buffer is sized from its declaration: 1 MiB declared, within the
// ratio to its length, over one Raw block of 1000 bytes.
TEST(Decompress, DeclaredPastWhatTheBlocksGiveMakesNoBlock) {
  using zstd_blocks::block_header;
  using zstd_blocks::joined;
  const Bytes frame = joined({from_hex("28b52ffd a0 00001000"), block_header(1000, 0, true), Bytes(1000, 'x')});
  SizeRecordingBlocks blocks;
  EXPECT_EQ(decompress(frame, DecompressLimits{0, kZstdOutputCap, &blocks}).error(), failed());
  EXPECT_TRUE(blocks.made.empty());
}

TEST(Decompress, OneGibibyteExactlyPassesAndOneMoreByteFails) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "release builds only: needs 1 GiB of output";
#else
  const std::size_t blocks = kZstdOutputCap >> 17;
  auto exact = decompress(rle_frame(blocks, 0));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kZstdOutputCap);
  EXPECT_EQ((*exact)[kZstdOutputCap - 1], 'r');
  exact = SharedBytes();
  EXPECT_EQ(decompress(rle_frame(blocks, 1)).error(), failed());
#endif
}

TEST(Decompress, ReadingRule) {
  struct Case {
    CompressionInfo info;
    int expect;  // 0 stored, 1 decompress, -1 error
    const char* message;
  };
  const Case cases[] = {
      {{0, 1, 7, 3}, 0, nullptr},
      {{1, 0, 0, 0}, 1, nullptr},
      {{1, 0, 0, 3}, 1, nullptr},
      {{1, 1, 0, 0}, -1, "pretrained map decompression not implemented"},
      {{1, 1, 5, 0}, -1, "pretrained map decompression not implemented"},
      {{1, 0, 1, 0}, -1, "unknown compression algorithm code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.word());
    auto r = body_needs_decompression(c.info);
    if (c.expect < 0) {
      EXPECT_EQ(r.error(), WireError::invalid(c.message));
    } else {
      EXPECT_EQ(r, c.expect == 1);
    }
  }
}

TEST(CompressThreads, ConcurrentResultsEqualSingleThreadBytes) {
  std::vector<Bytes> bodies = {text_body(1), text_body(80), random_body(4096, 7), random_body(300000, 8)};
  struct Expected {
    Bytes body;
    CompressionInfo info;
    Bytes frame;
  };
  std::vector<Expected> expected;
  for (const Bytes& body : bodies) {
    for (std::uint8_t level = 0; level < 4; ++level) {
      expected.push_back({body, {1, 0, 0, level}, compressed(body, {1, 0, 0, level})});
    }
  }
  const Bytes unsized = unsized_frame(random_body(50000, 9));
  const Bytes unsized_body = random_body(50000, 9);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 24; ++round) {
        const Expected& e = expected[(round * 3 + t) % expected.size()];
        ByteBuffer out;
        if (!compress(e.body, e.info, out) || !std::ranges::equal(out.view(), e.frame)) ++mismatches[t];
        auto back = decompress(e.frame);
        if (!back || !std::ranges::equal(back->view(), e.body)) ++mismatches[t];
        auto streamed = decompress(unsized);
        if (!streamed || !std::ranges::equal(streamed->view(), unsized_body)) ++mismatches[t];
        if (decompress(Bytes{0x28, 0xb5, 0x2f, 0xfd}).has_value()) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace qx
