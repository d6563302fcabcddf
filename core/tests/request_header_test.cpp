/*
 * Pins the request header codec to literal hex: the writer's byte forms, the reader's forms and
 * errors, the order in which errors are found, the widths of length fields, and random round
 * trips. Small helpers turn a parsed header into one line of text, or a failure into its display
 * text, so every case is a single string comparison. The shared write_cases table feeds the writer
 * test, the read-back test and the prefix test. The reader is only asked about version 0 headers,
 * because it answers "Unsupported version" for the others.
 */
#include "qx/frames/request_header.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hex.hpp"
#include "qx/frames/frame_codes.hpp"
#include "qx/frames/frame_varint.hpp"

namespace qx {
namespace {

// Puts every compared field on one line, so a mismatch shows all of them at once. The payload
// length appears only for Declared. Absent cookies print as "-", while a present but empty blob
// prints as nothing after "cookies=", so the two cases stay distinct.
std::string dump(const RequestHeader& h) {
  std::string out = h.payload_mode == PayloadMode::None      ? "none"
                    : h.payload_mode == PayloadMode::Unknown ? "unknown"
                                                             : "declared " + std::to_string(h.payload_length);
  out += " t=" + std::string(h.transport) + " m=" + std::string(h.method) + " r=" + std::string(h.route);
  out += " url=" + std::string(h.url);
  out += " cookies=" + (h.cookies ? to_hex(*h.cookies) : std::string("-"));
  out += " len=" + std::to_string(h.header_length);
  return out;
}

// Gives either the dump or the error's display text, so success and failure cases share one table
// of expected strings.
std::string parsed(std::string_view hex) {
  const Bytes wire = from_hex(hex);
  auto header = parse_request_header(wire);
  return header ? dump(*header) : header.error().display();
}

// A header with the default transport, method and route and the URL "/"; the "defaults" case shows
// it writes the four bytes 2a 00 01 2f.
RequestHeader base() {
  RequestHeader h;
  h.transport = kDefaultTransport;
  h.method = kDefaultMethod;
  h.route = kDefaultRoute;
  h.url = "/";
  return h;
}

// Gives hex on success and the error text on failure, so writer cases compare one string.
std::string encoded(const RequestHeader& h) {
  ByteBuffer out;
  auto status = encode_request_header(h, out);
  return status ? to_hex(out.view()) : status.error().display();
}

// Kept at namespace scope because headers hold cookies as a ByteView; a blob local to write_cases
// would dangle once the cases are returned.
const Bytes kBlob = from_hex("a1a2a3");

struct WriteCase {
  const char* name;
  RequestHeader header;
  const char* hex;
};

// Each case starts from base() and applies one edit, so every hex string differs from "2a 00 01
// 2f" only where that edit shows.
std::vector<WriteCase> write_cases() {
  std::vector<WriteCase> cases;
  auto add = [&](const char* name, auto edit, const char* hex) {
    RequestHeader h = base();
    edit(h);
    cases.push_back({name, h, hex});
  };
  add("defaults", [](RequestHeader&) {}, "2a 00 01 2f");
  add("POST coded", [](RequestHeader& h) { h.method = "POST"; }, "26 02 00 01 2f");
  add("QX:SYS coded", [](RequestHeader& h) { h.method = "QX:SYS"; }, "26 08 00 01 2f");
  // The mixed-case spelling writes the same bytes as the default method, so the writer matches
  // methods without regard to ASCII case.
  add("GeT default", [](RequestHeader& h) { h.method = "GeT"; }, "2a 00 01 2f");
  add("Options inline, lower-cased", [](RequestHeader& h) { h.method = "Options"; }, "22 07 6f7074696f6e73 00 01 2f");
  // Only ASCII letters are lowered: the two-byte sequence passes through unchanged and only the
  // trailing T changes.
  add("non-ASCII method kept", [](RequestHeader& h) { h.method = "\xc3\x89T"; }, "22 03 c38974 00 01 2f");
  add("raw dev, get, qx:net", [](RequestHeader& h) { h.transport = "qx:raw:dev"; h.route = "qx:net"; },
      "19 20 01 00 01 2f");
  add("quik net and delete share a byte", [](RequestHeader& h) { h.transport = "qx:quik:net"; h.method = "delete"; },
      "16 34 00 01 2f");
  // "del" is coded on its own and does not fall back to an inline text.
  add("del", [](RequestHeader& h) { h.method = "del"; }, "26 09 00 01 2f");
  add("route static inline", [](RequestHeader& h) { h.route = "static"; }, "28 06 737461746963 00 01 2f");
  add("capital transport inline", [](RequestHeader& h) { h.transport = "QX:QUIK:REAL"; },
      "0a 0c 51583a5155494b3a5245414c 00 01 2f");
  add("empty transport inline", [](RequestHeader& h) { h.transport = ""; }, "0a 00 00 01 2f");
  // With all three texts inline, their three lengths come before any text bytes.
  add("three inline texts, lengths first", [](RequestHeader& h) { h.transport = "t"; h.method = "m"; h.route = "r"; },
      "00 01 01 01 74 6d 72 00 01 2f");
  // The cookie length and blob follow the URL, and the declared payload length is written last.
  add("cookies and declared payload",
      [](RequestHeader& h) {
        h.cookies = ByteView(kBlob);
        h.payload_mode = PayloadMode::Declared;
        h.payload_length = 7;
      },
      "2a c0 01 2f 03 a1a2a3 0007");
  add("unknown payload", [](RequestHeader& h) { h.payload_mode = PayloadMode::Unknown; }, "2a 81 01 2f");
  add("declared 16384",
      [](RequestHeader& h) {
        h.payload_mode = PayloadMode::Declared;
        h.payload_length = 16384;
      },
      "2a 80 01 2f 404000");
  // A present empty blob still sets the cookie flag and writes a zero length, unlike an absent
  // one.
  add("present empty cookie blob", [](RequestHeader& h) { h.cookies = ByteView(); }, "2a 40 01 2f 00");
  add("empty url", [](RequestHeader& h) { h.url = ""; }, "2a 00 00");
  // The version changes only the first byte; tests that parse skip such cases, since the reader
  // refuses nonzero versions.
  add("version 3", [](RequestHeader& h) { h.version = 3; }, "ea 00 01 2f");
  return cases;
}

TEST(RequestHeader, WriterForms) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    // Running the expected hex through from_hex and to_hex drops the spaces that the cases keep
    // for reading.
    EXPECT_EQ(encoded(c.header), to_hex(from_hex(c.hex)));
  }
}

