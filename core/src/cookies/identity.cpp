/*
 * Reads and writes identity fields kept in cookies: object fields under qx/vzis and client fields
 * under client, each reached through a fixed key path with cookie_path_value or Cookies::set_path.
 * The client readers take an optional PeerIdentity that, when present, answers instead of the
 * cookies, even when it has no address. SocketAddress formats its stored bytes as dotted IPv4,
 * ::ffff:-mapped IPv4 or compressed IPv6 text. assembly_server derives a client-type code from the
 * client domain, the qx/net/qx flag and the client IP, then writes that code back. The domain must
 * therefore be set before it runs.
 */
#include "qx/cookies/identity.hpp"

#include <algorithm>
#include <cstdio>

#include "qx/base/endian.hpp"
#include "qx/tools/domain.hpp"
#include "qx/tools/vzis.hpp"

#ifndef QX_SHIELD_ZONE
#error "QX_SHIELD_ZONE must be defined by the build (the CMake cache variable of the same name)"
#endif

namespace qx {

namespace {

// The build supplies the zone name, and the static_assert rejects any value that is not 16 bytes
// long.
constexpr std::string_view kShieldZone = QX_SHIELD_ZONE;
static_assert(kShieldZone.size() == 16, "the shield zone name is 16 bytes");

constexpr std::string_view kQx = "qx";
constexpr std::string_view kVzis = "vzis";
constexpr std::string_view kClient = "client";
constexpr std::string_view kClientType = "client-type";
constexpr std::string_view kRemoteAddr = "remote_addr";
constexpr std::string_view kDomain = "domain";

std::optional<Value> client_field(const Cookies& cookies, std::string_view key) {
  const std::string_view path[] = {kClient, key};
  return cookie_path_value(cookies.bytes(), path);
}

// A missing or non-string value reads as an empty string, so absent and empty cannot be told
// apart.
std::string object_text(const Cookies& cookies, std::string_view key) {
  auto value = object_field(cookies, key);
  return value && value->is(ValueKind::Str) ? value->as_str() : std::string();
}

Status<WireError> set_client_field(Cookies& cookies, std::string_view key, Value value) {
  const std::string_view path[] = {kClient, key};
  return cookies.set_path(path, std::move(value));
}

// client / remote_addr when it is an array.
std::optional<Value::Array> remote_addr_items(const Cookies& cookies) {
  auto value = client_field(cookies, kRemoteAddr);
  if (!value || !value->is(ValueKind::Array)) return std::nullopt;
  return std::move(value->as_array());
}

// buf holds the longest dotted quad, 15 characters plus the terminator; ip must point at four
// readable bytes.
void append_dotted(std::string& out, const std::uint8_t* ip) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  out.append(buf, static_cast<std::size_t>(n));
}

// Needs at least one character before the zone, and that character must be a dot or a tilde. With
// zone Z, "a.Z" and "a~Z" match, while "aZ" and "Z" do not.
bool ends_with_shield_zone(std::string_view domain) {
  if (domain.size() < kShieldZone.size() + 1 || !domain.ends_with(kShieldZone)) return false;
  const char before = domain[domain.size() - kShieldZone.size() - 1];
  return before == '.' || before == '~';
}

// Only these four exact spellings count; any other loopback text is not recognised.
bool is_loopback_text(std::string_view ip) {
  return ip == "::1" || ip == "127.0.0.1" || ip == "localhost" || ip == "::ffff:127.0.0.1";
}

}  // namespace

// ---- addresses --------------------------------------------------------------------

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) noexcept {
  SocketAddress a;
  // Only the first four bytes of ip_ are written; v4_ tells ip_text to read just those.
  std::copy(ip.begin(), ip.end(), a.ip_.begin());
  a.port_ = port;
  a.v4_ = true;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) noexcept {
  SocketAddress a;
  a.ip_ = ip;
  a.port_ = port;
  a.v4_ = false;
  return a;
}

