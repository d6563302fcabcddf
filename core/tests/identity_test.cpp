/*
 * Tests the cookie identity helpers. assembly_server classifies a client and writes a numeric
 * client-type under client.client-type. The client_* readers answer from a PeerIdentity when one
 * is given, and otherwise from the cookie fields. The object_* readers take typed fields from
 * qx.vzis. The set_client_* writers must produce the same bytes as decoding, editing and
 * re-encoding the map. Short builders make Value maps that cookies_of encodes into Cookies blobs.
 */
#include "qx/cookies/identity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/value_dump.hpp"

namespace qx {
namespace {

Value S(std::string s) { return Value::str(std::move(s)); }
Value I(std::int64_t i) { return Value::integer(i); }
Value M(Value::Map pairs) { return Value::map(std::move(pairs)); }
Value A(Value::Array items) { return Value::array(std::move(items)); }

// Encodes a map into a Cookies blob; if the encoding fails, EXPECT_TRUE records it as a test
// failure.
Cookies cookies_of(const Value::Map& pairs) {
  auto cookies = encode_cookie_map(pairs);
  EXPECT_TRUE(cookies.has_value());
  return *cookies;
}

// {client: {domain: ..., remote_addr: [ip, 80]}, qx: {net: {qx: flag}}}, each
// part only when given.
Cookies client_cookies(std::optional<std::string> domain, std::optional<std::string> ip = std::nullopt,
                       std::optional<Value> flag = std::nullopt) {
  Value::Map client;
  if (domain) client.emplace_back(S("domain"), S(*domain));
  if (ip) client.emplace_back(S("remote_addr"), A({S(*ip), I(80)}));
  Value::Map top;
  // The session entry means the map is never empty, and it puts an unrelated field beside the ones
  // the classifier reads.
  top.emplace_back(S("session"), S("tok"));
  if (!client.empty()) top.emplace_back(S("client"), M(std::move(client)));
  if (flag) top.emplace_back(S("qx"), M({{S("net"), M({{S("qx"), *flag}})}}));
  return cookies_of(top);
}

// Runs the classifier and reads back what it wrote. It gives the dumped type such as "5", "none"
// if nothing was written, or the error's debug text.
std::string type_after_assembly(Cookies cookies, const std::optional<PeerIdentity>& peer = std::nullopt) {
  auto st = assembly_server(cookies, peer);
  if (!st) return st.error().debug();
  const std::string_view path[] = {"client", "client-type"};
  auto type = cookie_path_value(cookies.bytes(), path);
  return type ? dump(*type) : "none";
}

// Builds "host", the separator, then the 16-byte zone. Only '.' and '~' satisfy the shield rule in
// the table below.
std::string shielded(char separator) { return "host" + std::string(1, separator) + std::string(shield_zone()); }

TEST(Identity, ShieldZoneIsSixteenBytes) { EXPECT_EQ(shield_zone().size(), 16u); }

TEST(Identity, ClassifierRulesInOrder) {
  struct Case {
    const char* name;
    Cookies cookies;
    const char* expect;
  };
  const Case cases[] = {
      {"core domain", client_cookies("a.core"), "0"},
      {"bare core word", client_cookies("vzis"), "0"},
      {"~vzis", client_cookies("x~vzis"), "4"},
      {"~vzis before core", client_cookies("a.core~vzis"), "4"},
      {"core before loopback", client_cookies("a.core", "127.0.0.1"), "0"},
      {"case-sensitive core", client_cookies("a.CORE"), "2"},
      {"loopback v4", client_cookies("example.org", "127.0.0.1"), "5"},
      {"loopback v6", client_cookies("example.org", "::1"), "5"},
      {"loopback name", client_cookies("example.org", "localhost"), "5"},
      {"loopback mapped", client_cookies("example.org", "::ffff:127.0.0.1"), "5"},
      {"other ip", client_cookies("example.org", "127.0.0.2"), "2"},
      {"no ip", client_cookies("example.org"), "2"},
      {"shield dot form", client_cookies(shielded('.'), std::nullopt, I(1)), "1"},
      {"shield tilde form", client_cookies(shielded('~'), std::nullopt, Value::boolean(true)), "1"},
      {"shield before ~vzis and core", client_cookies("a.core~vzis." + std::string(shield_zone()), std::nullopt, I(1)),
       "1"},
      {"shield, flag 0", client_cookies(shielded('.'), std::nullopt, I(0)), "2"},
      {"shield, flag empty str", client_cookies(shielded('.'), std::nullopt, S("")), "2"},
      {"shield, flag absent", client_cookies(shielded('.')), "2"},
      {"shield, flag 0, loopback", client_cookies(shielded('~'), "127.0.0.1", I(0)), "5"},
      {"shield, other separator", client_cookies(shielded('-'), std::nullopt, I(1)), "2"},
      {"the zone alone", client_cookies(std::string(shield_zone()), std::nullopt, I(1)), "2"},
      {"flag without the zone", client_cookies("example.org", std::nullopt, I(1)), "2"},
      {"no domain", client_cookies(std::nullopt, "127.0.0.1"),
       "Invalid(\"client domain not set before assembly_server\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(type_after_assembly(c.cookies), c.expect);
  }
}

TEST(Identity, ClassifierLeavesEverythingElse) {
  Cookies cookies = client_cookies("example.org", "10.0.0.1", I(0));
  ASSERT_TRUE(assembly_server(cookies, std::nullopt).has_value());
  ASSERT_TRUE(validate_cookie_bytes(cookies.bytes()).has_value());
  // The classifier appends client-type as the last key of client and leaves every other key, order
  // and value as it was.
  EXPECT_EQ(dump(Value::map(*cookies.decoded_entries())),
            "{\"session\": \"tok\", \"client\": {\"domain\": \"example.org\", \"remote_addr\": [\"10.0.0.1\", 80], "
            "\"client-type\": 2}, \"qx\": {\"net\": {\"qx\": 0}}}");
  // Code 2 is named "server", and the code reader gives the same number as a signed IdentityInt.
  EXPECT_EQ(client_type_name(cookies, std::nullopt), "server");
  EXPECT_EQ(client_type_code(cookies, std::nullopt), IdentityInt(std::int64_t{2}));

  // Without a domain nothing is written.
  Cookies none = client_cookies(std::nullopt);
  // Copying Cookies shares the byte block. After the failed call the two still share it, which
  // shows nothing was written.
  const Cookies before = none;
  EXPECT_FALSE(assembly_server(none, std::nullopt).has_value());
  EXPECT_TRUE(none.blob().shares_block_with(before.blob()));
}

TEST(Identity, ClassifierAsksThePeerFirst) {
  // The peer's domain and address take the place of the cookie fields in the rules.
  PeerIdentity peer{"example.org", 5, SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9)};
  // The cookies name a core domain; the peer's domain and address win.
  EXPECT_EQ(type_after_assembly(client_cookies("a.core"), peer), "5");
  peer.address.reset();
  EXPECT_EQ(type_after_assembly(client_cookies("a.core", "127.0.0.1"), peer), "2");
  // A peer gives a domain even when the cookies have none.
  EXPECT_EQ(type_after_assembly(Cookies(), peer), "2");
}

TEST(Identity, ClientTypeNames) {
  struct Case {
    const char* name;
    std::optional<Value> type;
    std::optional<std::string_view> expect;
  };
  // An absent client-type or one that is not an integer reads as "net". Integers 0, 2, 4 and 5
  // have names, and other integers, including 3, -1 and the largest uint, have no name.
  const Case cases[] = {
      {"absent", std::nullopt, "net"},
      {"str", S("1"), "net"},
      {"bool", Value::boolean(true), "net"},
      {"0", I(0), "qx"},
      {"2", I(2), "server"},
      {"3", I(3), std::nullopt},
      {"4", I(4), "client"},
      {"5", I(5), "local"},
      {"6", I(6), std::nullopt},
      {"-1", I(-1), std::nullopt},
      {"uint", Value::uinteger(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map client;
    if (c.type) client.emplace_back(S("client-type"), *c.type);
    const Cookies cookies = cookies_of({{S("client"), M(std::move(client))}});
    EXPECT_EQ(client_type_name(cookies, std::nullopt), c.expect);
    // A code exists only when the type is present and identity_int accepts it, so a str or bool
    // has a name but no code.
    EXPECT_EQ(client_type_code(cookies, std::nullopt).has_value(), c.type && identity_int(*c.type).has_value());
  }
  // With a peer, its type number is used and the empty cookies are ignored.
  EXPECT_EQ(client_type_name(Cookies(), PeerIdentity{"d", 3, std::nullopt}), std::nullopt);
  EXPECT_EQ(client_type_name(Cookies(), PeerIdentity{"d", 4, std::nullopt}), "client");
  EXPECT_EQ(client_type_code(Cookies(), std::nullopt), std::nullopt);
}

TEST(Identity, RemoteAddrShapes) {
  struct Case {
    const char* name;
    Value addr;
    std::optional<std::string> ip;
    std::optional<IdentityInt> port;
    std::optional<RemoteAddr> pair;
  };
  const auto i64 = [](std::int64_t v) { return IdentityInt(v); };
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // The ip comes from a str first item and the port from an integer second item, signed or
  // unsigned and with no range check. The pair exists only when the array has exactly these two
  // items, so three items give an ip and a port but no pair.
  const Case cases[] = {
      {"pair", A({S("h"), I(443)}), "h", i64(443), RemoteAddr{"h", i64(443)}},
      {"three items", A({S("h"), I(443), S("x")}), "h", i64(443), std::nullopt},
      {"one item", A({S("h")}), "h", std::nullopt, std::nullopt},
      {"port as text", A({S("h"), S("443")}), "h", std::nullopt, std::nullopt},
      {"two integers", A({I(1), I(2)}), std::nullopt, i64(2), std::nullopt},
      {"negative port", A({S("h"), I(-5)}), "h", i64(-5), RemoteAddr{"h", i64(-5)}},
      {"unsigned port", A({S("h"), Value::uinteger(big)}), "h", IdentityInt(big), RemoteAddr{"h", IdentityInt(big)}},
      {"nil", Value::nil(), std::nullopt, std::nullopt, std::nullopt},
      {"str", S("h:1"), std::nullopt, std::nullopt, std::nullopt},
      {"empty", A({}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cookies cookies = cookies_of({{S("client"), M({{S("remote_addr"), c.addr}})}});
    EXPECT_EQ(client_ip(cookies, std::nullopt), c.ip);
    EXPECT_EQ(client_port(cookies, std::nullopt), c.port);
    EXPECT_EQ(client_remote_addr(cookies, std::nullopt), c.pair);
  }
}

TEST(Identity, PeerAnswersTheClientReaders) {
  // The cookie holds a different domain, type and address from the peer, so each expectation shows
  // which source answered.
  const Cookies cookies = cookies_of(
      {{S("client"), M({{S("domain"), S("c.org")}, {S("client-type"), I(4)}, {S("remote_addr"), A({S("h"), I(1)})}})}});
  const PeerIdentity peer{"p.org", 0, SocketAddress::v4({10, 1, 2, 3}, 8443)};
  EXPECT_EQ(client_domain(cookies, peer), "p.org");
  // The peer's type 0 gives "qx", overriding the cookie's 4.
  EXPECT_EQ(client_type_name(cookies, peer), "qx");
  // The ip is the peer address in text form, and the port is the socket port.
  EXPECT_EQ(client_ip(cookies, peer), "10.1.2.3");
  EXPECT_EQ(client_port(cookies, peer), IdentityInt(std::int64_t{8443}));
  EXPECT_EQ(client_remote_addr(cookies, peer), (RemoteAddr{"10.1.2.3", IdentityInt(std::int64_t{8443})}));
  // A peer without an address gives no ip, port or pair, even though the cookie has a remote_addr.
  const PeerIdentity no_addr{"p.org", 1, std::nullopt};
  EXPECT_EQ(client_ip(cookies, no_addr), std::nullopt);
  EXPECT_EQ(client_port(cookies, no_addr), std::nullopt);
  EXPECT_EQ(client_remote_addr(cookies, no_addr), std::nullopt);
  EXPECT_EQ(client_domain(cookies, std::nullopt), "c.org");
}

TEST(Identity, IpText) {
  using V6 = std::array<std::uint8_t, 16>;
  struct Case {
    SocketAddress addr;
    const char* expect;
  };
  // Groups print in lower-case hex without leading zeros, so bytes AB CD give abcd and 00 0f give
  // f.
  const Case cases[] = {
      {SocketAddress::v4({127, 0, 0, 1}, 0), "127.0.0.1"},
      {SocketAddress::v4({255, 255, 0, 10}, 0), "255.255.0.10"},
      {SocketAddress::v6(V6{}, 0), "::"},
      {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), "::1"},
      {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 0), "::ffff:127.0.0.1"},
      {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), "2001:db8::1"},
      // The longer run wins; of equal runs the first; one zero group stays.
      {SocketAddress::v6({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 0), "2001:0:0:1::1"},
      {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 0), "2001:db8::1:0:0:1"},
      {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 0), "2001:db8:0:1:1:1:1:1"},
      {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0), "fe80::"},
      {SocketAddress::v6({0xAB, 0xCD, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 0), "abcd:f::ffff"},
      // Only the mapped prefix gets the dotted form.
      {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, 0), "::7f00:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    EXPECT_EQ(c.addr.ip_text(), c.expect);
  }
}

TEST(Identity, ObjectReaders) {
  // All object readers look under qx.vzis, and the values here are deliberately of mixed types.
  const Cookies cookies = cookies_of({{S("qx"), M({{S("vzis"), M({{S("name"), S("Ann")},
                                                                  {S("nickname"), I(5)},
                                                                  {S("vzisid"), Value::uinteger(1ULL << 63)},
                                                                  {S("owner"), I(-7)},
                                                                  {S("session_id"), Value::bigint({1})},
                                                                  {S("of_conf"), I(1)}})}})}});
  EXPECT_EQ(object_name(cookies), "Ann");
  EXPECT_EQ(object_nickname(cookies), "");  // not a str
  EXPECT_EQ(object_description(cookies), "");
  // object_int accepts both unsigned and signed integers and keeps their sign.
  EXPECT_EQ(object_int(cookies, "vzisid"), IdentityInt(std::uint64_t{1} << 63));
  EXPECT_EQ(object_int(cookies, "owner"), IdentityInt(std::int64_t{-7}));
  EXPECT_EQ(object_int(cookies, "session_id"), std::nullopt);  // a bigint is not an integer here
  // of_conf as integer 1 is not enough; only the boolean true in the next case counts as
  // confirmed.
  EXPECT_FALSE(object_officially_confirmed(cookies));
  EXPECT_TRUE(object_officially_confirmed(cookies_of({{S("qx"), M({{S("vzis"), M({{S("of_conf"), Value::boolean(true)}})}})}})));
  EXPECT_EQ(object_name(Cookies()), "");
  EXPECT_FALSE(object_officially_confirmed(Cookies()));
}

TEST(Identity, ObjectTypeName) {
  struct Case {
    const char* name;
    Value code;
    const char* expect;
  };
  // Only the integers 8 and 255 have names, and everything else reads as "zop". 2^32+8 has 8 as
  // its low byte yet gives "zop", so the code is not cut to 8 bits. A str "8" and a float 8.0 also
  // give "zop".
  const Case cases[] = {
      {"8", I(8), "federation"},
      {"0", I(0), "zop"},
      {"1", I(1), "zop"},
      {"255", I(255), "freenet"},
      {"256", I(256), "zop"},
      {"2^32+8", I((std::int64_t{1} << 32) + 8), "zop"},
      {"-1", I(-1), "zop"},
      {"uint", Value::uinteger(std::numeric_limits<std::uint64_t>::max()), "zop"},
      {"str", S("8"), "zop"},
      {"float", Value::float64(8.0), "zop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(object_type_name(cookies_of({{S("qx"), M({{S("vzis"), M({{S("object_type"), c.code}})}})}})), c.expect);
  }
  EXPECT_EQ(object_type_name(Cookies()), "zop");
}

TEST(Identity, ValueTruth) {
  struct Case {
    Value value;
    bool expect;
  };
  // Falsy values are nil, false, zero numbers including -0.0, and an empty str, bin, array or map,
  // including a bigint whose limbs are all zero and an empty u256. NaN counts as true, and a
  // timestamp, ext or nested value counts as true even when it holds zero or nil.
  const Case cases[] = {
      {Value::nil(), false},
      {Value::boolean(false), false},
      {Value::boolean(true), true},
      {I(0), false},
      {I(-1), true},
      {Value::uinteger(1ULL << 63), true},
      {Value::float64(0.0), false},
      {Value::float64(-0.0), false},
      {Value::float64(std::nan("")), true},
      {S(""), false},
      {S("0"), true},
      {Value::bin({}), false},
      {Value::bin({0}), true},
      {A({}), false},
      {A({Value::nil()}), true},
      {M({}), false},
      {Value::timestamp(0, 0), true},
      {Value::ext(5, {}), true},
      {Value::nested(Value::nil()), true},
      {Value::bigint({0, 0}), false},
      {Value::bigint({0, 1}), true},
      {Value::u256({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.value));
    EXPECT_EQ(value_truth(c.value), c.expect);
  }
}

// The writers edit through set_path; on blobs this system writes the bytes
// are those of decoding the whole set, editing the map and encoding it again.
TEST(Identity, WritersMatchTheDecodedEdit) {
  // The starts include a client that is a str, one that is an integer, and a duplicated client
  // key. The writers must treat each of these as map_child_map does.
  const std::vector<Value::Map> starts = {
      {},
      {{S("a"), I(1)}},
      {{S("client"), S("str")}, {S("z"), I(2)}},
      {{S("client"), M({{S("domain"), S("old")}, {S("x"), I(1)}})}, {S("b"), A({I(1), I(2)})}},
      {{S("client"), M({{S("remote_addr"), A({S("h"), I(1)})}})}, {I(7), S("int key")}},
      {{S("client"), I(1)}, {S("client"), M({{S("domain"), S("second")}})}},
  };
  for (const Value::Map& start : starts) {
    SCOPED_TRACE(dump(Value::map(start)));
    auto decoded_edit = [&](std::string_view key, Value value) {
      Value::Map map = start;
      // This is the reference edit: pick or make the client child map, then insert the key into
      // it.
      map_insert(map_child_map(map, "client"), key, std::move(value));
      auto encoded = encode_cookie_map(map);
      // The bytes are copied out so they outlive the encoded Cookies.
      return Bytes(encoded->bytes().begin(), encoded->bytes().end());
    };
    Cookies cookies = cookies_of(start);
    ASSERT_TRUE(set_client_domain(cookies, "d.org").has_value());
    EXPECT_EQ(to_hex(cookies.bytes()), to_hex(decoded_edit("domain", S("d.org"))));

    cookies = cookies_of(start);
    ASSERT_TRUE(set_client_remote_addr(cookies, ClientAddr{"::1", 443}).has_value());
    EXPECT_EQ(to_hex(cookies.bytes()), to_hex(decoded_edit("remote_addr", A({S("::1"), I(443)}))));

    cookies = cookies_of(start);
    // Clearing the address stores nil under remote_addr instead of removing the key, and the
    // readers then report no address.
    ASSERT_TRUE(set_client_remote_addr(cookies, std::nullopt).has_value());
    EXPECT_EQ(to_hex(cookies.bytes()), to_hex(decoded_edit("remote_addr", Value::nil())));
    EXPECT_EQ(client_ip(cookies, std::nullopt), std::nullopt);
    EXPECT_EQ(client_remote_addr(cookies, std::nullopt), std::nullopt);
  }
}

TEST(Identity, WritersKeepWhatTheyCannotRead) {
  // "client" is a nested fdmap with another field: it stays an fdmap.
  Value::Map inner = {{S("x"), I(1)}};
  auto payload = fdmap_encode_payload(inner);
  ASSERT_TRUE(payload.has_value());
  // Here client is an fdmap ext rather than a plain map, and the writer must keep that form.
  Cookies cookies = cookies_of({{S("client"), Value::ext(kFdmapExtType, *payload)}});
  ASSERT_TRUE(set_client_domain(cookies, "d.org").has_value());
  auto client = cookies.field("client");
  ASSERT_TRUE(client && *client);
  ASSERT_EQ((*client)->kind(), ValueKind::Ext);
  // The new domain is added after the existing field, and the reader finds it through the ext.
  EXPECT_EQ(dump(*fdmap_to_value((*client)->as_ext().payload)), "{\"x\": 1, \"domain\": \"d.org\"}");
  EXPECT_EQ(client_domain(cookies, std::nullopt), "d.org");

  // An unrelated cookie that does not decode is copied byte for byte.
  // fdmap {bad: str with invalid UTF-8, client: {}}
  const Bytes blob = from_hex("c7121e02a362616400a6636c69656e7403a2fffe80");
  // The validator accepts the blob even though one field does not decode, so the writer has to
  // edit around that field.
  ASSERT_TRUE(validate_cookie_bytes(blob).has_value());
  Cookies broken(SharedBytes::copy_of(ByteView(blob)));
  ASSERT_TRUE(set_client_domain(broken, "d").has_value());
  // The result differs from the input only in the client part, where the domain is added.
  EXPECT_EQ(to_hex(broken.bytes()), "c71b1e02a362616400a6636c69656e7403a2fffe81a6646f6d61696ea164");

  // A plain-map blob that does not decode is reported and kept.
  const Bytes plain = from_hex("82a362616401a1ff02");
  Cookies kept(SharedBytes::copy_of(ByteView(plain)));
  // With a plain map, one bad entry makes both the writer and assembly_server fail with the same
  // error.
  EXPECT_EQ(set_client_domain(kept, "d").error(), WireError::invalid("bad msgpack payload"));
  EXPECT_EQ(assembly_server(kept, PeerIdentity{"d", 1, std::nullopt}).error(),
            WireError::invalid("bad msgpack payload"));
  // The failed calls left the bytes unchanged.
  EXPECT_EQ(to_hex(kept.bytes()), "82a362616401a1ff02");
}

}  // namespace
}  // namespace qx
