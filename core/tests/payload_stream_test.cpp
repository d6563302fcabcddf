// Streaming equals eager: every container of the corpus, cut by every
// schedule, read by every chunk size, in both modes, gives through a
// streaming source exactly what the same bytes give as an Eager payload.
#include <gtest/gtest.h>

#include <algorithm>

#include "hex.hpp"
#include "payload_corpus.hpp"
#include "zstd_block_frames.hpp"

namespace qx {
namespace {

using namespace payload_test;

void check_item(const Item& item, const std::vector<Schedule>& schedules, const std::vector<std::uint64_t>& sizes) {
  for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
    const ByteView expected = mode == StreamMode::Raw ? ByteView(item.wire) : ByteView(item.inner);
    for (std::uint64_t chunk_size : sizes) {
      Drain eager = stream_eager(item.wire, chunk_size, mode);
      ASSERT_FALSE(eager.error) << item.name << ": " << eager.error->display();
      ASSERT_TRUE(std::ranges::equal(eager.bytes.view(), expected)) << item.name;
      for (const Schedule& schedule : schedules) {
        SCOPED_TRACE(item.name + ", schedule " + schedule.name + ", chunk " + std::to_string(chunk_size) +
                     (mode == StreamMode::Raw ? ", raw" : ", inner"));
        Drain streamed = stream_through_source(item.wire, schedule, chunk_size, mode);
        ASSERT_FALSE(streamed.error) << streamed.error->display();
        ASSERT_EQ(streamed.bytes.size(), expected.size());
        ASSERT_TRUE(std::ranges::equal(streamed.bytes.view(), expected));
      }
    }
  }
}

// `body`, zstd frames, gives `expected` (null: a refusal) by every route:
// decompress() by either path, the Eager payload, and a stream through a
// source under every schedule.
void expect_alike_by_every_route(const Bytes& body, const Bytes* expected) {
  const auto read = [expected](const Result<SharedBytes, WireError>& r) -> std::string {
    if (!r) return r.error().display();
    return expected != nullptr && std::ranges::equal(r->view(), *expected) ? "ok" : "other content";
  };
  const auto streamed = [expected](const Drain& d) -> std::string {
    if (d.error) return d.error->display();
    return expected != nullptr && std::ranges::equal(d.bytes.view(), *expected) ? "ok" : "other content";
  };
  const std::string refused = expected != nullptr ? "ok" : "zstd decompression failed";
  EXPECT_EQ(read(decompress(body)), refused) << "eager";
  EXPECT_EQ(read(decompress(body, {0, kZstdOutputCap})), refused) << "eager, streaming path";
  const Bytes wire = itp_wire(body);
  EXPECT_EQ(streamed(stream_eager(wire, kMaxChunkSize, StreamMode::Inner)), refused) << "Eager payload";
  for (const Schedule& schedule : body.size() < 20000 ? small_schedules() : large_schedules()) {
    EXPECT_EQ(streamed(stream_through_source(wire, schedule, kMaxChunkSize, StreamMode::Inner)),
              expected != nullptr ? "ok" : "zstd stream decompression failed")
        << "schedule " << schedule.name;
  }
}

TEST(PayloadStream, StreamingEqualsEagerOverTheCorpus) {
  for (const Item& item : small_corpus()) check_item(item, small_schedules(), {1, 3, 65536, kMaxChunkSize});
}

TEST(PayloadStream, StreamingEqualsEagerAroundTheOneShotLimit) {
  for (const Item& item : large_corpus()) check_item(item, large_schedules(), {65536, kMaxChunkSize});
  // Byte by byte once, over the largest.
  check_item(large_corpus().back(), {{"64k", 65536}}, {1});
}

TEST(PayloadStream, EmptyAndOneByteSources) {
  for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
    SCOPED_TRACE(mode == StreamMode::Raw ? "raw" : "inner");
    // Nothing at all, or only empty chunks: End, like the empty Eager body.
    for (const Schedule& schedule : {Schedule{"whole", 0}, Schedule{"random", 4, 3}}) {
      Drain streamed = stream_through_source({}, schedule, 3, mode);
      EXPECT_FALSE(streamed.error);
      EXPECT_TRUE(streamed.bytes.empty());
    }
    Drain eager_empty(3);
    PayloadStream empty(Payload(), 3, mode);
    EXPECT_TRUE(eager_empty.poll_ready(empty));
    EXPECT_FALSE(eager_empty.error);
  }
  // One byte: raw hands it out; inner cannot read a header from it. The
  // Eager body knows it is whole ("truncated wire buffer"), the source only
  // that it ended early.
  const Bytes one = {0x00};
  for (std::uint64_t chunk_size : {1u, 3u, 65536u}) {
    EXPECT_EQ(to_hex(stream_through_source(one, {"1", 1}, chunk_size, StreamMode::Raw).bytes.view()), "00");
    EXPECT_EQ(to_hex(stream_eager(one, chunk_size, StreamMode::Raw).bytes.view()), "00");
    EXPECT_EQ(show(stream_through_source(one, {"1", 1}, chunk_size, StreamMode::Inner).error),
              "payload stream ended before completion");
    EXPECT_EQ(show(stream_eager(one, chunk_size, StreamMode::Inner).error), "truncated wire buffer");
  }
}

