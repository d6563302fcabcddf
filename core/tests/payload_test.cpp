/*
 * Exercises the payload layer: PayloadStream handing a payload out in chunks, either as the
 * container bytes unchanged (Raw) or as the decoded inner payload (Inner); PayloadHeaderFuture
 * probing a container header; materialising and cloning a Payload; decode_container_payload; and
 * the error texts. A body is either eager, a TempDataObject held whole, or streams from a
 * TestProducer that each test drives with push, finish, fail and poison between polls. Each poll
 * is turned into a short string, so most tests are tables of expected outcomes. Several tests
 * check that one source serves only its first consumer, and that a header probe leaves the queued
 * chunks in place.
 */
#include "qx/payload/payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count; its header is not always installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "hex.hpp"
#include "payload_corpus.hpp"
#include "qx/payload/payload_stream.hpp"
#include "qx/payload/test_producer.hpp"

namespace qx {
namespace {

using namespace payload_test;

// Parses the hex text into its own shared block. Empty text gives an empty chunk, which the source
// scripts push to show that empty pieces are ignored.
SharedBytes hex_chunk(std::string_view hex) { return SharedBytes::copy_of(from_hex(hex)); }

// One poll, shown compactly: "chunk 0a0b", "error <text>", "end", "pending".
std::string poll(PayloadStream& stream) {
  StreamPoll p = stream.poll_next();
  if (auto* chunk = std::get_if<Bytes>(&p)) return "chunk " + to_hex(*chunk);
  if (auto* error = std::get_if<PayloadError>(&p)) return "error " + error->display();
  if (std::holds_alternative<StreamEnd>(p)) return "end";
  // Any other alternative is the not-ready case, so a source with too few bytes reads as
  // "pending".
  return "pending";
}

using payload_test::show;

// The outer optional is empty while the probe still waits, and the inner expected holds either the
// error or the parsed header. In the itp row of the header table, the six header bytes give "@6"
// and the last header byte, 0x82, prints as flags 130.
std::string show(const HeaderPoll& p) {
  if (!p) return "pending";
  if (!*p) return "error " + p->error().display();
  const ContainerInfo& info = **p;
  return std::string(info.kind()) + " v" + std::to_string(info.version) + " @" + std::to_string(info.payload_offset) +
         " flags " + std::to_string(*info.compression.flags());
}

// "raw <hex>", "decoded", "empty" or "streaming".
std::string show_body(const TempDataObject& body) {
  // A non-null raw_bytes means the body still holds wire bytes. Otherwise it is either empty or a
  // decoded container.
  if (const SharedBytes* raw = body.raw_bytes()) return "raw " + to_hex(raw->view());
  return body.is_empty() ? "empty" : "decoded";
}
std::string show_body(const Payload& payload) {
  // eager() returns null while the payload still draws from a producer's source.
  const TempDataObject* body = payload.eager();
  return body != nullptr ? show_body(*body) : "streaming";
}

// The smallest container these tests use. The header tests read it as stp v0 with its payload at
// offset 4 and flags 0, and its inner payload is the single byte c0.
Bytes stp_nil() { return from_hex("0002 00 00 c0"); }

// Builds an itp item around the data with CompressionInfo(1, 0, 0, 2) and returns its wire bytes.
// The decode table shows they decode back to exactly the data.
Bytes compressed_itp(const Bytes& data) {
  auto wire = itp(9, data, CompressionInfo(1, 0, 0, 2)).serialize();
  return wire->to_bytes();
}

// Bytes the heap holds now, by the allocator's own count.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under ASan or TSan the sanitizer replaces malloc, so its own counter is the one that sees
  // every allocation.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc counts arena bytes in use (uordblks) apart from large mmapped blocks (hblkhd). Both are
  // added, so one big allocation cannot hide from the sum.
  return info.uordblks + info.hblkhd;
#endif
}

// Chunk sizes are clamped into 1..kMaxChunkSize. Zero becomes 1, and the all-ones value is clamped
// down to the maximum rather than overflowing.
TEST(PayloadStream, ChunkSizeIsClamped) {
  struct Case {
    std::uint64_t given, used;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{kMaxChunkSize, kMaxChunkSize},
                       Case{kMaxChunkSize + 1, kMaxChunkSize}, Case{~std::uint64_t{0}, kMaxChunkSize}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(PayloadStream(Payload(), c.given, StreamMode::Raw).chunk_size(), c.used);
  }
  // With the zero size clamped to 1, a real body comes out one byte per poll.
  PayloadStream ones(Payload(TempDataObject::raw(SharedBytes::copy_of(stp_nil()))), 0, StreamMode::Raw);
  EXPECT_EQ(poll(ones), "chunk 00");
  EXPECT_EQ(poll(ones), "chunk 02");
}

// Eager payloads: each row polls until End and lists what came out.
TEST(PayloadStream, EagerPayloads) {
  struct Case {
    const char* name;
    TempDataObject body;
    std::uint64_t chunk_size;
    StreamMode mode;
    std::vector<std::string> polls;
  };
  // A default Stp writes the same bytes as stp_nil, as the "decoded stp" row shows: 0002, 0000, c0
  // in two-byte chunks.
  Stp nil_stp;
  Stp bad_compression;
  // This compression setting cannot be written. A Raw stream of it therefore reports the encoder's
  // error instead of any bytes.
  bad_compression.compression = CompressionInfo(1, 1, 0, 0);
  // Ten wire bytes, of which the inner payload is the last four. With chunk size 4 Raw gives 4, 4
  // and 2 bytes. With chunk size 3 Inner gives 3 bytes and then 1.
  const Bytes ten = from_hex("0001 0009 00 00 61626364");
  // The rows show that End repeats once reached and that an error is followed by End. Raw mode
  // passes bytes it cannot parse, such as type code 9, while Inner must parse the header before it
  // emits anything.
  Case cases[] = {
      {"empty raw", {}, 4, StreamMode::Raw, {"end", "end"}},
      {"empty inner", {}, 4, StreamMode::Inner, {"end"}},
      {"ten bytes by 4", TempDataObject::raw(SharedBytes::copy_of(ten)), 4, StreamMode::Raw,
       {"chunk 00010009", "chunk 00006162", "chunk 6364", "end", "end"}},
      {"ten bytes inner", TempDataObject::raw(SharedBytes::copy_of(ten)), 3, StreamMode::Inner,
       {"chunk 616263", "chunk 64", "end"}},
      {"one raw byte, raw", TempDataObject::raw(hex_chunk("00")), 4, StreamMode::Raw, {"chunk 00", "end"}},
      {"one raw byte, inner", TempDataObject::raw(hex_chunk("00")), 4, StreamMode::Inner,
       {"error truncated wire buffer", "end", "end"}},
      {"type code 9, raw", TempDataObject::raw(hex_chunk("0009 0102")), 8, StreamMode::Raw, {"chunk 00090102", "end"}},
      {"type code 9, inner", TempDataObject::raw(hex_chunk("0009 0102")), 8, StreamMode::Inner,
       {"error unsupported container type", "end"}},
      {"decoded stp", TempDataObject::decoded(nil_stp), 2, StreamMode::Raw,
       {"chunk 0002", "chunk 0000", "chunk c0", "end"}},
      {"decoded stp inner", TempDataObject::decoded(nil_stp), 2, StreamMode::Inner, {"chunk c0", "end"}},
      {"unwritable container", TempDataObject::decoded(bad_compression), 2, StreamMode::Raw,
       {"error pretrained map compression not implemented", "end"}},
      {"pretrained map on the wire", TempDataObject::raw(hex_chunk("0002 00 c0 c0")), 2, StreamMode::Inner,
       {"error pretrained map decompression not implemented", "end"}},
      {"unknown algorithm on the wire", TempDataObject::raw(hex_chunk("0002 00 84 c0")), 2, StreamMode::Inner,
       {"error unknown compression algorithm code", "end"}},
      {"not zstd", TempDataObject::raw(hex_chunk("0002 00 80 c0")), 2, StreamMode::Inner,
       {"error zstd decompression failed", "end"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is moved out of the row, which is why the loop takes each Case by non-const
    // reference.
    PayloadStream stream(Payload(std::move(c.body)), c.chunk_size, c.mode);
    for (const std::string& expected : c.polls) EXPECT_EQ(poll(stream), expected);
  }
}

TEST(PayloadStream, CompressedEagerBodyInPieces) {
  // 200000 bytes in 65536-byte chunks: three full chunks, then 200000 − 196608 = 3392. The decoded
  // output is cut to the chunk size, not at zstd block boundaries.
  const Bytes data = text_data(200000);
  PayloadStream stream(Payload(TempDataObject::raw(SharedBytes::copy_of(compressed_itp(data)))), 65536,
                       StreamMode::Inner);
  ByteBuffer out;
  std::vector<std::size_t> sizes;
  for (;;) {
    StreamPoll p = stream.poll_next();
    auto* chunk = std::get_if<Bytes>(&p);
    if (chunk == nullptr) {
      // An eager body never reports pending, so the first poll that is not a chunk must be End and
      // not an error.
      EXPECT_TRUE(std::holds_alternative<StreamEnd>(p));
      break;
    }
    sizes.push_back(chunk->size());
    out.append(*chunk);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 200000 - 3 * 65536}));
  EXPECT_TRUE(std::ranges::equal(out.view(), data));
}

// A compressed body is decoded only as far as its reader takes it, one zstd
// block beyond at most: 16 KB of RLE blocks expanding to 512 MiB, received
// as one piece or held whole, read 64 KiB at a time, keep the heap within
// a few MiB (the decoder's context and history, the chunk).
TEST(PayloadStream, ABodyIsDecodedOnlyAsFarAsItIsTaken) {
  // The declared output is 512 << 20 = 536870912 bytes, from under 20000 wire bytes. A decoder
  // that expanded it all would show as a heap jump far above the bound below.
  const Bytes wire = itp_wire(rle_frame_with_window(std::uint64_t{512} << 20, window_descriptor(17), false));
  ASSERT_LT(wire.size(), 20000u);
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "one piece from a source" : "held whole");
    const std::size_t before = heap_in_use();
    std::size_t most = 0;
    {
      TestProducer producer;
      // In the held-whole case the producer is still pushed and finished, but its payload is never
      // taken, so it only holds a copy of the wire.
      PayloadStream stream(streamed ? producer.payload() : Payload(TempDataObject::raw(SharedBytes::copy_of(wire))),
                           65536, StreamMode::Inner);
      producer.push(SharedBytes::copy_of(wire));
      producer.finish();
      // 64 polls of 64 KiB read 4 MiB, a small fraction of the 512 MiB the frame would expand to.
      for (int i = 0; i < 64; ++i) {
        StreamPoll p = stream.poll_next();
        auto* chunk = std::get_if<Bytes>(&p);
        ASSERT_NE(chunk, nullptr) << "poll " << i;
        ASSERT_EQ(*chunk, Bytes(65536, 'r'));
        most = std::max(most, heap_in_use());
      }
    }
    // The bound is 8 << 20 = 8 MiB above the starting heap, the peak taken after every poll.
    EXPECT_LT(most - before, std::size_t{8} << 20);
  }
}

