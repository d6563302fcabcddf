#pragma once
// Containers of every kind for the payload tests, the schedules that cut
// them into chunks, and a driver that drains a stream into one buffer while
// checking the shape of what it hands out.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qx/container/container.hpp"
#include "qx/container/header.hpp"
#include "qx/payload/payload_stream.hpp"
#include "qx/payload/test_producer.hpp"

namespace qx::payload_test {

struct Item {
  std::string name;
  Bytes wire;   // the whole container
  Bytes inner;  // its body, uncompressed
};

inline Bytes to_bytes(const ByteBuffer& buffer) { return buffer.to_bytes(); }

// Text that compresses well but not to nothing: lines drawn from a small
// set at random.
inline Bytes text_data(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::string> lines;
  for (int i = 0; i < 512; ++i) lines.push_back("line " + std::to_string(i * 7919 % 100000) + ": the quick brown fox\n");
  Bytes out(n);
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < n;) {
    const std::string& line = lines[rng() % lines.size()];
    const std::size_t take = std::min(line.size(), n - at);
    std::memcpy(out.data() + at, line.data(), take);
    at += take;
  }
  return out;
}

inline Bytes noise(std::size_t n, std::uint32_t seed = 2) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The container written by `c`, and its body as written without compression.
template <class C>
Item item_of(std::string name, C c) {
  auto wire = c.serialize();
  EXPECT_TRUE(wire.has_value()) << name;
  c.compression = CompressionInfo();
  auto plain = c.serialize();
  EXPECT_TRUE(plain.has_value()) << name;
  auto header = read_container_header(plain->view());
  EXPECT_TRUE(header.has_value()) << name;
  Bytes inner(plain->view().begin() + static_cast<std::ptrdiff_t>(header->payload_offset()), plain->view().end());
  return {std::move(name), to_bytes(*wire), std::move(inner)};
}

inline Itp itp(std::uint16_t code, Bytes data, std::optional<CompressionInfo> info) {
  Itp c;
  c.interpreter = InType::known(code);
  c.version = 7;
  c.compression = info;
  c.data = SharedBytes::copy_of(data);
  return c;
}

// One zstd frame of `data` at level 1, recording its content size or not
// (as streaming compressors make them).
inline Bytes zstd_frame(ByteView data, bool record_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, record_size ? 1 : 0);
  Bytes frame(ZSTD_compressBound(data.size()));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  if (record_size) ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
  while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()),
            record_size ? data.size() : ZSTD_CONTENTSIZE_UNKNOWN);
  return frame;
}

// The window descriptor of a zstd frame header: a window of 2^log bytes and
// `eighths` eighths of that more.
constexpr std::uint8_t window_descriptor(int log, int eighths = 0) {
  return static_cast<std::uint8_t>((log - 10) << 3 | eighths);
}

// A frame header with the window descriptor `window` (not single segment,
// no checksum, no dictionary) and an 8-byte content size when one is given.
inline Bytes zstd_frame_header(std::uint8_t window, std::optional<std::uint64_t> content_size) {
  Bytes out = {0x28, 0xb5, 0x2f, 0xfd, static_cast<std::uint8_t>(content_size ? 0xc0 : 0x00), window};
  for (int i = 0; content_size && i < 8; ++i) out.push_back(static_cast<std::uint8_t>(*content_size >> (8 * i)));
  return out;
}