// A source that fails at any point ends the stream with an error, never
// with End, and what was handed out before is a prefix of the body.
TEST(PayloadStream, FailedSourcesAtEveryPoint) {
  for (const Item& item : small_corpus()) {
    if (item.wire.size() > 6000) continue;
    const Schedule schedule{"random", 97, 21};
    const auto pieces = schedule.cut(item.wire);
    for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
      const ByteView expected = mode == StreamMode::Raw ? ByteView(item.wire) : ByteView(item.inner);
      for (std::size_t fail_after = 0; fail_after <= pieces.size(); ++fail_after) {
        SCOPED_TRACE(item.name + ", failed after piece " + std::to_string(fail_after));
        TestProducer producer;
        PayloadStream stream(producer.payload(), 64, mode);
        Drain drain(64);
        bool ended = false;
        for (std::size_t i = 0; i < fail_after && !ended; ++i) {
          producer.push(SharedBytes::copy_of(pieces[i]));
          ended = drain.poll_ready(stream);
        }
        ASSERT_FALSE(ended) << show(drain.error);
        producer.fail(static_cast<std::uint8_t>(2 + fail_after % 254));
        ASSERT_TRUE(drain.poll_ready(stream));
        EXPECT_EQ(show(drain.error), "payload stream ended before completion");
        EXPECT_TRUE(std::ranges::equal(drain.bytes.view(), expected.first(drain.bytes.size())));
      }
    }
  }
}

// A source that finishes early: raw mode hands out the bytes it got; inner
// mode reports a header or a zstd frame cut short, and hands out a prefix
// of a stored body.
TEST(PayloadStream, EarlyEndsMidHeaderAndMidFrame) {
  for (const Item& item : small_corpus()) {
    if (item.wire.size() > 6000) continue;
    auto header = read_container_header(item.wire);
    ASSERT_TRUE(header.has_value());
    const bool compressed = header->compression().on() != 0;
    for (std::size_t cut = 0; cut < item.wire.size(); cut += 1 + cut / 16) {
      SCOPED_TRACE(item.name + ", cut at " + std::to_string(cut));
      const ByteView part = ByteView(item.wire).first(cut);
      Drain raw = stream_through_source(part, {"7", 7}, 5, StreamMode::Raw);
      EXPECT_FALSE(raw.error);
      EXPECT_TRUE(std::ranges::equal(raw.bytes.view(), part));

      Drain inner = stream_through_source(part, {"7", 7}, 5, StreamMode::Inner);
      if (cut == 0) {
        EXPECT_FALSE(inner.error);
      } else if (cut < header->payload_offset() || compressed) {
        EXPECT_EQ(show(inner.error), "payload stream ended before completion");
      } else {
        EXPECT_FALSE(inner.error);
        EXPECT_TRUE(std::ranges::equal(inner.bytes.view(), ByteView(item.inner).first(cut - header->payload_offset())));
      }
    }
  }
}