TEST(RequestHeader, WrittenHeadersReadBack) {
  for (const WriteCase& c : write_cases()) {
    if (c.header.version != 0) continue;
    SCOPED_TRACE(c.name);
    const Bytes wire = from_hex(c.hex);
    auto header = parse_request_header(wire);
    ASSERT_TRUE(header.has_value()) << header.error().display();
    // No case carries a body, so the reported header length must cover the whole wire.
    EXPECT_EQ(header->header_length, wire.size());
    // Readers give back what was written, with the method as it travels.
    ByteBuffer again;
    ASSERT_TRUE(encode_request_header(*header, again).has_value());
    EXPECT_EQ(to_hex(again.view()), to_hex(wire));
    // The method is not compared as a field, because a mixed-case method reads back lower-cased.
    EXPECT_EQ(header->transport, c.header.transport);
    EXPECT_EQ(header->route, c.header.route);
    EXPECT_EQ(header->url, c.header.url);
  }
}

// Several byte forms here do not appear in write_cases yet still parse: mode bytes 01 and 02 read
// as none, and a five-byte length field reads as declared 5.
TEST(RequestHeader, ReaderForms) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"2a 81 01 2f", "unknown t=qx:quik:real m=get r=api url=/ cookies=- len=4"},
      {"2a 01 01 2f", "none t=qx:quik:real m=get r=api url=/ cookies=- len=4"},
      {"2a 02 01 2f", "none t=qx:quik:real m=get r=api url=/ cookies=- len=4"},
      {"2a 80 01 2f 404000", "declared 16384 t=qx:quik:real m=get r=api url=/ cookies=- len=7"},
      {"2a 80 01 2f 8000000005", "declared 5 t=qx:quik:real m=get r=api url=/ cookies=- len=9"},
      // Selector 3 reads as the default; a method selector of 3 still
      // carries the codes byte.
      {"3f 7f 00 01 2f", "none t=qx:quik:real m=get r=api url=/ cookies=- len=5"},
      {"2e 7f 00 01 2f", "none t=qx:quik:real m=get r=api url=/ cookies=- len=5"},
      {"1e 2f 00 01 2f", "none t=qx:raw:dev m=get r=api url=/ cookies=- len=5"},
      {"26 01 00 01 2f", "none t=qx:quik:real m=get r=api url=/ cookies=- len=5"},
      {"16 35 00 01 2f", "none t=qx:quik:net m=patch r=api url=/ cookies=- len=5"},
      {"22 03 474554 00 01 2f", "none t=qx:quik:real m=GET r=api url=/ cookies=- len=8"},
      // Any width for the URL and cookie lengths.
      {"2a 30 0000000000000001 2f", "none t=qx:quik:real m=get r=api url=/ cookies=- len=11"},
      {"2a 4c 01 2f 0000000000000002 a1a2", "none t=qx:quik:real m=get r=api url=/ cookies=a1a2 len=14"},
      {"2a 40 01 2f 00", "none t=qx:quik:real m=get r=api url=/ cookies= len=5"},
      // The reader never looks past the header.
      {"2a 00 01 2f ff ff", "none t=qx:quik:real m=get r=api url=/ cookies=- len=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(parsed(c.hex), c.expect);
  }
}