// One zstd frame of `data` whose header declares the window `window`,
// recording its content size or not. zstd fits its window to the data, so
// the frame is made with at most the declared window and its header then
// declares the full one, which every block of it respects.
inline Bytes zstd_frame_with_window(ByteView data, std::uint8_t window, bool record_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, (window >> 3) + 10);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  EXPECT_EQ(frame[4], 0x00);  // a window descriptor follows, nothing else
  Bytes out = zstd_frame_header(window, record_size ? std::optional<std::uint64_t>(data.size()) : std::nullopt);
  out.insert(out.end(), frame.begin() + 6, frame.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// A hand-made frame of `n` bytes 'r' in RLE blocks as long as the window
// `window` allows, recording its content size or not.
inline Bytes rle_frame_with_window(std::uint64_t n, std::uint8_t window, bool record_size) {
  Bytes out = zstd_frame_header(window, record_size ? std::optional<std::uint64_t>(n) : std::nullopt);
  const std::uint64_t block_max = std::min<std::uint64_t>(std::uint64_t{1} << ((window >> 3) + 10), 1 << 17);
  do {
    const std::uint64_t size = std::min(n, block_max);
    n -= size;
    const std::uint64_t h = size << 3 | 1u << 1 | (n == 0 ? 1u : 0u);  // RLE, last or not
    out.insert(out.end(), {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                           static_cast<std::uint8_t>(h >> 16), 'r'});
  } while (n != 0);
  return out;
}

// An ITP container of the custom kind "blob" whose body is `frames`.
inline Bytes itp_wire(ByteView frames) {
  ByteBuffer wire;
  EXPECT_TRUE(write_itp_header(ItpHeader{InTypeView::custom("blob"), 1, CompressionInfo(1, 0, 0, 0), 0}, wire));
  wire.append(frames);
  return to_bytes(wire);
}

// An ITP container whose zstd frame does not record its content size (made
// by a streaming compressor), as a peer might send it.
inline Item itp_without_recorded_size(const Bytes& data) {
  return {"itp zstd frame without recorded size", itp_wire(zstd_frame(data, false)), data};
}

inline std::vector<Item> small_corpus() {
  std::vector<Item> out;
  Stp nil;
  out.push_back(item_of("stp nil", nil));
  Stp map;
  map.version = 3;
  map.compression = CompressionInfo(1, 0, 0, 3);
  Value::Map entries;
  for (int i = 0; i < 200; ++i) entries.emplace_back(Value::str("key" + std::to_string(i)), Value::integer(i * 1000));
  map.value = Value::map(std::move(entries));
  out.push_back(item_of("stp map compressed", map));
  map.compression.reset();
  out.push_back(item_of("stp map stored", map));

  out.push_back(item_of("itp txt default compression", itp(9, text_data(5000), std::nullopt)));
  out.push_back(item_of("itp noise stored", itp(9, noise(3000), CompressionInfo())));
  out.push_back(item_of("itp noise compressed", itp(9, noise(3000), CompressionInfo(1, 0, 0, 1))));
  Itp custom = itp(9, text_data(300), CompressionInfo(1, 0, 0, 0));
  custom.interpreter = InType::custom(std::string(200, 'n'));
  out.push_back(item_of("itp custom name", custom));
  // Output that ends exactly at a 32 KiB decoding step.
  out.push_back(item_of("itp 64 KiB compressed", itp(9, text_data(65536), CompressionInfo(1, 0, 0, 0))));
  out.push_back(item_of("itp empty data compressed", itp(9, {}, CompressionInfo(1, 0, 0, 0))));

  Vfsd vfsd;
  vfsd.path = "/srv/data";
  for (std::uint32_t i = 0; i < 3; ++i) {
    VfsdFrame frame;
    frame.type = static_cast<std::uint16_t>(i + 1);
    frame.name = "file" + std::to_string(i);
    frame.abs_id.fill(static_cast<std::uint8_t>(i));
    frame.updated_ns = 1700000000000000000ull + i;
    if (i != 1) frame.payload = SharedBytes::copy_of(text_data(700, i));
    vfsd.frames.push_back(frame);
  }
  vfsd.count = 3;
  out.push_back(item_of("vfsd stored", vfsd));
  vfsd.compression = CompressionInfo(1, 0, 0, 2);
  out.push_back(item_of("vfsd compressed", vfsd));

  FatManifest fat;
  fat.size = 1 << 20;
  fat.part_size = 4096;
  fat.parts_count = 4;
  fat.checksum = FatChecksum{};
  fat.parts_abs_ids = SharedBytes::copy_of(noise(128, 5));
  out.push_back(item_of("fat stored", fat));
  fat.compression = CompressionInfo(1, 0, 0, 0);
  out.push_back(item_of("fat compressed", fat));

  Dmp dmp;
  dmp.schema_kind = 4;
  dmp.schema_name = "schema.v1";
  dmp.value = Value::array({Value::str("a"), Value::bin(text_data(2000)), Value::nil()});
  out.push_back(item_of("dmp stored", dmp));
  dmp.compression = CompressionInfo(1, 0, 0, 2);
  out.push_back(item_of("dmp compressed", dmp));

  out.push_back(itp_without_recorded_size(text_data(100000, 9)));
  return out;
}

// Bodies around the one-shot limit of decompress(): 8 MiB - 1, 8 MiB, 8 MiB + 1,
// and (before the last) the 8 MiB + 1 body followed by a second zstd frame.
inline const std::vector<Item>& large_corpus() {
  static const std::vector<Item> corpus = [] {
    std::vector<Item> out;
    for (std::size_t n : {kZstdOneShotLimit - 1, kZstdOneShotLimit, kZstdOneShotLimit + 1}) {
      out.push_back(item_of("itp " + std::to_string(n), itp(9, text_data(n, static_cast<std::uint32_t>(n)),
                                                            CompressionInfo(1, 0, 0, 0))));
    }
    Item two_frames = out.back();
    two_frames.name += " and a second frame";
    const Bytes tail = text_data(1000, 3);
    Bytes frame(ZSTD_compressBound(tail.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), tail.data(), tail.size(), 1));
    two_frames.wire.insert(two_frames.wire.end(), frame.begin(), frame.end());
    two_frames.inner.insert(two_frames.inner.end(), tail.begin(), tail.end());
    out.insert(out.end() - 1, std::move(two_frames));
    return out;
  }();
  return corpus;
}