// The inner stream holds every zstd frame to the size its header declares,
// however the container is cut: a frame ending in an empty last block must
// not pass short.
TEST(PayloadStream, FramesHeldToTheirDeclaredSize) {
  struct Case {
    const char* name;
    const char* frames;
    const char* expected;  // hex, or the error text
  };
  const Case cases[] = {
      {"declares 7611420, empty last block", "28b52ffd 80 10 1c247400 010000", "zstd stream decompression failed"},
      {"declares 5, 3 bytes then an empty last block", "28b52ffd 20 05 180000 616263 010000",
       "zstd stream decompression failed"},
      {"declares 3, 3 bytes then an empty last block", "28b52ffd 20 03 180000 616263 010000", "616263"},
      {"declares 0, empty last block", "28b52ffd 20 00 010000", ""},
      // Declaring more than the decoder's first output room, so that zstd
      // streams the frame instead of decoding it in one go.
      {"declares 1 MiB, empty last block", "28b52ffd a0 00001000 010000", "zstd stream decompression failed"},
      {"declares 1 MiB, 3 bytes then an empty last block", "28b52ffd a0 00001000 180000 616263 010000", "zstd stream decompression failed"},
      {"second frame declares 1 MiB, empty last block", "28b52ffd 20 03 180000 616263 010000  28b52ffd a0 00001000 010000",
       "zstd stream decompression failed"},
      {"second frame short", "28b52ffd 20 03 180000 616263 010000  28b52ffd 20 02 010000",
       "zstd stream decompression failed"},
      // zstd's older frame format (v0.7): a raw block of 3 bytes, then the
      // end. Refused, as every frame of that format.
      {"older format frame", "27b52ffd 00 10 400003 616263 c00000", "zstd stream decompression failed"},
      {"older format frame, then a current one", "27b52ffd 00 10 400003 616263 c00000  28b52ffd 20 02 100000 6465 010000",
       "zstd stream decompression failed"},
      {"two whole frames", "28b52ffd 20 03 180000 616263 010000  28b52ffd 20 02 100000 6465 010000", "6162636465"},
  };
  for (const Case& c : cases) {
    Bytes wire = from_hex("0002 00 80");  // an STP container, zstd
    const Bytes frames = from_hex(c.frames);
    wire.insert(wire.end(), frames.begin(), frames.end());
    for (const Schedule& schedule : small_schedules()) {
      for (std::uint64_t chunk_size : {1u, 65536u}) {
        SCOPED_TRACE(std::string(c.name) + ", schedule " + schedule.name + ", chunk " + std::to_string(chunk_size));
        Drain inner = stream_through_source(wire, schedule, chunk_size, StreamMode::Inner);
        EXPECT_EQ(inner.error ? inner.error->display() : to_hex(inner.bytes.view()), c.expected);
      }
    }
  }
}

