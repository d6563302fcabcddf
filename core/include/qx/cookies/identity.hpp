#pragma once
// Who sent a request and on behalf of which object: fields at fixed key paths
// of the request's cookies, and the server-side client classifier.
//
//   path                        holds
//   qx / vzis / name            object name, str
//   qx / vzis / owner           owner id, integer
//   qx / vzis / vzisid          the object's vzisid, integer
//   qx / vzis / nickname        nickname, str
//   qx / vzis / object_type     VZIS object type code, integer
//   qx / vzis / session_id      session id, integer
//   qx / vzis / description     description, str
//   qx / vzis / viewing_type    viewing type, integer
//   qx / vzis / of_conf         officially confirmed, bool
//   client / domain             the client's domain, str
//   client / client-type        client type code, integer (CLIENT_TYPE_NAMES)
//   client / remote_addr        [ip str, port integer]
//   qx / net / qx               a flag, taken by its truth
//
// Each step takes the first str key that matches; a missing step, a blob that
// does not read or a value of another kind gives the reader's default. An
// integer is a Value::Int or Value::UInt at full width, nothing else.
//
// A transport may attach a PeerIdentity to a request it received; the client
// readers answer from it when it is there and from the cookies otherwise. The
// writers change the cookies only.
//
// These are free functions over a request's cookies and its optional peer
// identity; the request object offers them as its own members.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/cookies/cookies.hpp"
#include "qx/serialization/value.hpp"

namespace qx {

/// An IP address and port as a transport reports its peer.
class SocketAddress {
 public:
  static SocketAddress v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) noexcept;
  static SocketAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) noexcept;

  [[nodiscard]] bool is_v4() const noexcept { return v4_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// "127.0.0.1" for IPv4; RFC 5952 for IPv6 (lower case, the longest run of
  /// two or more zero groups, the first of equals, as "::"), with an
  /// IPv4-mapped address as "::ffff:" and the dotted form.
  [[nodiscard]] std::string ip_text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  SocketAddress() = default;
  std::array<std::uint8_t, 16> ip_{};  // IPv4 in the first four bytes
  std::uint16_t port_ = 0;
  bool v4_ = true;
};

/// The identity of the peer that sent a received request. Nothing here makes
/// one: a transport attaches it.
struct PeerIdentity {
  std::string domain;
  std::int64_t client_type = 1;
  std::optional<SocketAddress> address;
};

/// Client type names by code; code 3 has none, nor has any code outside 0..5.
inline constexpr std::array<std::optional<std::string_view>, 6> CLIENT_TYPE_NAMES = {
    "qx", "net", "server", std::nullopt, "client", "local"};

/// CLIENT_TYPE_NAMES[code], or nothing.
[[nodiscard]] std::optional<std::string_view> client_type_name_of(std::int64_t code) noexcept;

/// An integer read from the cookies, sign and full 64-bit range kept.
using IdentityInt = std::variant<std::int64_t, std::uint64_t>;

/// The integer a value holds: a Value::Int or Value::UInt, nothing else.
[[nodiscard]] std::optional<IdentityInt> identity_int(const Value& value) noexcept;

/// The client's address as the cookies or the peer give it.
struct RemoteAddr {
  std::string ip;
  IdentityInt port;
  friend bool operator==(const RemoteAddr&, const RemoteAddr&) = default;
};

// ---- object readers (cookies only) -------------------------------------------------

/// The value at qx / vzis / `key`, or nothing.
[[nodiscard]] std::optional<Value> object_field(const Cookies& cookies, std::string_view key);
/// The integer at qx / vzis / `key` (vzisid, owner, object_type, session_id,
/// viewing_type), or nothing.
[[nodiscard]] std::optional<IdentityInt> object_int(const Cookies& cookies, std::string_view key);

