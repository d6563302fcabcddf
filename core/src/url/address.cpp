#include "qx/url/address.hpp"

#include <charconv>

namespace qx {
namespace {

constexpr std::string_view kLoopbackV4 = "127.0.0.1";
constexpr std::string_view kLoopbackV6 = "::1";
constexpr std::string_view kMappedPrefix = "::ffff:";

void append_port(std::uint64_t port, std::string& out) {
  char digits[20];
  // Twenty characters hold any u64 in decimal, so to_chars cannot run out of space.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

void append_ip_to_ipv6(std::string_view ip, std::string& out) {
  // A colon is the only IPv6 test; the text itself is not validated.
  if (ip.find(':') != std::string_view::npos) {
    out += ip;
  } else if (ip == kLoopbackV4) {
    out += kLoopbackV6;
  } else {
    out += kMappedPrefix;
    out += ip;
  }
}

std::string ip_to_ipv6(std::string_view ip) {
  std::string out;
  out.reserve(kMappedPrefix.size() + ip.size());
  append_ip_to_ipv6(ip, out);
  return out;
}

std::string ip_and_port_to_ipv6_with_port(std::string_view ip, std::uint64_t port) {
  std::string out;
  // Room for the brackets, the "]:" separator and up to twenty port digits.
  out.reserve(ip.size() + kMappedPrefix.size() + 23);
  out += '[';
  append_ip_to_ipv6(ip, out);
  out += "]:";
  append_port(port, out);
  return out;
}

Result<std::pair<std::string, std::uint64_t>, UrlError> ipv6_with_port_to_ipv6_and_port(std::string_view text) {
  auto invalid = [&] { return fail(UrlError{UrlErrorKind::InvalidHostname, std::string(text)}); };
  const std::size_t cut = text.find("]:");
  if (cut == std::string_view::npos || text.find("]:", cut + 2) != std::string_view::npos) return invalid();
  std::string_view port_text = text.substr(cut + 2);
  // One leading '+' is allowed, as in "[::1]:+80"; a second sign or any other non-digit is
  // rejected.
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return invalid();
  std::uint64_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return invalid();
    const unsigned d = static_cast<unsigned>(c - '0');
    // Rejects a digit that would carry the port past UINT64_MAX, checked before multiplying.
    if (port > (UINT64_MAX - d) / 10) return invalid();
    port = port * 10 + d;
  }
  const std::string_view head = text.substr(0, cut);
  const bool single_byte_first = !head.empty() && static_cast<unsigned char>(head.front()) < 0x80;
  // Drops the first byte of head, the '[' in "[::1]"; a head shorter than two bytes, or one
  // starting with a byte of 0x80 or above, gives an empty host.
  std::string host = head.size() >= 2 && single_byte_first ? std::string(head.substr(1)) : std::string();
  return std::pair{std::move(host), port};
}

std::string ipv4_with_port_to_ipv6_with_port(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Text with no colon, or with more than one, is returned unchanged.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::string(text);
  }
  const std::string_view ip = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  std::string out;
  out.reserve(text.size() + kMappedPrefix.size() + 3);
  out += '[';
  out += ip == kLoopbackV4 ? kLoopbackV6 : kMappedPrefix;
  if (ip != kLoopbackV4) out += ip;
  out += "]:";
  out += port;
  return out;
}

}  // namespace qx