// A body held whole hands out what precedes a corrupt frame, and reports
// the frame when the reader reaches it.
TEST(PayloadStream, AHeldBodyReportsACorruptFrameWhereItIsReached) {
  const Bytes data = text_data(200000);
  // The valid frame is followed at once by the corrupt one, inside the same container body.
  Bytes body = zstd_frame(data, true);
  const Bytes corrupt = from_hex("28b52ffd 00 58 2d0000 ffffffffff");  // an unsized frame, its literals unreadable
  body.insert(body.end(), corrupt.begin(), corrupt.end());
  PayloadStream stream(Payload(TempDataObject::raw(SharedBytes::copy_of(itp_wire(body)))), 65536, StreamMode::Inner);
  // Three full chunks come out, covering bytes 0 to 196607. The remaining 3392 good bytes never
  // form a full chunk before the corrupt frame is reached, so the fourth poll is the error.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(poll(stream), "chunk " + to_hex(ByteView(data).subspan(i * 65536, 65536))) << "chunk " << i;
  }
  EXPECT_EQ(poll(stream), "error zstd decompression failed");
  EXPECT_EQ(poll(stream), "end");
}

// Streaming sources, step by step: each row is a script of producer actions
// ("push <hex>", "finish", "fail") and expected polls.
TEST(PayloadStream, SourceScripts) {
  // Each script step is either a producer action or an expected poll result, run in order against
  // one stream. The rows show several things. Raw waits for a full chunk until finish flushes a
  // short one. A piece larger than the chunk is split, and the rest stays queued. fail drops bytes
  // that are already buffered. Inner mode stays pending until the four-byte header is complete,
  // and a header followed by nothing ends with no chunks.
  struct Case {
    const char* name;
    std::uint64_t chunk_size;
    StreamMode mode;
    std::vector<std::string> script;
  };
  const Case cases[] = {
      {"open, too little for a chunk", 8, StreamMode::Raw,
       {"push 000200", "pending", "push 00c0", "pending", "finish", "chunk 00020000c0", "end", "end"}},
      {"split front chunk stays queued", 2, StreamMode::Raw,
       {"push 0002", "push 0000c0", "chunk 0002", "chunk 0000", "pending", "finish", "chunk c0", "end"}},
      {"empty chunks are nothing", 2, StreamMode::Raw, {"push ", "push ", "pending", "finish", "end"}},
      {"failure drops buffered bytes", 4, StreamMode::Raw,
       {"push 000200", "pending", "fail", "error payload stream ended before completion", "end"}},
      {"failure noticed while a chunk is full", 2, StreamMode::Raw,
       {"push 00020000", "fail", "error payload stream ended before completion", "end"}},
      {"inner waits for the header", 1, StreamMode::Inner,
       {"push 00", "pending", "push 02", "pending", "push 00", "pending", "push 00", "pending", "push c0c1",
        "chunk c0", "chunk c1", "pending", "finish", "end"}},
      {"inner: finished after one byte", 4, StreamMode::Inner,
       {"push 00", "pending", "finish", "error payload stream ended before completion", "end"}},
      {"inner: finished mid-header", 4, StreamMode::Inner,
       {"push 000200", "pending", "finish", "error payload stream ended before completion"}},
      {"inner: finished after the header alone", 4, StreamMode::Inner, {"push 00020000", "pending", "finish", "end"}},
      {"inner: nothing at all", 4, StreamMode::Inner, {"finish", "end", "end"}},
      {"inner: bad type code", 4, StreamMode::Inner, {"push 0007", "error unsupported container type", "end"}},
      {"inner: bad type code after one byte", 4, StreamMode::Inner,
       {"push 00", "pending", "push 07", "error unsupported container type", "end"}},
      {"inner: not zstd", 4, StreamMode::Inner,
       {"push 00020080", "pending", "push 0102030405060708", "error zstd stream decompression failed", "end"}},
      {"inner: pretrained map", 4, StreamMode::Inner,
       {"push 000200c0", "error pretrained map decompression not implemented", "end"}},
      {"inner: compressed, nothing of the frame", 4, StreamMode::Inner,
       {"push 00020080", "pending", "finish", "error payload stream ended before completion"}},
      {"inner: source failed after the header", 4, StreamMode::Inner,
       {"push 00020000", "pending", "push c0", "fail", "error payload stream ended before completion", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProducer producer;
    PayloadStream stream(producer.payload(), c.chunk_size, c.mode);
    for (const std::string& step : c.script) {
      SCOPED_TRACE(step);
      // substr(5) keeps the hex after "push ". A bare "push " pushes an empty chunk.
      if (step.starts_with("push ")) {
        producer.push(hex_chunk(std::string_view(step).substr(5)));
      } else if (step == "finish") {
        producer.finish();
      } else if (step == "fail") {
        producer.fail();
      } else {
        EXPECT_EQ(poll(stream), step);
      }
    }
  }
}

// The header never completes, because the 80000 padded bytes fall short of the length it
// announces. The stream gives up once more than 65536 bytes are buffered. Byte by byte that
// happens at 65537. In pieces of 1000 it happens at 66000, the first multiple of 1000 past 65536.
// A single 70000-byte piece trips it on its first push.
TEST(PayloadStream, InnerGivesUpOnAHeaderPastTheProbeCap) {
  // A VFSD header whose path announces 100,000 bytes.
  Bytes head = from_hex("0003 00 00 8001 86a0");
  struct Case {
    std::size_t chunk;
    std::size_t bytes_before_error;
  };
  for (const Case c : {Case{1, 65537}, Case{1000, 66000}, Case{70000, 70000}}) {
    SCOPED_TRACE(c.chunk);
    Bytes wire = head;
    wire.resize(80000, 'p');
    TestProducer producer;
    PayloadStream stream(producer.payload(), 4, StreamMode::Inner);
    std::size_t pushed = 0;
    std::string result = "pending";
    // The loop stops at the first poll that is not pending, so pushed counts the bytes the stream
    // had seen when it gave up.
    while (result == "pending" && pushed < wire.size()) {
      const std::size_t n = std::min(c.chunk, wire.size() - pushed);
      producer.push(SharedBytes::copy_of(ByteView(wire).subspan(pushed, n)));
      pushed += n;
      result = poll(stream);
    }
    EXPECT_EQ(result, "error container header exceeds probe cap");
    EXPECT_EQ(pushed, c.bytes_before_error);
  }
}

// Past output_cap a streaming source reports "value too large" while an eager body reports "zstd
// decompression failed", for both tiny and large chunk sizes. Setting the cap to the data's own
// size shows that the cap is inclusive.
TEST(PayloadStream, OutputCapIsAParameter) {
  const Bytes data = text_data(10000);
  const Bytes wire = compressed_itp(data);
  PayloadLimits small;
  small.output_cap = 4096;
  for (std::uint64_t chunk_size : {16u, 8192u}) {
    Drain streamed = stream_through_source(wire, {"whole", 0}, chunk_size, StreamMode::Inner, small);
    EXPECT_EQ(show(streamed.error), "value too large for wire encoding");
    Drain eager = stream_eager(wire, chunk_size, StreamMode::Inner, small);
    EXPECT_EQ(show(eager.error), "zstd decompression failed");
  }
  small.output_cap = data.size();  // exactly the cap passes
  Drain streamed = stream_through_source(wire, {"whole", 0}, kMaxChunkSize, StreamMode::Inner, small);
  EXPECT_FALSE(streamed.error);
  EXPECT_TRUE(std::ranges::equal(streamed.bytes.view(), data));
}

TEST(PayloadStream, SecondConsumerOfOneSource) {
  TestProducer producer;
  producer.push(SharedBytes::copy_of(stp_nil()));
  // The clone shares the producer's source with every producer.payload() handle, so both streams
  // below compete for one queue.
  Payload clone = producer.payload().clone();
  PayloadStream first(producer.payload(), 2, StreamMode::Raw);
  PayloadStream second(clone, 2, StreamMode::Inner);
  EXPECT_EQ(poll(first), "chunk 0002");
  // The first stream claimed the source on its first poll, so the second gets the error and then
  // End, while the first keeps reading.
  EXPECT_EQ(poll(second), "error payload source already consumed");
  EXPECT_EQ(poll(second), "end");
  EXPECT_EQ(poll(first), "chunk 0000");
  // A stream made before materialisation loses to it, and the other way round.
  TestProducer other;
  other.push(SharedBytes::copy_of(stp_nil()));
  other.finish();
  // late is built but not polled until after materialize has taken the finished chunks, so its
  // first poll finds the source gone.
  PayloadStream late(other.payload(), 2, StreamMode::Raw);
  Payload body = other.payload();
  body.materialize();
  EXPECT_FALSE(body.is_streaming());
  EXPECT_EQ(poll(late), "error payload source already consumed");
}

// In both modes, poisoning after one chunk turns the next poll into an error even though bytes
// remain queued. A fresh stream on the same source fails the same way.
TEST(PayloadStream, PoisonedSource) {
  for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
    TestProducer producer;
    producer.push(SharedBytes::copy_of(stp_nil()));
    PayloadStream stream(producer.payload(), 1, mode);
    EXPECT_EQ(poll(stream), mode == StreamMode::Raw ? "chunk 00" : "chunk c0");
    producer.poison();
    // Every poll of an unfinished source locks it, also when the stream
    // still holds bytes: the poisoned flag is seen at once.
    EXPECT_EQ(poll(stream), "error payload stream ended before completion");
    EXPECT_EQ(poll(stream), "end");
    PayloadStream fresh(producer.payload(), 1, mode);
    EXPECT_EQ(poll(fresh), "error payload stream ended before completion");
  }
  TestProducer producer;
  producer.push(SharedBytes::copy_of(stp_nil()));
  producer.finish();
  // Poisoned after finish, the header probe reports the mutex error. materialize then leaves the
  // payload streaming, and into_tdo yields an empty body.
  producer.poison();
  EXPECT_EQ(show(producer.payload().header().poll()), "error payload state mutex poisoned");
  Payload body = producer.payload();
  body.materialize();
  EXPECT_TRUE(body.is_streaming());
  EXPECT_TRUE(std::move(body).into_tdo().is_empty());
}

// An eager future resolves on its first poll, and a second poll throws InternalError. An empty
// body and an empty raw buffer give different errors. A decoded body's header comes from writing
// it, so a setting that cannot be written surfaces the writer's error.
TEST(PayloadHeaderFuture, EagerPayloads) {
  struct Case {
    const char* name;
    TempDataObject body;
    const char* expected;
  };
  Stp stp;
  stp.compression = CompressionInfo(1, 0, 0, 2);
  Stp bad;
  bad.compression = CompressionInfo(2, 0, 0, 0);
  Case cases[] = {
      {"empty", {}, "error empty payload has no container header"},
      {"no bytes", TempDataObject::raw(SharedBytes()), "error truncated wire buffer"},
      {"one byte", TempDataObject::raw(hex_chunk("00")), "error truncated wire buffer"},
      {"stp nil", TempDataObject::raw(SharedBytes::copy_of(stp_nil())), "stp v0 @4 flags 0"},
      {"itp", TempDataObject::raw(hex_chunk("0001 0009 05 82")), "itp v5 @6 flags 130"},
      {"cut header", TempDataObject::raw(hex_chunk("0001 0009 05")), "error truncated wire buffer"},
      {"type code 9", TempDataObject::raw(hex_chunk("0009 0102")), "error unsupported container type"},
      {"decoded", TempDataObject::decoded(stp), "stp v0 @4 flags 130"},
      {"unwritable", TempDataObject::decoded(bad), "error value too large for wire encoding"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadHeaderFuture future = Payload(std::move(c.body)).header();
    EXPECT_EQ(show(future.poll()), c.expected);
    EXPECT_THROW((void)future.poll(), InternalError);
  }
  // Checks the exact text of the repeat-poll error, not just its type.
  PayloadHeaderFuture future = Payload().header();
  (void)future.poll();
  try {
    (void)future.poll();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "PayloadHeaderFuture polled after completion");
  }
}

// A streaming probe stays pending until the header's bytes have arrived, whatever the chunk
// boundaries, and empty chunks count for nothing. Unlike the eager future, it can be polled again
// after it resolves, and each poll probes afresh.
TEST(PayloadHeaderFuture, ProbesWithoutConsuming) {
  TestProducer producer;
  PayloadHeaderFuture future = producer.payload().header();
  EXPECT_EQ(show(future.poll()), "pending");
  producer.push(hex_chunk("00"));
  EXPECT_EQ(show(future.poll()), "pending");
  producer.push(hex_chunk("01 00"));
  producer.push(hex_chunk(""));
  producer.push(hex_chunk("09 05"));
  EXPECT_EQ(show(future.poll()), "pending");
  producer.push(hex_chunk("82 aabb"));
  EXPECT_EQ(show(future.poll()), "itp v5 @6 flags 130");
  EXPECT_EQ(show(future.poll()), "itp v5 @6 flags 130");  // still probing
  // Nothing was taken: a stream reads the whole container.
  producer.finish();
  PayloadStream stream(producer.payload(), 100, StreamMode::Raw);
  // With chunk size 100 and nine bytes queued, the whole container comes out in one chunk, which
  // shows the probe left every byte in the queue.
  EXPECT_EQ(poll(stream), "chunk 0001000905" "82aabb");
  // After the stream took the chunks the queue is empty, and so is what a
  // probe sees.
  EXPECT_EQ(show(future.poll()), "error truncated wire buffer");
  EXPECT_EQ(show(producer.payload().header().poll()), "error truncated wire buffer");

  TestProducer failing;
  failing.push(hex_chunk("00"));
  PayloadHeaderFuture on_failing = failing.payload().header();
  failing.fail();
  // A failed source with one queued byte probes as truncated, not as an ended stream.
  EXPECT_EQ(show(on_failing.poll()), "error truncated wire buffer");
  TestProducer bad;
  bad.push(hex_chunk("0008"));
  // Two bytes are enough to reject the type code.
  EXPECT_EQ(show(bad.payload().header().poll()), "error unsupported container type");
}

// With pieces of 1000, 65 pushes (65000 bytes) stay pending, and the next push passes 65536. With
// a single piece of the whole wire, the first loop never runs. The error persists after finish.
TEST(PayloadHeaderFuture, HeaderPastTheProbeCap) {
  // A VFSD header whose path is 70,000 bytes: longer than the probe reads.
  Bytes wire = from_hex("0003 00 00 8001 1170");
  wire.resize(wire.size() + 70000, 'p');
  wire.insert(wire.end(), {0, 0, 0, 0, 0xc0});
  for (std::size_t chunk : {std::size_t{1000}, wire.size()}) {
    SCOPED_TRACE(chunk);
    TestProducer producer;
    PayloadHeaderFuture future = producer.payload().header();
    std::size_t pushed = 0;
    for (; pushed + chunk <= 65536; pushed += chunk) {
      producer.push(SharedBytes::copy_of(ByteView(wire).subspan(pushed, chunk)));
      EXPECT_EQ(show(future.poll()), "pending");
    }
    for (; pushed < wire.size(); pushed += chunk) {
      producer.push(SharedBytes::copy_of(ByteView(wire).subspan(pushed, std::min(chunk, wire.size() - pushed))));
    }
    EXPECT_EQ(show(future.poll()), "error container header exceeds probe cap");
    producer.finish();
    EXPECT_EQ(show(future.poll()), "error container header exceeds probe cap");
  }
  // The Eager body has no cap.
  EXPECT_EQ(show(Payload(TempDataObject::raw(SharedBytes::copy_of(wire))).header().poll()), "vfsd v0 @70012 flags 0");
}

// materialize changes nothing while the source is open or already claimed by a stream. A finished,
// unclaimed source becomes one raw body, the concatenation of its chunks with empty ones
// contributing nothing. After that, other handles on the same source stay streaming and yield
// empty bodies.
TEST(Payload, Materialize) {
  // Open: nothing changes.
  TestProducer open;
  open.push(hex_chunk("0002"));
  Payload body = open.payload();
  body.materialize();
  EXPECT_TRUE(body.is_streaming());

  // Finished: the chunks as one raw body; a clone of the same source then
  // materialises to nothing.
  TestProducer finished;
  for (const char* hex : {"0002", "", "00", "00c0"}) finished.push(hex_chunk(hex));
  finished.finish();
  Payload clone = finished.payload();
  body = finished.payload();
  body.materialize();
  EXPECT_EQ(show_body(body), "raw 00020000c0");
  clone.materialize();
  EXPECT_TRUE(clone.is_streaming());
  EXPECT_TRUE(std::move(clone).into_tdo().is_empty());
  EXPECT_EQ(show_body(std::move(body).into_tdo()), "raw 00020000c0");

  // Claimed by a stream first: nothing.
  TestProducer claimed;
  claimed.push(hex_chunk("0002"));
  PayloadStream stream(claimed.payload(), 1, StreamMode::Raw);
  EXPECT_EQ(poll(stream), "chunk 00");
  claimed.finish();
  body = claimed.payload();
  body.materialize();
  EXPECT_TRUE(body.is_streaming());

  // Finished with nothing queued: the empty body.
  TestProducer nothing;
  nothing.push(hex_chunk(""));
  nothing.finish();
  // into_tdo on a finished source whose only chunk was empty gives the empty body.
  TempDataObject empty = nothing.payload().into_tdo();
  EXPECT_TRUE(empty.is_empty());
}

// The producer's byte counter is bookkeeping: a wrong one changes nothing.
TEST(Payload, MaterializeSizesFromTheChunks) {
  // Whatever count is forced, zero, too small or the maximum, the body is sized from the queued
  // chunks themselves.
  for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{3}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(counter);
    TestProducer producer;
    for (const char* hex : {"0002", "0000", "c0"}) producer.push(hex_chunk(hex));
    producer.miscount(counter);
    producer.finish();
    EXPECT_EQ(show_body(producer.payload().into_tdo()), "raw 00020000c0");
  }
}