std::string SocketAddress::ip_text() const {
  std::string out;
  if (v4_) {
    append_dotted(out, ip_.data());
    return out;
  }
  std::array<std::uint16_t, 8> groups{};
  // Each group is two bytes read big-endian, so ip_ is taken as sixteen bytes in network order.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = load_be<std::uint16_t>(ip_.data() + 2 * i);

  // ::ffff:a.b.c.d
  if (std::all_of(groups.begin(), groups.begin() + 5, [](std::uint16_t g) { return g == 0; }) && groups[5] == 0xffff) {
    out = "::ffff:";
    append_dotted(out, ip_.data() + 12);
    return out;
  }

  // The longest run of two or more zero groups, the first of equal ones.
  std::size_t best = 8;
  // best stays at 8, an index the print loop never matches, when no run qualifies. Starting
  // best_len at 1 is what keeps single zero groups uncompressed. For example, 1:0:0:2:0:0:0:3 has
  // runs at index 1 (length 2) and index 4 (length 3); index 4 wins and the output is 1:0:0:2::3.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }

  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run. The next group adds no colon because out already ends in ':',
      // and an all-zero address yields just "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Prints lowercase hex without leading zeros; buf fits four digits plus the terminator.
    const int n = std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// ---- values -----------------------------------------------------------------------

std::optional<std::string_view> client_type_name_of(std::int64_t code) noexcept {
  // Negative codes and codes past the end of CLIENT_TYPE_NAMES have no name.
  if (code < 0 || code >= static_cast<std::int64_t>(CLIENT_TYPE_NAMES.size())) return std::nullopt;
  return CLIENT_TYPE_NAMES[static_cast<std::size_t>(code)];
}

std::optional<IdentityInt> identity_int(const Value& value) noexcept {
  if (value.is(ValueKind::Int)) return IdentityInt(value.as_int());
  // UInt values stay in the unsigned alternative, which callers that match only int64_t treat as
  // having no usable code.
  if (value.is(ValueKind::UInt)) return IdentityInt(value.as_uint());
  return std::nullopt;
}

bool value_truth(const Value& value) noexcept {
  auto any_byte = [](const auto& bytes) { return std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0; }); };
  switch (value.kind()) {
    case ValueKind::Nil: return false;
    case ValueKind::Bool: return value.as_bool();
    case ValueKind::Int: return value.as_int() != 0;
    case ValueKind::UInt: return value.as_uint() != 0;
    // The negated equality is used so that NaN, which compares unequal to zero, counts as true.
    case ValueKind::Float: return !(value.as_float() == 0.0);  // NaN is true
    case ValueKind::Str: return !value.as_str().empty();
    case ValueKind::Bin: return !value.as_bin().empty();
    case ValueKind::Array: return !value.as_array().empty();
    case ValueKind::Map: return !value.as_map().empty();
    case ValueKind::Timestamp:
    case ValueKind::Ext:
    // These kinds are true whatever their content.
    case ValueKind::Nested: return true;
    // True only when some payload byte is nonzero, so an all-zero payload of any length is false.
    case ValueKind::BigInt: return any_byte(value.as_bigint().payload);
    case ValueKind::U256: return any_byte(value.as_u256().bytes);
  }
  // Reached only for a kind outside the enumerators listed above.
  return true;
}

// ---- object readers ---------------------------------------------------------------

std::optional<Value> object_field(const Cookies& cookies, std::string_view key) {
  const std::string_view path[] = {kQx, kVzis, key};
  return cookie_path_value(cookies.bytes(), path);
}

std::optional<IdentityInt> object_int(const Cookies& cookies, std::string_view key) {
  auto value = object_field(cookies, key);
  return value ? identity_int(*value) : std::nullopt;
}

std::string object_name(const Cookies& cookies) { return object_text(cookies, "name"); }
std::string object_nickname(const Cookies& cookies) { return object_text(cookies, "nickname"); }
std::string object_description(const Cookies& cookies) { return object_text(cookies, "description"); }

std::string_view object_type_name(const Cookies& cookies) {
  // A missing or non-integer code, an unsigned-alternative code, a negative code, or one
  // vzis_object_type_name does not know all fall back to the first entry of VZIS_OBJECT_TYPES.
  constexpr std::string_view kDefault = tools::VZIS_OBJECT_TYPES[0].name;
  auto code = object_int(cookies, "object_type");
  if (!code) return kDefault;
  // Codes above 2^32-1 and negative ones are never object types, at any width.
  const std::int64_t* signed_code = std::get_if<std::int64_t>(&*code);
  if (signed_code == nullptr || *signed_code < 0) return kDefault;
  return tools::vzis_object_type_name(*signed_code).value_or(kDefault);
}

bool object_officially_confirmed(const Cookies& cookies) {
  auto value = object_field(cookies, "of_conf");
  // Only a Bool true counts; a truthy integer or string does not.
  return value && value->is(ValueKind::Bool) && value->as_bool();
}

// ---- client readers ---------------------------------------------------------------