// A body of several zstd frames reads alike by every route: the container
// readers (whose one-shot path is sized from the frames' announced sizes
// together), the Eager payload and the stream through a source. The chunk
// size holds the whole output at once, so the streaming cap counts it all.
TEST(PayloadStream, SeveralFramesReadAlikeByEveryRoute) {
  const auto sized = [](const Bytes& data) { return zstd_frame(data, true); };
  const auto unsized = [](const Bytes& data) { return zstd_frame(data, false); };
  const auto skippable = [](std::uint8_t n) {
    Bytes frame = from_hex("502a4d18");
    frame.insert(frame.end(), {n, 0, 0, 0});
    frame.insert(frame.end(), n, 0xee);
    return frame;
  };
  const Bytes a = text_data(3000, 1);
  const Bytes b = text_data(5000, 2);
  const Bytes half = text_data(kZstdOneShotLimit / 2, 3);
  const Bytes half_and_one = text_data(kZstdOneShotLimit / 2 + 1, 4);
  const Bytes kib512 = text_data(512 << 10, 5);
  const Bytes kib512_and_one = text_data((512 << 10) + 1, 6);
  constexpr std::size_t kSmallCap = 1 << 20;
  struct Case {
    std::string name;
    std::vector<Bytes> frames;
    std::vector<const Bytes*> expected;  // the concatenation; empty: every route fails
    std::size_t cap = kZstdOutputCap;
  };
  const std::vector<Case> cases = {
      {"two sized frames", {sized(a), sized(b)}, {&a, &b}},
      {"sized, then unsized", {sized(a), unsized(b)}, {&a, &b}},
      {"unsized, then sized", {unsized(a), sized(b)}, {&a, &b}},
      {"sized, skippable, sized", {sized(a), skippable(7), sized(b)}, {&a, &b}},
      {"skippable, then sized", {skippable(0), sized(a)}, {&a}},
      {"second frame announces 5, gives 3", {sized(a), from_hex("28b52ffd 20 05 180000 616263 010000")}, {}},
      {"second frame announces 2, gives 3", {sized(a), from_hex("28b52ffd 20 02 180000 616263 010000")}, {}},
      {"second frame announces 1 MiB in 12 bytes", {sized(a), from_hex("28b52ffd a0 00001000 010000")}, {}},
      {"two frames, then a cut frame", {sized(a), sized(b), from_hex("28b52ffd 20")}, {}},
      {"sums to the one-shot limit", {sized(half), sized(half)}, {&half, &half}},
      {"sums past the one-shot limit", {sized(half), sized(half_and_one)}, {&half, &half_and_one}},
      {"sums to the cap", {sized(kib512), sized(kib512)}, {&kib512, &kib512}, kSmallCap},
      {"sums past the cap", {sized(kib512), sized(kib512_and_one)}, {}, kSmallCap},
      {"past the cap, unsized first", {unsized(kib512), sized(kib512_and_one)}, {}, kSmallCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body;
    for (const Bytes& frame : c.frames) body.insert(body.end(), frame.begin(), frame.end());
    Bytes expected;
    for (const Bytes* part : c.expected) expected.insert(expected.end(), part->begin(), part->end());
    const Bytes wire = itp_wire(body);
    const PayloadLimits limits{c.cap, kHeaderProbeCap};

    auto read = Container::deserialize(ByteView(wire), DecompressLimits{std::min(kZstdOneShotLimit, c.cap), c.cap});
    if (c.expected.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().display(), "zstd decompression failed");
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      const Itp* itp = read->get_if<Itp>();
      ASSERT_NE(itp, nullptr);
      EXPECT_TRUE(std::ranges::equal(itp->data.view(), expected));
    }
    const Drain eager = stream_eager(wire, kMaxChunkSize, StreamMode::Inner, limits);
    EXPECT_EQ(show(eager.error), c.expected.empty() ? "zstd decompression failed" : "ok");
    EXPECT_TRUE(std::ranges::equal(eager.bytes.view(), c.expected.empty() ? Bytes() : expected));
    for (const Schedule& schedule : {Schedule{"whole", 0}, Schedule{"random 5", 5, 11}, Schedule{"random 40k", 40000, 14}}) {
      if (schedule.size == 5 && wire.size() > 20000) continue;
      SCOPED_TRACE(schedule.name);
      const Drain streamed = stream_through_source(wire, schedule, kMaxChunkSize, StreamMode::Inner, limits);
      if (c.expected.empty()) {
        EXPECT_TRUE(streamed.error.has_value());
      } else {
        EXPECT_EQ(show(streamed.error), "ok");
        EXPECT_TRUE(std::ranges::equal(streamed.bytes.view(), expected));
      }
    }
  }
}