TEST(Payload, CloneOfEagerIsIndependent) {
  Stp stp;
  stp.value = Value::integer(5);
  Payload original(TempDataObject::decoded(stp));
  // The clone is checked to be independent: replacing the original's container after the clone was
  // made must not reach it.
  Payload copy = original.clone();
  for (Payload* p : {&original, &copy}) ASSERT_EQ(show_body(*p), "decoded");
  TempDataObject mine = std::move(original).into_tdo();
  auto container = mine.container();
  ASSERT_TRUE(container.has_value() && *container != nullptr);
  (**container).variant() = Stp{0, std::nullopt, Value::integer(6)};
  EXPECT_EQ(show_body(copy), "decoded");
  PayloadStream theirs(copy, 16, StreamMode::Inner);
  EXPECT_EQ(poll(theirs), "chunk 05");
}

// Each wire is decoded through both the ByteView and the SharedBytes overloads. An empty wire
// decodes to an empty inner payload, where the header future reports an error. A null expectation
// means the result is compared against the source data.
TEST(DecodeContainerPayload, Table) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* expected;  // hex, or the error text
  };
  const Bytes data = text_data(20);
  Case cases[] = {
      {"empty", {}, ""},
      {"one byte", from_hex("00"), "truncated wire buffer"},
      {"stp nil", stp_nil(), "c0"},
      {"cut header", from_hex("0002 40"), "truncated wire buffer"},
      {"unsupported", from_hex("0006 0000"), "unsupported container type"},
      {"pretrained map", from_hex("0002 00 c0 00"), "pretrained map decompression not implemented"},
      {"algorithm", from_hex("0002 00 84 00"), "unknown compression algorithm code"},
      {"not zstd", from_hex("0002 00 80 0102"), "zstd decompression failed"},
      {"zstd", compressed_itp(data), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int shared = 0; shared < 2; ++shared) {
      auto inner = shared != 0 ? decode_container_payload(SharedBytes::copy_of(c.wire))
                               : decode_container_payload(ByteView(c.wire));
      if (c.expected == nullptr) {
        ASSERT_TRUE(inner.has_value());
        EXPECT_TRUE(std::ranges::equal(inner->view(), data));
      } else {
        // An empty result prints as "", which is how the "empty" row matches.
        EXPECT_EQ(inner ? to_hex(inner->view()) : inner.error().display(), c.expected);
      }
    }
  }
  // A stored body is a slice of the container's block, not a copy.
  SharedBytes wire = SharedBytes::copy_of(stp_nil());
  // For an uncompressed body the SharedBytes overload returns a view into the input block.
  EXPECT_TRUE(decode_container_payload(wire)->shares_block_with(wire));
}