// Each expected string is the complete display text, so "transport" is the whole message. Several
// cases break more than one rule, to show which check wins.
TEST(RequestHeader, ReaderErrorsAndTheirOrder) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"", "truncated wire buffer"},
      {"40 00 01 2f", "Unsupported version"},
      {"ff", "Unsupported version"},
      {"1a 00 00 01 2f", "transport"},
      {"1a 40 00 01 2f", "transport"},
      {"1a f0 00 01 2f", "transport"},
      {"26 00 00 01 2f", "method"},
      {"26 06 00 01 2f", "method"},
      {"26 07 00 01 2f", "method"},
      {"26 0a 00 01 2f", "method"},
      {"26 0f 00 01 2f", "method"},
      {"29 02 00 01 2f", "route"},
      {"29 00 00 01 2f", "route"},
      {"0a 01 ff 00 01 2f", "invalid utf-8"},
      {"22 02 c328 00 01 2f", "invalid utf-8"},
      {"28 02 eda0 00 01 2f", "invalid utf-8"},
      // Codes byte, route byte and lengths come before any selector check.
      {"1a", "truncated wire buffer"},
      {"12 00", "truncated wire buffer"},
      {"29", "truncated wire buffer"},
      // Then transport, method and route in turn, each with its text.
      {"04 06 05 00", "truncated wire buffer"},
      {"04 06 01 00 ff", "invalid utf-8"},
      {"15 06 00", "transport"},
      {"24 06 05", "method"},
      {"29 02", "route"},
      {"06 40 01 00 41 00 01 2f", "method"},
      // Lengths that reach past the end, or would overflow the position.
      {"2a 30 ffffffffffffffff 2f", "truncated wire buffer"},
      {"2a 4c 01 2f ffffffffffffffff", "truncated wire buffer"},
      {"2a 00 02 2f", "truncated wire buffer"},
      {"2a 80 01 2f c0", "truncated wire buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(parsed(c.hex), c.expect);
  }
}

// Each shorter prefix, down to zero bytes, must fail as truncated and never with another error, so
// a partial header is never mistaken for a malformed one.
TEST(RequestHeader, EveryProperPrefixIsTruncated) {
  for (const WriteCase& c : write_cases()) {
    if (c.header.version != 0) continue;
    SCOPED_TRACE(c.name);
    const Bytes wire = from_hex(c.hex);
    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto header = parse_request_header(ByteView(wire).first(n));
      ASSERT_FALSE(header.has_value()) << n;
      EXPECT_EQ(header.error(), WireError::truncated()) << n;
    }
  }
}