std::optional<std::string> client_domain(const Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  // A peer identity takes precedence over whatever domain the cookies hold.
  if (peer) return peer->domain;
  auto value = client_field(cookies, kDomain);
  if (!value || !value->is(ValueKind::Str)) return std::nullopt;
  return std::move(std::get<std::string>(value->variant()));
}

std::optional<IdentityInt> client_type_code(const Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  if (peer) return IdentityInt(peer->client_type);
  auto value = client_field(cookies, kClientType);
  return value ? identity_int(*value) : std::nullopt;
}

std::optional<std::string_view> client_type_name(const Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  auto code = client_type_code(cookies, peer);
  // With no code at all, the name at index 1 is used; an unsigned-alternative or out-of-range code
  // gives nullopt.
  if (!code) return CLIENT_TYPE_NAMES[1];  // the default client type
  const std::int64_t* signed_code = std::get_if<std::int64_t>(&*code);
  return signed_code != nullptr ? client_type_name_of(*signed_code) : std::nullopt;
}

std::optional<std::string> client_ip(const Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  // With a peer, a missing address gives nullopt rather than falling back to the cookies.
  if (peer) return peer->address ? std::optional(peer->address->ip_text()) : std::nullopt;
  auto items = remote_addr_items(cookies);
  if (!items || items->empty() || !(*items)[0].is(ValueKind::Str)) return std::nullopt;
  return (*items)[0].as_str();
}

std::optional<IdentityInt> client_port(const Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  if (peer) return peer->address ? std::optional(IdentityInt(std::int64_t{peer->address->port()})) : std::nullopt;
  auto items = remote_addr_items(cookies);
  // Needs only two or more items, unlike client_remote_addr, which requires exactly two and a
  // string first item.
  if (!items || items->size() < 2) return std::nullopt;
  return identity_int((*items)[1]);
}

std::optional<RemoteAddr> client_remote_addr(const Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  if (peer) {
    if (!peer->address) return std::nullopt;
    return RemoteAddr{peer->address->ip_text(), IdentityInt(std::int64_t{peer->address->port()})};
  }
  auto items = remote_addr_items(cookies);
  if (!items || items->size() != 2 || !(*items)[0].is(ValueKind::Str)) return std::nullopt;
  auto port = identity_int((*items)[1]);
  if (!port) return std::nullopt;
  return RemoteAddr{(*items)[0].as_str(), *port};
}

// ---- writers ----------------------------------------------------------------------

Status<WireError> set_client_domain(Cookies& cookies, std::string_view domain) {
  return set_client_field(cookies, kDomain, Value::str(std::string(domain)));
}

Status<WireError> set_client_remote_addr(Cookies& cookies, const std::optional<ClientAddr>& addr) {
  // Clearing writes nil under client/remote_addr instead of removing the key; the readers then see
  // a non-array and return nullopt.
  if (!addr) return set_client_field(cookies, kRemoteAddr, Value::nil());
  Value::Array pair;
  pair.reserve(2);
  pair.push_back(Value::str(std::string(addr->ip)));
  pair.push_back(Value::integer(addr->port));
  return set_client_field(cookies, kRemoteAddr, Value::array(std::move(pair)));
}

std::string_view shield_zone() noexcept { return kShieldZone; }

Status<WireError> assembly_server(Cookies& cookies, const std::optional<PeerIdentity>& peer) {
  auto domain = client_domain(cookies, peer);
  if (!domain) return fail(WireError::invalid("client domain not set before assembly_server"));

  const std::string_view flag_path[] = {kQx, "net", kQx};
  auto flag = cookie_path_value(cookies.bytes(), flag_path);
  // The flag is on whenever value_truth holds, so any non-empty string or nonzero number enables
  // it.
  const bool net = flag && value_truth(*flag);

  std::int64_t type;
  // The tests run in this order and the first match wins. The shield zone counts only with the net
  // flag, and a core domain gets code 0 even when the client IP is loopback. For example, domain
  // "host~vzis" with the flag off gives 4.
  if (net && ends_with_shield_zone(*domain)) {
    type = 1;
  } else if (domain->ends_with("~vzis")) {
    type = 4;
  } else if (tools::is_core_domain(*domain)) {
    type = 0;
  } else if (auto ip = client_ip(cookies, peer); ip && is_loopback_text(*ip)) {
    type = 5;
  } else {
    type = 2;
  }
  // The code is stored under client/client-type, replacing any earlier value.
  return set_client_field(cookies, kClientType, Value::integer(type));
}

}  // namespace qx