// The window a zstd frame makes a streaming decoder keep is its declared
// content size when that is smaller, else its whole window; a frame that
// would keep more than kZstdWindowLimit is refused by every route, also by
// the one-shot path, which keeps no window at all, so that a body reads
// alike whether it is read whole or cut into chunks anyhow.
TEST(PayloadStream, FrameWindowsReadAlikeByEveryRoute) {
  const Bytes small = text_data(1000, 7);
  const Bytes large = text_data(kZstdOneShotLimit + 1, 8);
  struct Case {
    std::string name;
    Bytes body;
    const Bytes* expected;  // the content; null: refused by every route
  };
  std::vector<Case> cases;
  struct Rows {
    int first_log, last_log;
    bool sized;
    bool read;
  };
  const Rows rows[] = {
      {10, 31, true, true},    // keeps its content size: 1000 bytes, or 8 MiB + 1
      {10, 27, false, true},   // keeps its window
      {28, 31, false, false},  // would keep more than 2^27
  };
  for (const Rows& r : rows) {
    for (int log = r.first_log; log <= r.last_log; ++log) {
      for (const Bytes* data : {&small, &large}) {
        cases.push_back({"window 2^" + std::to_string(log) + (r.sized ? ", sized, " : ", unsized, ") +
                             std::to_string(data->size()) + " bytes",
                         zstd_frame_with_window(*data, window_descriptor(log), r.sized), r.read ? data : nullptr});
      }
    }
  }
  const auto joined = [](const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes unsized_first = zstd_frame(small, false);
  const Bytes small_twice = joined(small, small);
  cases.push_back({"sized 2^27 + 1 bytes, window 2^28",
                   rle_frame_with_window(kZstdWindowLimit + 1, window_descriptor(28), true), nullptr});
  cases.push_back({"unsized, window 2^27 and an eighth", zstd_frame_with_window(small, window_descriptor(27, 1), false),
                   nullptr});
  // zstd streams no window above 2^31, whatever the content size.
  cases.push_back({"sized, window 2^31 and seven eighths",
                   zstd_frame_with_window(small, window_descriptor(31, 7), true), nullptr});
  // The eager route streams these bodies: not every frame declares its size.
  cases.push_back({"an unsized frame, then sized with window 2^31",
                   joined(unsized_first, zstd_frame_with_window(small, window_descriptor(31), true)), &small_twice});
  cases.push_back({"an unsized frame, then unsized with window 2^28",
                   joined(unsized_first, zstd_frame_with_window(small, window_descriptor(28), false)), nullptr});
  cases.push_back({"sized with window 2^30, then unsized with window 2^28",
                   joined(zstd_frame_with_window(small, window_descriptor(30), true),
                          zstd_frame_with_window(small, window_descriptor(28), false)),
                   nullptr});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_alike_by_every_route(c.body, c.expected);
  }
}

