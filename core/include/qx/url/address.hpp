#pragma once
// Address helpers: the IPv6 form the URL parser gives hosts, and the small
// "[host]:port" converters the Python class Url offers. None of them checks
// that an address is well formed; they rewrite text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "qx/base/result.hpp"
#include "qx/url/url_error.hpp"

namespace qx {

/// The IPv6 form of a host: text holding ':' unchanged, "127.0.0.1" as
/// "::1", anything else (names and the empty text too) behind "::ffff:".
[[nodiscard]] std::string ip_to_ipv6(std::string_view ip);

/// Appends ip_to_ipv6(ip) to `out`.
void append_ip_to_ipv6(std::string_view ip, std::string& out);

/// "[ip]:port" for ip holding ':', "[::1]:port" for "127.0.0.1", else
/// "[::ffff:ip]:port".
[[nodiscard]] std::string ip_and_port_to_ipv6_with_port(std::string_view ip, std::uint64_t port);

/// Splits "[host]:port": exactly one "]:", then an optional '+' and decimal
/// digits of a u64. The host is the text before "]:" without its first byte
/// (empty when that text is shorter than two bytes or starts with a
/// multi-byte character). Error: InvalidHostname carrying the whole input.
[[nodiscard]] Result<std::pair<std::string, std::uint64_t>, UrlError> ipv6_with_port_to_ipv6_and_port(
    std::string_view text);

/// "ip:port" with exactly one ':' becomes "[::1]:port" (ip "127.0.0.1") or
/// "[::ffff:ip]:port", the port as written; other text comes back unchanged.
[[nodiscard]] std::string ipv4_with_port_to_ipv6_with_port(std::string_view text);

}  // namespace qx