// Worked widths: 255 fits one length byte (lengths byte 0x00); 256 and 65535 take two bytes
// (0x10); 65536 takes four (0x20).
TEST(RequestHeader, UrlLengthWidths) {
  struct Case {
    std::size_t size;
    std::uint8_t lengths_byte;
    const char* length_hex;
  };
  const Case cases[] = {
      {255, 0x00, "ff"},
      {256, 0x10, "0100"},
      {65535, 0x10, "ffff"},
      {65536, 0x20, "00010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string url(c.size, 'u');
    RequestHeader h = base();
    h.url = url;
    ByteBuffer out;
    ASSERT_TRUE(encode_request_header(h, out).has_value());
    // The default texts are all coded, so out[1] is the lengths byte and the URL length starts
    // right at offset 2.
    EXPECT_EQ(out[1], c.lengths_byte);
    const Bytes length = from_hex(c.length_hex);
    EXPECT_EQ(to_hex(out.view().subspan(2, length.size())), c.length_hex);
    auto back = parse_request_header(out.view());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->url, url);
    EXPECT_EQ(back->header_length, out.size());
  }
  // A cookie blob of 256 bytes takes a two-byte length too (L bits 3-2 = 1).
  const Bytes blob(256, 0x80);
  RequestHeader h = base();
  h.cookies = ByteView(blob);
  ByteBuffer out;
  ASSERT_TRUE(encode_request_header(h, out).has_value());
  // 0x44 is the cookie flag (bit 6) plus width bits 3-2 set to 1. The cookie length sits at offset
  // 4: byte 0 first, byte 1 lengths, byte 2 URL length, byte 3 the "/" URL.
  EXPECT_EQ(out[1], 0x44);
  EXPECT_EQ(to_hex(out.view().subspan(4, 2)), "0100");
}