// Both paths of decompress(): a frame without a recorded size and one above
// the one-shot limit decode like any other.
TEST(DecodeContainerPayload, FramesWithoutRecordedSizeAndLarge) {
  const Item unsized = itp_without_recorded_size(text_data(3000));
  auto inner = decode_container_payload(ByteView(unsized.wire));
  ASSERT_TRUE(inner.has_value()) << inner.error().display();
  EXPECT_TRUE(std::ranges::equal(inner->view(), unsized.inner));
  // The last item of the large corpus is the one that exercises the path above the one-shot limit.
  const Item& large = large_corpus().back();
  inner = decode_container_payload(ByteView(large.wire));
  ASSERT_TRUE(inner.has_value()) << inner.error().display();
  EXPECT_TRUE(std::ranges::equal(inner->view(), large.inner));
}

TEST(PayloadError, Texts) {
  struct Case {
    PayloadError error;
    const char* text;
  };
  // Each kind of error must display exactly this text, since the other tests match on these
  // strings.
  const Case cases[] = {
      {WireError::truncated(), "truncated wire buffer"},
      {WireError::too_large(), "value too large for wire encoding"},
      {WireError::invalid("zstd stream decompression failed"), "zstd stream decompression failed"},
      {PayloadError::stream_ended(), "payload stream ended before completion"},
      {PayloadError::exceeds_declared(), "payload exceeds declared length"},
      {PayloadError::already_consumed(), "payload source already consumed"},
      {PayloadError::tee_attached(), "payload tee observer already attached"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ContainerInfo, KindWords) {
  // Codes 1 to 5 name the known kinds. Code 0, code 6 and 0xffff all print "unknown".
  const char* words[] = {"unknown", "itp", "stp", "vfsd", "fat", "dmp", "unknown"};
  for (std::uint16_t code = 0; code < 7; ++code) {
    ContainerInfo info;
    info.type_code = code;
    EXPECT_EQ(info.kind(), words[code]);
  }
  ContainerInfo other;
  other.type_code = 0xffff;
  EXPECT_EQ(other.kind(), "unknown");
}

TEST(TestProducer, KeepsTheContract) {
  TestProducer producer;
  // fail with an argument is refused while the source is still open. After finish, push, finish
  // and fail are all refused.
  EXPECT_THROW(producer.fail(1), InternalError);
  producer.push(SharedBytes::copy_of(stp_nil()));
  producer.finish();
  EXPECT_THROW(producer.push(hex_chunk("00")), InternalError);
  EXPECT_THROW(producer.finish(), InternalError);
  EXPECT_THROW(producer.fail(), InternalError);
  // Refused calls leave the source as it was: finished, whole, not poisoned.
  EXPECT_EQ(show(producer.payload().header().poll()), "stp v0 @4 flags 0");
  PayloadStream stream(producer.payload(), 16, StreamMode::Raw);
  EXPECT_EQ(poll(stream), "chunk 00020000c0");
  EXPECT_EQ(poll(stream), "end");
}

}  // namespace
}  // namespace qx
