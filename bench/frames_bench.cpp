// Frame headers: reading and writing the header of a typical request (coded
// method, URL with a query, a cookie blob, a declared body) and of responses
// from the one-byte status to a text command with cookies and a body. Both
// readers only walk the header; writers append to a buffer kept warm. Then
// whole requests and responses: small ones, and a 1 MiB body that is
// forwarded undecoded (against a plain memcpy of the frame).
#include <benchmark/benchmark.h>

#include <string>

#include <cstring>
#include <random>

#include "qx/container/container.hpp"
#include "qx/cookies/cookies.hpp"
#include "qx/frames/command.hpp"
#include "qx/frames/request.hpp"
#include "qx/frames/request_header.hpp"
#include "qx/frames/response.hpp"
#include "qx/frames/response_header.hpp"
#include "throughput.hpp"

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
  qx::bench::set_bytes_per_iteration(state, wire.size());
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
  qx::bench::set_bytes_per_iteration(state, out.size());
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
  qx::bench::set_bytes_per_iteration(state, wire.size());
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
  qx::bench::set_bytes_per_iteration(state, out.size());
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

// ---- whole requests and responses -----------------------------------------------------

Value small_body() {
  Value::Map body;
  body.emplace_back(Value::str("id"), Value::integer(1234567));
  body.emplace_back(Value::str("qty"), Value::integer(2));
  body.emplace_back(Value::str("note"), Value::str("leave at the door"));
  return Value::map(std::move(body));
}

// A typical small request: coded method, URL with a query, two cookies, a
// small STP body (decoded, as a client builds it).
RsQxRequest small_request() {
  RsQxRequest r;
  r.url = *Url::parse("qx://shop.example.qx/api/v2/orders?limit=20&offset=40");
  r.method = SharedBytes::from_static("post");
  Value::Map cookies;
  cookies.emplace_back(Value::str("session"), Value::str("3f2a9c0d5e"));
  cookies.emplace_back(Value::str("lang"), Value::str("ru"));
  r.cookies = *encode_cookie_map(cookies);
  r.payload = Payload(TempDataObject::decoded(Stp{0, std::nullopt, small_body()}));
  return r;
}

ByteBuffer frame_of(const RsQxRequest& r) {
  ByteBuffer out;
  if (!r.serialize(out)) std::abort();
  return out;
}

void BM_RequestSerializeSmall(benchmark::State& state) {
  const RsQxRequest r = small_request();
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!r.serialize(out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  qx::bench::set_bytes_per_iteration(state, out.size());
}
BENCHMARK(BM_RequestSerializeSmall);

void BM_RequestDeserializeSmall(benchmark::State& state) {
  const ByteBuffer wire = frame_of(small_request());
  for (auto _ : state) {
    auto r = RsQxRequest::deserialize(wire.view());
    benchmark::DoNotOptimize(r);
  }
  qx::bench::set_bytes_per_iteration(state, wire.size());
}
BENCHMARK(BM_RequestDeserializeSmall);

// A 1 MiB zstd body of random bytes that is never decoded: reading copies it
// once, writing copies it once. BM_Memcpy1MiB is the yardstick.
ByteBuffer large_frame() {
  std::mt19937_64 rng(5);
  Bytes random(1 << 20);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  RsQxRequest r = small_request();
  r.payload = Payload(TempDataObject::decoded(Itp{InType::known(2), 0, CompressionInfo(1, 0, 0, 0), SharedBytes::copy_of(random)}));
  ByteBuffer out = frame_of(r);
  return out;
}

void BM_Memcpy1MiB(benchmark::State& state) {
  const ByteBuffer wire = large_frame();
  ByteBuffer out(wire.size());
  for (auto _ : state) {
    out.clear();
    std::memcpy(out.extend(wire.size()), wire.data(), wire.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  qx::bench::set_bytes_per_iteration(state, wire.size());
}
BENCHMARK(BM_Memcpy1MiB);

void BM_RequestDeserialize1MiB(benchmark::State& state) {
  const ByteBuffer wire = large_frame();
  for (auto _ : state) {
    auto r = RsQxRequest::deserialize(wire.view());
    benchmark::DoNotOptimize(r);
  }
  qx::bench::set_bytes_per_iteration(state, wire.size());
}
BENCHMARK(BM_RequestDeserialize1MiB);

void BM_RequestSerialize1MiB(benchmark::State& state) {
  const ByteBuffer wire = large_frame();
  const RsQxRequest r = *RsQxRequest::deserialize(wire.view());
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!r.serialize(out)) std::abort();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  qx::bench::set_bytes_per_iteration(state, wire.size());
}
BENCHMARK(BM_RequestSerialize1MiB);

// The header-first reader on the same frame costs as on a small one.
void BM_RequestDeserializeHeader1MiB(benchmark::State& state) {
  const ByteBuffer wire = large_frame();
  for (auto _ : state) {
    auto r = RsQxRequest::deserialize_header(wire.view());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RequestDeserializeHeader1MiB);

void BM_ResponseStatusDeserialize(benchmark::State& state) {
  const std::uint8_t wire[] = {0x15};
  for (auto _ : state) {
    auto r = RsQxResponse::deserialize(ByteView(wire, 1));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResponseStatusDeserialize);

void BM_ResponseStatusSerialize(benchmark::State& state) {
  RsQxResponse r;
  r.command = CommandValue::integer(200);
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!r.serialize(out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResponseStatusSerialize);

// The STP value written straight into the frame, against the container
// writer's buffer and a copy (compression given as zeros takes that route).
void BM_ResponseStpInline(benchmark::State& state) {
  RsQxResponse r;
  r.command = CommandValue::integer(200);
  r.payload = small_request().payload;
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!r.serialize(out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResponseStpInline);

void BM_ResponseStpGeneral(benchmark::State& state) {
  RsQxResponse r;
  r.command = CommandValue::integer(200);
  r.payload = Payload(TempDataObject::decoded(Stp{0, CompressionInfo(), small_body()}));
  ByteBuffer out;
  for (auto _ : state) {
    out.clear();
    if (!r.serialize(out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResponseStpGeneral);

}  // namespace