// A match reaching further back than its frame's window (1 KiB here) breaks
// the format, but zstd does not check it. Read whole (decompress(), under
// any limits), a body gives the bytes at that distance; every reader keeping
// only the frame's history (payload() in chunks smaller than the body, or of
// a frame declaring no size, a source) gives them while its history holds
// them, and refuses the body beyond: never other bytes, and alike however a
// streamed body is cut.
TEST(PayloadStream, MatchesPastTheWindowReadAlikeHoweverTheBodyIsCut) {
  const Bytes raw = noise(8192, 31);
  const auto frame = [&](std::size_t raw_blocks, std::uint32_t offset, bool sized) {
    Bytes out = sized ? from_hex("28b52ffd 80 00") : from_hex("28b52ffd 00 00");
    const std::uint64_t size = raw_blocks * 1024 + 1000;
    for (int i = 0; sized && i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (std::size_t i = 0; i < raw_blocks; ++i) {
      const Bytes header = zstd_blocks::block_header(1024, 0, false);
      out.insert(out.end(), header.begin(), header.end());
      out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(i * 1024),
                 raw.begin() + static_cast<std::ptrdiff_t>((i + 1) * 1024));
    }
    const qx_fuzz::Sequence match{0, 1000, offset};
    const Bytes block = qx_fuzz::compressed_block({}, {&match, 1});
    const Bytes header = zstd_blocks::block_header(static_cast<std::uint32_t>(block.size()), 2, true);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
  };
  const auto content = [&](std::size_t raw_blocks, std::uint32_t offset) {
    Bytes out(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(raw_blocks * 1024));
    const qx_fuzz::Sequence match{0, 1000, offset};
    qx_fuzz::regenerate(out, {}, {&match, 1});
    return out;
  };
  struct Case {
    std::string name;
    Bytes body;
    Bytes content;
    bool whole_reads;      // read whole it gives the content
    bool one_chunk_reads;  // so does payload() in one chunk
    bool held_reads;       // a reader keeping the frame's history gives it
  };
  const Case cases[] = {
      {"a match within the window", frame(3, 1000, false), content(3, 1000), true, true, true},
      {"three 1 KiB Raw blocks, then a match 3000 back", frame(3, 3000, false), content(3, 3000), true, true, true},
      {"the same, sized", frame(3, 3000, true), content(3, 3000), true, true, true},
      {"eight 1 KiB Raw blocks, then a match 7000 back", frame(8, 7000, false), content(8, 7000), true, false, false},
      {"the same, sized", frame(8, 7000, true), content(8, 7000), true, true, false},
      {"a match before the frame's start", frame(3, 3100, false), {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = [&](bool reads, const char* refusal) -> std::string { return reads ? "ok" : refusal; };
    const auto outcome = [&](const Result<SharedBytes, WireError>& r) -> std::string {
      if (!r) return r.error().display();
      return std::ranges::equal(r->view(), c.content) ? "ok" : "other bytes";
    };
    const auto drained = [&](const Drain& d) -> std::string {
      if (d.error) return d.error->display();
      return std::ranges::equal(d.bytes.view(), c.content) ? "ok" : "other bytes";
    };
    const std::string eager_refusal = "zstd decompression failed";
    EXPECT_EQ(outcome(decompress(c.body)), read(c.whole_reads, eager_refusal.c_str())) << "read whole";
    EXPECT_EQ(outcome(decompress(c.body, {0, kZstdOutputCap})), read(c.whole_reads, eager_refusal.c_str()))
        << "read whole, no one-shot limit";
    const Bytes wire = itp_wire(c.body);
    EXPECT_EQ(drained(stream_eager(wire, kMaxChunkSize, StreamMode::Inner)),
              read(c.one_chunk_reads, eager_refusal.c_str()))
        << "Eager payload in one chunk";
    // Chunk sizes below every body's size: the held body is read in chunks,
    // cut across its blocks and its match anywhere.
    for (std::uint64_t chunk_size : {1u, 7u, 1000u, 1023u, 1024u, 1025u, 2047u, 4071u}) {
      EXPECT_EQ(drained(stream_eager(wire, chunk_size, StreamMode::Inner)), read(c.held_reads, eager_refusal.c_str()))
          << "Eager payload in chunks of " << chunk_size;
      for (const Schedule& schedule : small_schedules()) {
        EXPECT_EQ(drained(stream_through_source(wire, schedule, chunk_size, StreamMode::Inner)),
                  read(c.held_reads, "zstd stream decompression failed"))
            << "source, schedule " << schedule.name << ", chunks of " << chunk_size;
      }
    }
  }
}

// A compressed body held whole is decoded into the room of each chunk, each
// step's output copied there once, what is left of it waiting for the next
// chunk. Whatever the chunk size, so wherever chunks cut blocks, the body
// comes out whole, in chunks of exactly the size asked but the last. Frames
// with a 1 KiB window (blocks of at most 1 KiB, matches reaching back up to
// 1 KiB, into earlier chunks), declaring their size or not; hand-made Raw,
// RLE and empty blocks; a frame with a checksum; a skippable frame.
TEST(PayloadStream, HeldBodiesInChunksOfEverySize) {
  using zstd_blocks::block_header;
  using zstd_blocks::joined;
  const Bytes sized_text = text_data(3000, 21);
  const Bytes unsized_text = text_data(2500, 22);
  const Bytes tail = joined({Bytes(1, 'a'), noise(1023, 23), Bytes(700, 'z'), Bytes(5, 'y')});
  const Bytes body = joined({
      zstd_frame_with_window(sized_text, window_descriptor(10), true),
      zstd_frame_with_window(unsized_text, window_descriptor(10), false),
      from_hex("502a4d18 03000000 eeeeee"),
      from_hex("28b52ffd 00 00"),  // unsized, 1 KiB window: Raw 1 and 1023, RLE 700, empty Raw, last RLE 5
      block_header(1, 0, false), Bytes(1, 'a'), block_header(1023, 0, false), noise(1023, 23),
      block_header(700, 1, false), Bytes(1, 'z'), block_header(0, 0, false), block_header(5, 1, true), Bytes(1, 'y'),
      from_hex("28b52ffd 24 03 180000 616263 010000 990977ad"),  // "abc", checksummed
  });
  const Bytes content = joined({sized_text, unsized_text, tail, zstd_blocks::text("abc")});
  const Bytes wire = itp_wire(body);
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t n = 1; n <= 1100; ++n) sizes.push_back(n);
  for (std::uint64_t n : {2047u, 2048u, 2049u, 4096u}) sizes.push_back(n);
  for (std::uint64_t n : {content.size() - 1, content.size(), content.size() + 1, std::size_t{kMaxChunkSize}}) {
    sizes.push_back(n);
  }
  for (std::uint64_t chunk_size : sizes) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk_size));
    const Drain eager = stream_eager(wire, chunk_size, StreamMode::Inner);
    ASSERT_EQ(show(eager.error), "ok");
    ASSERT_TRUE(std::ranges::equal(eager.bytes.view(), content));
  }
}