TEST(RequestHeader, WriterErrorsAndTheirOrder) {
  const std::string long_text(256, 'x');
  const std::string longest(255, 'x');
  struct Case {
    const char* name;
    std::string transport;
    std::string method;
    std::string route;
    std::uint8_t version;
    const char* expect;
    // Empty when the version check fails, since that check runs before anything is written;
    // otherwise the first byte is already out when a text length is refused.
    const char* left;  // what stays in the buffer
  };
  const Case cases[] = {
      {"version 4", "qx:quik:real", "get", "api", 4, "version must be 0..3", ""},
      {"transport 256", long_text, "get", "api", 0, "transport", "0a"},
      {"method 256", "qx:quik:real", long_text, "api", 0, "method", "22"},
      {"route 256", "qx:quik:real", "get", long_text, 0, "route", "28"},
      {"transport before route", long_text, "get", long_text, 0, "transport", "08"},
      {"method before route", "qx:quik:real", long_text, long_text, 0, "method", "20"},
      {"version before lengths", long_text, long_text, long_text, 7, "version must be 0..3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHeader h = base();
    h.transport = c.transport;
    h.method = c.method;
    h.route = c.route;
    h.version = c.version;
    ByteBuffer out;
    auto status = encode_request_header(h, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().display(), c.expect);
    EXPECT_EQ(to_hex(out.view()), c.left);
  }

  RequestHeader h = base();
  h.transport = longest;
  h.method = longest;
  h.route = longest;
  ByteBuffer out;
  ASSERT_TRUE(encode_request_header(h, out).has_value());
  // 772 bytes: first byte, three one-byte text lengths, three 255-byte texts, the lengths byte,
  // then the URL length and "/". So 255 is the longest inline text.
  EXPECT_EQ(out.size(), 1 + 3 + 3 * 255 + 1 + 2u);

  // An undeclarable payload length is found after the rest of the header.
  h = base();
  h.payload_mode = PayloadMode::Declared;
  // One past kFrameVarintMax cannot be declared. The buffer shows first byte, lengths byte, URL
  // length and URL are written before the length is refused.
  h.payload_length = kFrameVarintMax + 1;
  out.clear();
  EXPECT_EQ(encode_request_header(h, out).error(), WireError::too_large());
  EXPECT_EQ(to_hex(out.view()), "2a80012f");
}

// Random headers over every selector, width and mode: the reader gives back
// what the writer was given (the method lower-cased), and writing that again
// gives the same bytes.
TEST(RequestHeader, RandomRoundTrips) {
  // A fixed seed keeps any failing round reproducible.
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Adds the two-byte sequence only when it still fits within n, so the text never exceeds max;
  // 255 still fits one inline length byte.
  auto text = [&](std::size_t max) {
    std::string out;
    const std::size_t n = pick(max + 1);
    while (out.size() < n) {
      if (pick(8) == 0 && out.size() + 2 <= n) {
        out += "\xc3\xa9";
      } else {
        out += static_cast<char>(pick(2) ? 'A' + pick(26) : 'a' + pick(26));
      }
    }
    return out;
  };
  const std::string transports[] = {"qx:quik:real", "qx:quik:dev", "qx:raw:dev", "qx:quik:net", "QX:QUIK:DEV", ""};
  const std::string methods[] = {"get", "GET", "post", "Put", "DELETE", "patch", "qx:sys", "Del", "options", ""};
  const std::string routes[] = {"api", "qx:net", "QX:NET", "static", ""};
  // Sizes straddle the URL length width boundaries checked in UrlLengthWidths.
  const std::size_t url_sizes[] = {0, 1, 200, 255, 256, 65535, 65536};

  for (int i = 0; i < 400; ++i) {
    const std::string transport = pick(3) ? transports[pick(std::size(transports))] : text(255);
    const std::string method = pick(3) ? methods[pick(std::size(methods))] : text(255);
    const std::string route = pick(3) ? routes[pick(std::size(routes))] : text(255);
    const std::string url(pick(4) ? pick(300) : url_sizes[pick(std::size(url_sizes))], '/');
    const Bytes blob(pick(2) ? pick(300) : 0, 0xde);

    RequestHeader h;
    h.transport = transport;
    h.method = method;
    h.route = route;
    h.url = url;
    if (pick(2)) h.cookies = ByteView(blob);
    h.payload_mode = static_cast<PayloadMode>(pick(3));
    // The shifted value is below 2^62, and the random extra shift spreads lengths across
    // magnitudes down to zero.
    if (h.payload_mode == PayloadMode::Declared) h.payload_length = rng() >> pick(63) >> 2;

    ByteBuffer out;
    ASSERT_TRUE(encode_request_header(h, out).has_value());
    auto back = parse_request_header(out.view());
    ASSERT_TRUE(back.has_value()) << back.error().display();

    // Only ASCII A-Z is lowered, matching the writer's handling of the non-ASCII method case.
    std::string lower = method;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    RequestHeader expect = h;
    expect.method = lower;
    expect.header_length = out.size();
    if (expect.payload_mode != PayloadMode::Declared) expect.payload_length = 0;
    // The dump comparison gives a readable diff; the equality check then catches any field dump
    // leaves out, such as the version.
    ASSERT_EQ(dump(*back), dump(expect));
    ASSERT_TRUE(*back == expect);

    ByteBuffer again;
    ASSERT_TRUE(encode_request_header(*back, again).has_value());
    ASSERT_EQ(to_hex(again.view()), to_hex(out.view()));
  }
}

// Cross-checks the tables against the cases above: qx:sys maps to 8, as in "QX:SYS coded"; method
// code 6 has no name, and the reader rejects it. The lookup is case-sensitive, so "QX:SYS" finds
// nothing and the writer must lower-case first.
TEST(RequestHeader, CodeTables) {
  // Every coded name reads back from its code; code 0 stays free for "not coded".
  for (const FrameCode& row : TRANSPORT_CODES) {
    SCOPED_TRACE(row.name);
    EXPECT_GE(row.code, 1);
    EXPECT_EQ(frame_code_name(TRANSPORT_CODES, row.code), row.name);
  }
  for (const FrameCode& row : METHOD_CODES) {
    SCOPED_TRACE(row.name);
    EXPECT_GE(row.code, 1);
    EXPECT_EQ(frame_code_name(METHOD_CODES, row.code), row.name);
  }
  EXPECT_EQ(frame_code_name(METHOD_CODES, 6), std::nullopt);
  EXPECT_EQ(frame_code_of(METHOD_CODES, "qx:sys"), 8);
  EXPECT_EQ(frame_code_of(METHOD_CODES, "QX:SYS"), 0);
  EXPECT_EQ(frame_code_of(ROUTE_CODES, "qx:net"), 1);
}

}  // namespace
}  // namespace qx
