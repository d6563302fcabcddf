// Frame headers: reading and writing the header of a typical request (coded
// method, URL with a query, a cookie blob, a declared body) and of responses
// from the one-byte status to a text command with cookies and a body. Both
// readers only walk the header; writers append to a buffer kept warm.
#include <benchmark/benchmark.h>

#include <string>

#include "qx/frames/command.hpp"
#include "qx/frames/request_header.hpp"
#include "qx/frames/response_header.hpp"

namespace {

using namespace qx;

const std::string kUrl = "qx://shop.example.qx/api/v2/orders/1234567?fields=id,total,items&limit=20&offset=40";
const Bytes kCookies(48, 0x5a);

RequestHeader typical_request() {
  RequestHeader h;
  h.transport = "qx:quik:real";
  h.method = "POST";
  h.route = "api";
  h.url = kUrl;
  h.cookies = ByteView(kCookies);
  h.payload_mode = PayloadMode::Declared;
  h.payload_length = 96;
  return h;
}

ResponseHeader text_response() {
  ResponseHeader h;
  h.command = CommandRef::text("qx:app:404");
  h.cookies = ByteView(kCookies);
  h.payload_mode = PayloadMode::Declared;
  h.payload_length = 96;
  return h;
}

ByteBuffer encoded(const RequestHeader& h) {
  ByteBuffer out;
  if (!encode_request_header(h, out)) std::abort();
  return out;
}

ByteBuffer encoded(const ResponseHeader& h) {
  ByteBuffer out;
  if (!encode_response_header(h, out)) std::abort();
  return out;
}

void BM_RequestHeaderParse(benchmark::State& state) {
  const ByteBuffer wire = encoded(typical_request());
  for (auto _ : state) {
    auto h = parse_request_header(wire.view());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RequestHeaderParse);

void BM_RequestHeaderEncode(benchmark::State& state) {
  const RequestHeader h = typical_request();
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!encode_request_header(h, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RequestHeaderEncode);

// The one-byte status frame, read as a whole frame.
void BM_ResponseStatusParse(benchmark::State& state) {
  const std::uint8_t wire[] = {0x15};
  for (auto _ : state) {
    auto h = parse_response_frame_header(ByteView(wire, 1));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ResponseStatusParse);

void BM_ResponseStatusEncode(benchmark::State& state) {
  ResponseHeader h;
  h.command = CommandRef::integer(200);
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!encode_response_header(h, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResponseStatusEncode);

void BM_ResponseHeaderParse(benchmark::State& state) {
  const ByteBuffer wire = encoded(text_response());
  for (auto _ : state) {
    auto h = parse_response_header(wire.view());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ResponseHeaderParse);

void BM_ResponseHeaderEncode(benchmark::State& state) {
  const ResponseHeader h = text_response();
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!encode_response_header(h, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ResponseHeaderEncode);

// A group path walks the whole registry; an exact path stops at its row.
void BM_CommandIsGroup(benchmark::State& state) {
  const CommandRef command = CommandRef::text("qx:qx:lyr:kadro:rii");
  const std::string_view path[] = {"qx", "layer"};
  for (auto _ : state) benchmark::DoNotOptimize(CommandObject::is_(command, path));
}
BENCHMARK(BM_CommandIsGroup);

void BM_CommandIsExact(benchmark::State& state) {
  const CommandRef command = CommandRef::text("qx:app:404");
  const std::string_view path[] = {"app", "NotFound"};
  for (auto _ : state) benchmark::DoNotOptimize(CommandObject::is_(command, path));
}
BENCHMARK(BM_CommandIsExact);

}  // namespace