/// The str at qx / vzis / name, nickname, description; "" otherwise.
[[nodiscard]] std::string object_name(const Cookies& cookies);
[[nodiscard]] std::string object_nickname(const Cookies& cookies);
[[nodiscard]] std::string object_description(const Cookies& cookies);
/// The VZIS type name of qx / vzis / object_type; "zop" (type 0) for a code
/// that is not an object type, for anything not a non-negative integer, and
/// when absent.
[[nodiscard]] std::string_view object_type_name(const Cookies& cookies);
/// True only for the bool true at qx / vzis / of_conf.
[[nodiscard]] bool object_officially_confirmed(const Cookies& cookies);

// ---- client readers (the peer first, then the cookies) -----------------------------

/// The peer's domain, or the str at client / domain.
[[nodiscard]] std::optional<std::string> client_domain(const Cookies& cookies,
                                                       const std::optional<PeerIdentity>& peer);
/// The peer's client type, or the integer at client / client-type; nothing
/// when neither is there (no default).
[[nodiscard]] std::optional<IdentityInt> client_type_code(const Cookies& cookies,
                                                          const std::optional<PeerIdentity>& peer);
/// The name of the peer's client type or of client / client-type: "net"
/// when the cookie is absent or not an integer; nothing for a code without
/// a name.
[[nodiscard]] std::optional<std::string_view> client_type_name(const Cookies& cookies,
                                                               const std::optional<PeerIdentity>& peer);
/// The peer address's text, or the str first item of client / remote_addr.
[[nodiscard]] std::optional<std::string> client_ip(const Cookies& cookies, const std::optional<PeerIdentity>& peer);
/// The peer's port, or the integer second item of client / remote_addr (an
/// array of two or more; the first item is not looked at).
[[nodiscard]] std::optional<IdentityInt> client_port(const Cookies& cookies,
                                                     const std::optional<PeerIdentity>& peer);
/// The peer's address, or client / remote_addr when it is exactly [str, integer].
[[nodiscard]] std::optional<RemoteAddr> client_remote_addr(const Cookies& cookies,
                                                           const std::optional<PeerIdentity>& peer);

// ---- client writers -----------------------------------------------------------------
//
// Each is Cookies::set_path(["client", key], value): a "client" that is not a
// map becomes one, a nested fdmap "client" stays one with its other fields,
// and every other cookie is copied as it is. Errors are those of set_path;
// the cookies are then unchanged.

/// client / domain = `domain`.
[[nodiscard]] Status<WireError> set_client_domain(Cookies& cookies, std::string_view domain);

struct ClientAddr {
  std::string_view ip;
  std::int64_t port;
};

/// client / remote_addr = [ip, port], or nil for nothing (the entry stays).
[[nodiscard]] Status<WireError> set_client_remote_addr(Cookies& cookies, const std::optional<ClientAddr>& addr);

// ---- the classifier -----------------------------------------------------------------

/// The 16-byte zone name of the origin-protecting shield, fixed at build time.
[[nodiscard]] std::string_view shield_zone() noexcept;

/// Classifies the client from its domain and address and writes the type to
/// client / client-type, the first rule winning:
///   1 "net"    the domain ends with "." or "~" + shield_zone() and qx / net / qx is true
///   4 "client" the domain ends with "~vzis"
///   0 "qx"     tools::is_core_domain(domain)
///   5 "local"  client_ip is "::1", "127.0.0.1", "localhost" or "::ffff:127.0.0.1"
///   2 "server" otherwise
/// Errors: "client domain not set before assembly_server" (nothing written),
/// those of set_client_* above.
[[nodiscard]] Status<WireError> assembly_server(Cookies& cookies, const std::optional<PeerIdentity>& peer);

/// The truth of a flag value: nil false; bool itself; numbers unless zero
/// (NaN is true); str, bin, array and map unless empty; bigint and u256
/// unless every byte is zero; timestamp, ext and nested always.
[[nodiscard]] bool value_truth(const Value& value) noexcept;

}  // namespace qx