// A held body cut short, or corrupt, anywhere: the chunks before the
// failure come out whole and exactly as the body holds them, the chunk the
// failure falls in is dropped with the room taken for it, and the stream
// reports the failure, then ends.
TEST(PayloadStream, AHeldBodyFailingInsideAChunkDropsThatChunk) {
  const Bytes data = text_data(20000, 24);
  const Bytes frame = zstd_frame_with_window(data, window_descriptor(10), false);
  struct Case {
    std::string name;
    Bytes body;
  };
  std::vector<Case> cases;
  for (std::size_t cut = 1; cut < frame.size(); cut += 1 + cut / 8) {
    cases.push_back(
        {"cut at " + std::to_string(cut), Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut))});
  }
  // Then an unsized frame whose literals are unreadable.
  cases.push_back(
      {"a corrupt frame after it", zstd_blocks::joined({frame, from_hex("28b52ffd 00 58 2d0000 ffffffffff")})});
  for (const Case& c : cases) {
    for (std::uint64_t chunk_size : {1000u, 4096u, 65536u}) {
      SCOPED_TRACE(c.name + ", chunks of " + std::to_string(chunk_size));
      const Drain eager = stream_eager(itp_wire(c.body), chunk_size, StreamMode::Inner);
      EXPECT_EQ(show(eager.error), "zstd decompression failed");
      EXPECT_EQ(eager.bytes.size() % chunk_size, 0u);
      EXPECT_TRUE(std::ranges::equal(eager.bytes.view(), ByteView(data).first(eager.bytes.size())));
      if (c.body.size() > frame.size()) {
        EXPECT_EQ(eager.bytes.size(), data.size() / chunk_size * chunk_size);
      }
    }
  }
}

