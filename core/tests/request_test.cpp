/*
 * Drives RsQxRequest through its whole-frame, header-only, stream-header and lending writers and
 * its full and header-only readers, comparing hex or error display text. frame() builds wire
 * frames through the header encoder plus an appended body, so read tests need no hand-written
 * headers. Cases cover dropping effectively empty bodies, which error wins when several apply,
 * byte-for-byte forwarding of undecoded raw bodies, ownership of parsed fields, and client
 * identity carried in the cookies.
 */
#include "qx/frames/request.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/container/container.hpp"
#include "qx/frames/request_header.hpp"
#include "qx/payload/test_producer.hpp"

namespace qx {
namespace {

Value S(std::string s) { return Value::str(std::move(s)); }
Value M(Value::Map pairs) { return Value::map(std::move(pairs)); }

// Records a test failure naming the text when the URL does not parse.
Url url_of(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return *url;
}

Cookies cookies_of(const Value::Map& pairs) {
  auto cookies = encode_cookie_map(pairs);
  EXPECT_TRUE(cookies.has_value());
  return *cookies;
}

// A decoded STP body. Leaving compression unset and passing an all-zero CompressionInfo are
// different inputs, and the writer takes different routes for them.
Payload stp(Value value, std::optional<CompressionInfo> compression = std::nullopt) {
  return Payload(TempDataObject::decoded(Stp{0, compression, std::move(value)}));
}
Payload raw(const Bytes& bytes) { return Payload(TempDataObject::raw(SharedBytes::copy_of(bytes))); }

// The optional version overrides the request's own for this call only; the request keeps its
// version, as ByteExamples checks.
std::string written(const RsQxRequest& request, std::optional<std::uint8_t> version = {}) {
  ByteBuffer out;
  auto s = request.serialize(out, version);
  return s ? to_hex(out.view()) : s.error().display();
}

std::string header_of(const RsQxRequest& request) {
  auto h = request.serialize_header();
  return h ? to_hex(h->view()) : h.error().display();
}

// The eager body, and its raw bytes (a test failure otherwise).
const TempDataObject& body_of(const RsQxRequest& request) {
  // Throws rather than asserting, so helpers that return references can still fail the test
  // through an uncaught exception.
  const TempDataObject* body = request.payload.eager();
  if (body == nullptr) throw std::logic_error("streaming body");
  return *body;
}
const SharedBytes& raw_of(const RsQxRequest& request) {
  const SharedBytes* raw = body_of(request).raw_bytes();
  if (raw == nullptr) throw std::logic_error("body not raw");
  return *raw;
}

// Copies the encoded cookies into owned bytes, so a ByteView over them outlives the Cookies
// object.
Bytes blob_of(const Value::Map& pairs) {
  const Cookies cookies = cookies_of(pairs);
  return Bytes(cookies.bytes().begin(), cookies.bytes().end());
}

// The bytes of a whole frame: a header with the given fields, then `body`.
Bytes frame(std::string_view url, PayloadMode mode, const Bytes& body, std::optional<ByteView> cookies = {},
            std::string_view method = "get", std::string_view route = "api") {
  RequestHeader h;
  h.transport = kDefaultTransport;
  h.method = method;
  h.route = route;
  h.url = url;
  h.cookies = cookies;
  h.payload_mode = mode;
  // The body is appended whatever the mode, so None and Unknown frames can carry extra bytes for
  // the trailing-byte and unknown-length cases.
  h.payload_length = mode == PayloadMode::Declared ? body.size() : 0;
  ByteBuffer out;
  EXPECT_TRUE(encode_request_header(h, out).has_value());
  out.append(body);
  return out.to_bytes();
}

// "qx://h/" as the URL writer gives it back: 2a 00 07 then the text.
constexpr std::string_view kUrl = "qx://h/";
constexpr std::string_view kUrlHex = "07 71783a2f2f682f";

// Every payload here counts as empty, including raw STP containers whose value is nil or {}, so
// only the header is written with mode none. The raw bytes must therefore be inspected, not just
// measured.
TEST(Request, EffectivelyEmptyBodiesAreNotSent) {
  struct Case {
    const char* name;
    Payload payload;
  };
  const Case cases[] = {
      {"Empty", Payload()},
      {"STP nil", stp(Value::nil())},
      {"STP []", stp(Value::array({}))},
      {"STP {}", stp(Value::map({}))},
      {"STP nil, compression given as zeros", stp(Value::nil(), CompressionInfo())},
      {"raw STP nil", raw(from_hex("0002 00 00 c0"))},
      {"raw STP {} with a two-byte version", raw(from_hex("0002 4001 00 80"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RsQxRequest request;
    request.url = url_of(kUrl);
    request.payload = c.payload;
    EXPECT_EQ(written(request), "2a00" + to_hex(from_hex(kUrlHex)));
    // With no body, the header alone equals the whole frame.
    EXPECT_EQ(header_of(request), written(request));
  }
}

TEST(Request, ByteExamples) {
  RsQxRequest request;
  request.url = url_of(kUrl);
  request.method = SharedBytes::from_static("POST");
  request.payload = stp(Value::integer(1));
  // 26 02 (post coded), L 80, URL, declared 5, then the STP container.
  EXPECT_EQ(written(request), "260280" + to_hex(from_hex(kUrlHex)) + "0005" + "0002000001");
  EXPECT_EQ(written(request, 1), "660280" + to_hex(from_hex(kUrlHex)) + "0005" + "0002000001");
  EXPECT_EQ(written(request, 4), "version must be 0..3");
  // The version passed to serialize did not change the stored version.
  EXPECT_EQ(request.version, 0);

  request.route = SharedBytes::from_static("qx:net");
  request.transport = SharedBytes::from_static("qx:raw:dev");
  request.method = SharedBytes::from_static("get");
  request.payload = Payload();
  // With no payload, mode none is written and no length follows the URL.
  EXPECT_EQ(written(request), "192001" "00" + to_hex(from_hex(kUrlHex)));

  // A cookie blob travels with bit 6 and a one-byte length; an empty one not at all.
  request.cookies = Cookies(SharedBytes::copy_of(from_hex("80")));
  EXPECT_EQ(written(request), "192001" "40" + to_hex(from_hex(kUrlHex)) + "0180");
  request.cookies = Cookies();
  EXPECT_EQ(written(request), "192001" "00" + to_hex(from_hex(kUrlHex)));

  // A 256-byte transport is refused as in the header writer tests.
  request.transport = SharedBytes::copy_of(std::string(256, 't'));
  EXPECT_EQ(written(request), "transport");
}

TEST(Request, SerializeHeaderDeclaresTheBodyWithoutIt) {
  RsQxRequest request;
  request.url = url_of(kUrl);
  request.payload = raw(Bytes(1000, 7));
  // L 80, declared 1000 (03 e8).
  EXPECT_EQ(header_of(request), "2a80" + to_hex(from_hex(kUrlHex)) + "03e8");
  ByteBuffer whole;
  ASSERT_TRUE(request.serialize(whole).has_value());
  // The 1000 body bytes follow the header verbatim, so cutting them off leaves exactly
  // serialize_header's output.
  EXPECT_EQ(to_hex(whole.view().first(whole.size() - 1000)), header_of(request));
}

TEST(Request, StreamHeaderDeclaresTheStream) {
  RsQxRequest request;
  request.url = url_of(kUrl);
  // Declared writes the given length (10 as 000a); Unknown writes no length field.
  auto declared = request.serialize_stream_header(PayloadMode::Declared, 10);
  auto unknown = request.serialize_stream_header(PayloadMode::Unknown, 10);
  ASSERT_TRUE(declared && unknown);
  EXPECT_EQ(to_hex(declared->view()), "2a80" + to_hex(from_hex(kUrlHex)) + "000a");
  EXPECT_EQ(to_hex(unknown->view()), "2a81" + to_hex(from_hex(kUrlHex)));
}

TEST(Request, StreamingBodyIsRefusedFirst) {
  TestProducer producer;
  RsQxRequest request;
  request.url = url_of(kUrl);
  request.payload = producer.payload();
  // The whole-frame writers refuse a streaming payload before checking the version, even the
  // invalid version 9. Only serialize_stream_header, which takes mode and length from its
  // arguments, succeeds.
  const std::string refusal = "stream payload must be sent via serialize_header + streaming, not serialize()";
  EXPECT_EQ(written(request), refusal);
  EXPECT_EQ(written(request, 9), refusal);
  EXPECT_EQ(header_of(request), refusal);
  ByteBuffer out;
  EXPECT_EQ(request.serialize_lending(out).error().display(), refusal);
  EXPECT_TRUE(request.serialize_stream_header(PayloadMode::Unknown, 0).has_value());
}

TEST(Request, BodyErrorsComeBeforeHeaderErrors) {
  Value deep = Value::nil();
  // 600 levels of nesting make encoding the body fail. The invalid version 4 still loses to that
  // error, with or without compression and from serialize_header too.
  for (int i = 0; i < 600; ++i) deep = Value::array({std::move(deep)});
  RsQxRequest request;
  request.url = url_of(kUrl);
  request.payload = stp(deep);
  EXPECT_EQ(written(request, 4), "bad msgpack payload");
  request.payload = stp(deep, CompressionInfo(1, 0, 0, 0));
  EXPECT_EQ(written(request, 4), "bad msgpack payload");
  EXPECT_EQ(header_of(request), "bad msgpack payload");
}

TEST(Request, InlineStpMatchesTheContainerWriter) {
  const Value value = M({{S("items"), Value::array({Value::integer(1), S("two"), Value::float64(3.5)})}});
  RsQxRequest fast;
  fast.url = url_of(kUrl);
  fast.payload = stp(value);
  RsQxRequest general = fast;
  // Both bodies must give identical frames ending in the standalone container bytes, whichever
  // writing route each one takes.
  general.payload = stp(value, CompressionInfo());  // given as zeros: the container writer's route
  const Bytes container = Stp{0, std::nullopt, value}.serialize()->to_bytes();
  EXPECT_EQ(written(fast), written(general));
  EXPECT_TRUE(written(fast).ends_with(to_hex(container)));
}

// Error order as the cases show it: header errors, then body length against the frame end, then
// URL UTF-8, URL parsing, and last the cookie blob.
TEST(Request, ReadErrorsInOrder) {
  const Bytes good_blob = blob_of({{S("a"), S("b")}});
  const Bytes bad_url = from_hex("2a 00 03 616263");  // "abc" has no "://"
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "truncated wire buffer"},
      {"version 1", from_hex("6a 00 01 2f"), "Unsupported version"},
      {"none with a byte after", frame(kUrl, PayloadMode::None, from_hex("00")), "Trailing bytes"},
      {"declared 10 with 9", [] {
         Bytes f = frame(kUrl, PayloadMode::Declared, Bytes(10, 1));
         f.pop_back();
         return f;
       }(), "truncated wire buffer"},
      {"declared 10 with 11", [] {
         Bytes f = frame(kUrl, PayloadMode::Declared, Bytes(10, 1));
         f.push_back(0);
         return f;
       }(), "Trailing bytes"},
      {"url not utf-8", from_hex("2a 00 02 c3 28"), "invalid utf-8 in url"},
      {"url the parser refuses", bad_url, "invalid url"},
      {"empty cookie blob marked present", frame(kUrl, PayloadMode::None, {}, ByteView()), "cookies must be a map"},
      {"cookie blob that is no map", frame(kUrl, PayloadMode::None, {}, ByteView(from_hex("01"))),
       "cookies must be a map"},
      {"trailing bytes before a bad url", [&] {
         Bytes f = bad_url;
         f.push_back(0);
         return f;
       }(), "Trailing bytes"},
      {"bad url before bad cookies", frame("abc", PayloadMode::None, {}, ByteView()), "invalid url"},
      {"inline route not utf-8 before trailing bytes", from_hex("28 01 ff 00 01 2f 00"), "invalid utf-8"},
      {"good", frame(kUrl, PayloadMode::None, {}, ByteView(good_blob)), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RsQxRequest::deserialize(c.wire);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.error);
  }
}

// Empty bodies are not all alike: a declared 0 body reads as Raw with zero bytes and is written
// back as declared 0, not dropped.
TEST(Request, PayloadModesRead) {
  // Declared 0: a Raw body of length 0, written back as declared 0.
  const Bytes declared0 = frame(kUrl, PayloadMode::Declared, {});
  auto r = RsQxRequest::deserialize(declared0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(body_of(*r).state(), TempDataObject::State::Raw);
  EXPECT_EQ(raw_of(*r).size(), 0u);
  EXPECT_EQ(written(*r), to_hex(declared0));

  // Unknown: every byte after the header; written back as Declared.
  for (const Bytes& body : {Bytes{}, from_hex("0102030405")}) {
    auto u = RsQxRequest::deserialize(frame(kUrl, PayloadMode::Unknown, body));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(body_of(*u).state(), TempDataObject::State::Raw);
    EXPECT_EQ(written(*u), to_hex(frame(kUrl, PayloadMode::Declared, body)));
  }

  // None: the Empty body.
  auto n = RsQxRequest::deserialize(frame(kUrl, PayloadMode::None, {}));
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(body_of(*n).is_empty());
  EXPECT_EQ(n->version, 0);
  EXPECT_FALSE(n->peer.has_value());

  // A raw STP of nil is dropped on the way back.
  const Bytes nil_body = from_hex("0002 00 00 c0");
  auto d = RsQxRequest::deserialize(frame(kUrl, PayloadMode::Declared, nil_body));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(written(*d), to_hex(frame(kUrl, PayloadMode::None, {})));
}

TEST(Request, ParsedFieldsAreOwned) {
  Bytes wire = frame("qx://shop.example/a?q=1", PayloadMode::Declared, from_hex("0001 00 00 61"),
                     ByteView(blob_of({{S("sid"), S("x")}})), "Options",
                     "static");
  auto r = RsQxRequest::deserialize(wire);
  ASSERT_TRUE(r.has_value());
  // Overwriting the input after parsing proves every field, including the raw body, holds its own
  // copy.
  std::ranges::fill(wire, 0xee);  // the request must not point into its input
  EXPECT_EQ(r->method.text(), "options");
  EXPECT_EQ(r->route.text(), "static");
  EXPECT_EQ(r->transport.text(), kDefaultTransport);
  EXPECT_EQ(r->url.build(UrlPart::kAll), "qx://shop.example/a?q=1");
  ASSERT_TRUE(r->cookies.field("sid").has_value());
  EXPECT_EQ(*r->cookies.field("sid").value(), S("x"));
  EXPECT_EQ(to_hex(raw_of(*r).view()), "00010000" "61");
}

// deserialize_header reads only the header: it reports length and mode, leaves the body empty,
// accepts bytes past the frame, and still rejects a bad URL. Each prefix shorter than the header
// fails as truncated.
TEST(Request, HeaderFirst) {
  const Bytes cookies = blob_of({{S("k"), S("v")}});
  const Bytes wire = frame("qx://h/p?x=1", PayloadMode::Declared, Bytes(300, 9), ByteView(cookies), "delete",
                           "static");
  auto whole = RsQxRequest::deserialize_header(wire);
  ASSERT_TRUE(whole.has_value());
  const std::size_t header_length = wire.size() - 300;
  EXPECT_EQ(whole->header_length, header_length);
  EXPECT_EQ(whole->payload_mode, PayloadMode::Declared);
  EXPECT_EQ(whole->payload_length, 300u);
  EXPECT_TRUE(body_of(whole->object).is_empty());
  EXPECT_EQ(whole->object.method.text(), "delete");

  Bytes longer = wire;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_TRUE(RsQxRequest::deserialize_header(longer).has_value());

  for (std::size_t n = 0; n < header_length; ++n) {
    SCOPED_TRACE(n);
    auto prefix = RsQxRequest::deserialize_header(ByteView(wire).first(n));
    ASSERT_FALSE(prefix.has_value());
    EXPECT_EQ(prefix.error(), WireError::truncated());
  }

  auto unknown = RsQxRequest::deserialize_header(frame(kUrl, PayloadMode::Unknown, {}));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->payload_mode, PayloadMode::Unknown);
  EXPECT_EQ(RsQxRequest::deserialize_header(from_hex("2a 00 03 616263")).error().display(), "invalid url");
}

// A frame in the writer's own forms, whose body is never read, goes back out
// byte for byte: compressed, not a container at all, large.
TEST(Request, ForwardingIsByteForByte) {
  std::mt19937 rng(7);
  Bytes random(1 << 16);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes zstd_body = Stp{0, CompressionInfo(1, 0, 0, 1), Value::bin(random)}.serialize()->to_bytes();
  const Bytes cookies = blob_of({{S("client"), M({{S("domain"), S("a.core")}})}});
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"zstd-compressed STP", zstd_body},
      {"no valid container", from_hex("ffff 0102 03")},
      {"uncompressed ITP", Itp{InType::known(2), 0, CompressionInfo(), SharedBytes::copy_of(random)}.serialize()->to_bytes()},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = frame("qx://api.example/v1/items?limit=20&x", PayloadMode::Declared, c.body,
                             ByteView(cookies), "patch", "static");
    auto r = RsQxRequest::deserialize(wire);
    ASSERT_TRUE(r.has_value());
    ByteBuffer out;
    ASSERT_TRUE(r->serialize(out).has_value());
    EXPECT_TRUE(std::ranges::equal(out.view(), wire));
    EXPECT_EQ(body_of(*r).state(), TempDataObject::State::Raw);  // never decoded

    // Read from a shared frame, the payload is a slice of it.
    const SharedBytes shared = SharedBytes::copy_of(wire);
    auto sliced = RsQxRequest::deserialize(shared);
    ASSERT_TRUE(sliced.has_value());
    // Skipped for an empty body, which has no byte to locate.
    if (!c.body.empty()) {
      EXPECT_EQ(raw_of(*sliced).data(), shared.data() + (wire.size() - c.body.size()));
    }
    ByteBuffer again;
    ASSERT_TRUE(sliced->serialize(again).has_value());
    EXPECT_TRUE(std::ranges::equal(again.view(), wire));

    ByteBuffer head;
    auto lent = r->serialize_lending(head);
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(lent->data(), raw_of(*r).data());  // lent, not copied
    Bytes joined = head.to_bytes();
    joined.insert(joined.end(), lent->begin(), lent->end());
    EXPECT_EQ(joined, wire);
  }
}

// Before a client domain is set, assembly_server fails and the type reads "net"; with domain and
// address it reads "client". A peer then overrides the domain and type and hides the IP. After a
// round trip the domain set earlier comes back from the cookies, and the peer does not travel.
TEST(Request, IdentityForwardsToTheCookies) {
  RsQxRequest request;
  request.url = url_of(kUrl);
  EXPECT_EQ(request.assembly_server().error().display(), "client domain not set before assembly_server");
  EXPECT_EQ(request.client_type_name(), "net");
  ASSERT_TRUE(request.set_client_domain("x~vzis").has_value());
  ASSERT_TRUE(request.set_client_remote_addr(ClientAddr{"127.0.0.1", 443}).has_value());
  ASSERT_TRUE(request.assembly_server().has_value());
  EXPECT_EQ(request.client_type_name(), "client");
  EXPECT_EQ(request.client_ip(), "127.0.0.1");
  EXPECT_EQ(request.client_remote_addr(), (RemoteAddr{"127.0.0.1", IdentityInt(std::int64_t{443})}));
  EXPECT_EQ(request.object_type_name(), "zop");

  request.peer = PeerIdentity{"peer.example", 5, std::nullopt};
  EXPECT_EQ(request.client_domain(), "peer.example");
  EXPECT_EQ(request.client_type_name(), "local");
  EXPECT_EQ(request.client_ip(), std::nullopt);

  // The identity travels in the cookies.
  ByteBuffer out;
  ASSERT_TRUE(request.serialize(out).has_value());
  auto back = RsQxRequest::deserialize(out.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->client_domain(), "x~vzis");
  EXPECT_FALSE(back->peer.has_value());
}

}  // namespace
}  // namespace qx