/// Chunk lengths: all equal, the whole container at once, or random (empty
/// chunks included) around a mean.
struct Schedule {
  std::string name;
  std::size_t size = 0;  // 0: whole
  std::uint32_t seed = 0;  // non-zero: random lengths in [0, 2 * size]

  std::vector<ByteView> cut(ByteView wire) const {
    std::vector<ByteView> out;
    std::mt19937 rng(seed);
    std::size_t at = 0;
    while (at < wire.size()) {
      std::size_t n = size == 0 ? wire.size() : size;
      if (seed != 0) n = rng() % 8 == 0 ? 0 : rng() % (2 * size + 1);
      n = std::min(n, wire.size() - at);
      out.push_back(wire.subspan(at, n));
      at += n;
    }
    if (seed != 0) out.push_back({});  // an empty chunk at the end as well
    return out;
  }
};

inline std::vector<Schedule> small_schedules() {
  return {{"1", 1}, {"2", 2}, {"3", 3}, {"7", 7}, {"4k", 4096}, {"64k", 65536}, {"whole", 0},
          {"random 5", 5, 11}, {"random 300", 300, 12}, {"random 20k", 20000, 13}};
}

inline std::vector<Schedule> large_schedules() {
  return {{"4k", 4096}, {"64k", 65536}, {"whole", 0}, {"random 40k", 40000, 14}};
}

/// Appends every chunk to one buffer, and checks that each chunk but the
/// last one has exactly chunk_size bytes. Room taken by a poll that gives no
/// chunk is dropped.
class Drain final : public ChunkSink {
 public:
  explicit Drain(std::uint64_t chunk_size) : chunk_size_(chunk_size) {}

  std::uint8_t* allocate(std::size_t n) override {
    EXPECT_EQ(room_, 0u) << "room taken twice in one poll";
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, chunk_size_);
    room_ = n;
    return bytes.extend(n);
  }

  void shrink(std::size_t n) override {
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, room_);
    bytes.truncate(bytes.size() - (room_ - n));
    room_ = n;
  }

  /// Polls until Pending, End or Error. Returns false on Pending.
  bool poll_ready(PayloadStream& stream) {
    for (;;) {
      const std::size_t before = bytes.size();
      room_ = 0;
      SinkPoll poll = stream.poll_next(*this);
      if (const auto* written = std::get_if<ChunkWritten>(&poll)) {
        EXPECT_EQ(written->size, room_);
        EXPECT_FALSE(short_seen_) << "a chunk after a short one";
        short_seen_ = written->size != chunk_size_;
        ++chunks_;
        continue;
      }
      bytes.truncate(before);
      if (std::holds_alternative<StreamPending>(poll)) return false;
      if (auto* e = std::get_if<PayloadError>(&poll)) error = *e;
      ended = true;
      // After the end or an error the stream only ever says End.
      EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream.poll_next(*this)));
      EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream.poll_next(*this)));
      return true;
    }
  }

  ByteBuffer bytes;
  std::optional<PayloadError> error;
  bool ended = false;

 private:
  std::uint64_t chunk_size_;
  std::size_t room_ = 0;  // this poll's room
  bool short_seen_ = false;
  std::size_t chunks_ = 0;
};

/// Feeds `wire` to a source by `schedule`, polling after every push, then
/// finishes the source and drains the rest. Pending after the source has
/// finished is a failure.
inline Drain stream_through_source(ByteView wire, const Schedule& schedule, std::uint64_t chunk_size,
                                   StreamMode mode, const PayloadLimits& limits = {}) {
  TestProducer producer;
  PayloadStream stream(producer.payload(), chunk_size, mode, limits);
  Drain drain(std::clamp<std::uint64_t>(chunk_size, 1, kMaxChunkSize));
  for (ByteView piece : schedule.cut(wire)) {
    producer.push(SharedBytes::copy_of(piece));
    if (drain.poll_ready(stream)) return drain;
  }
  producer.finish();
  EXPECT_TRUE(drain.poll_ready(stream)) << "Pending after the source finished";
  return drain;
}

/// The same over an Eager payload holding `wire` as raw bytes.
inline Drain stream_eager(ByteView wire, std::uint64_t chunk_size, StreamMode mode, const PayloadLimits& limits = {}) {
  Payload payload(TempDataObject::raw(SharedBytes::copy_of(wire)));
  PayloadStream stream(payload, chunk_size, mode, limits);
  Drain drain(std::clamp<std::uint64_t>(chunk_size, 1, kMaxChunkSize));
  EXPECT_TRUE(drain.poll_ready(stream)) << "Pending over an Eager payload";
  return drain;
}

inline std::string show(const std::optional<PayloadError>& error) { return error ? error->display() : "ok"; }

}  // namespace qx::payload_test