// A sink that throws on chosen calls. Room it refuses leaves the stream as
// it was; a refused cut loses the chunk, so the stream then ends with an
// error.
class FailingSink final : public ChunkSink {
 public:
  std::uint8_t* allocate(std::size_t n) override {
    if (fail_allocations && allocations_++ % 3 == 0) throw std::bad_alloc();
    room_ = n;
    return bytes.extend(n);
  }
  void shrink(std::size_t n) override {
    if (fail_shrink) throw std::bad_alloc();
    bytes.truncate(bytes.size() - (room_ - n));
  }
  bool fail_allocations = true;  // the first and every third
  bool fail_shrink = false;
  ByteBuffer bytes;

 private:
  std::size_t allocations_ = 0;
  std::size_t room_ = 0;
};

TEST(PayloadStream, AHeldBodyAfterTheSinkThrows) {
  const Bytes data = text_data(30000, 25);
  const Bytes wire = itp_wire(zstd_frame_with_window(data, window_descriptor(10), false));
  for (std::uint64_t chunk_size : {1u, 999u, 4096u, 65536u}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk_size));
    PayloadStream stream(Payload(TempDataObject::raw(SharedBytes::copy_of(wire))), chunk_size, StreamMode::Inner);
    FailingSink sink;
    std::size_t refused = 0;
    for (;;) {
      const std::size_t before = sink.bytes.size();
      try {
        const SinkPoll poll = stream.poll_next(sink);
        if (!std::holds_alternative<ChunkWritten>(poll)) {
          EXPECT_TRUE(std::holds_alternative<StreamEnd>(poll));
          break;
        }
      } catch (const std::bad_alloc&) {
        ++refused;
        EXPECT_EQ(sink.bytes.size(), before);
      }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(std::ranges::equal(sink.bytes.view(), data));
  }
  // The last chunk is short here: refusing its cut ends the stream.
  PayloadStream cut(Payload(TempDataObject::raw(SharedBytes::copy_of(wire))), 7000, StreamMode::Inner);
  FailingSink failing;
  failing.fail_allocations = false;
  failing.fail_shrink = true;
  for (std::size_t i = 0; i < data.size() / 7000; ++i) {
    EXPECT_TRUE(std::holds_alternative<ChunkWritten>(cut.poll_next(failing)));
  }
  EXPECT_THROW((void)cut.poll_next(failing), std::bad_alloc);
  const SinkPoll after = cut.poll_next(failing);
  ASSERT_TRUE(std::holds_alternative<PayloadError>(after));
  EXPECT_EQ(std::get<PayloadError>(after).display(), "payload stream ended before completion");
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(cut.poll_next(failing)));
}

// Frames of zstd's pre-1.0 formats are refused by every route, held
// payloads read in chunks of any size among them, however the body is cut
// and wherever such a frame stands.
TEST(PayloadStream, OlderFormatsRefusedByEveryRoute) {
  for (const zstd_blocks::Case& c : zstd_blocks::older_format_cases()) {
    SCOPED_TRACE(c.name);
    expect_alike_by_every_route(c.frames, nullptr);
    const Bytes wire = itp_wire(c.frames);
    for (std::uint64_t chunk_size : {1u, 1024u}) {
      EXPECT_EQ(show(stream_eager(wire, chunk_size, StreamMode::Inner).error), "zstd decompression failed")
          << "Eager payload in chunks of " << chunk_size;
      EXPECT_EQ(show(stream_through_source(wire, {"1", 1}, chunk_size, StreamMode::Inner).error),
                "zstd stream decompression failed")
          << "source, byte by byte, chunks of " << chunk_size;
    }
  }
}

// The zstd format's block rules hold on every route, whichever of zstd's
// decoders each would take and however the body is cut.
TEST(PayloadStream, BlockRulesReadAlikeByEveryRoute) {
  for (const zstd_blocks::Case& c : zstd_blocks::block_rule_cases()) {
    SCOPED_TRACE(c.name);
    expect_alike_by_every_route(c.frames, c.expected ? &*c.expected : nullptr);
  }
}

}  // namespace
}  // namespace qx
