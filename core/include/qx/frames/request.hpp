#pragma once
// RsQxRequest: a protocol request (URL, transport, method, route, cookie
// blob, body and frame version) with its four wire operations. The header
// format is request_header.hpp; the body is a Payload whose eager form is a
// TempDataObject.
//
// Reading copies what the request keeps: one block for the header's inline
// texts and cookie blob, one for the payload (kept Raw, decoded only when its
// content is asked for), or, from a frame held as SharedBytes, a slice of it. Writing builds the frame in one buffer sized up
// front; a Raw payload goes back out byte for byte, copied once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/cookies/cookies.hpp"
#include "qx/cookies/identity.hpp"
#include "qx/frames/frame_codes.hpp"
#include "qx/frames/frame_payload.hpp"
#include "qx/payload/payload.hpp"
#include "qx/url/url.hpp"

namespace qx {

/// The refusal of every whole-frame writer for a streaming body.
inline constexpr const char* kStreamPayloadRefusal =
    "stream payload must be sent via serialize_header + streaming, not serialize()";

/// The refusal of every writer for a URL that the reader would refuse: one
/// without a host (a default Url, written "qx:///").
inline constexpr const char* kUrlWithoutHostRefusal = "url has no host";

struct RsQxRequest {
  Url url;
  std::optional<PeerIdentity> peer;  // attached by a transport; never set here
  Payload payload;
  SharedBytes transport = SharedBytes::from_static(kDefaultTransport);
  SharedBytes route = SharedBytes::from_static(kDefaultRoute);
  SharedBytes method = SharedBytes::from_static(kDefaultMethod);  // as given; the wire form is lower-cased
  Cookies cookies;                                                  // empty: none
  std::uint8_t version = 0;                                         // written into byte 0

  // ---- reading ------------------------------------------------------------------------

  /// A request from one whole frame. Checks come in the order header,
  /// payload length, URL, cookies. A declared length of 0 gives a Raw body
  /// of length 0 (present and empty), mode None an Empty body.
  /// Errors: parse_request_header's; Truncated (declared payload longer than
  /// the frame); Invalid "Trailing bytes", "invalid utf-8 in url", "invalid
  /// url"; validate_cookie_bytes's (an empty blob that is marked present
  /// fails with "cookies must be a map").
  [[nodiscard]] static Result<RsQxRequest, WireError> deserialize(ByteView frame);
  /// The same, keeping a slice of `frame` as the payload instead of a copy
  /// (the header's pieces are still copied, so that they never hold on to a
  /// large frame).
  [[nodiscard]] static Result<RsQxRequest, WireError> deserialize(const SharedBytes& frame);

  /// The header alone, from a frame or a prefix of one: the request with an
  /// Empty body, the payload mode and length, and the header length. Bytes
  /// after the header are not looked at. Errors as deserialize, without the
  /// payload checks (Truncated while the header is incomplete).
  [[nodiscard]] static Result<HeaderOnly<RsQxRequest>, WireError> deserialize_header(ByteView data);

  // ---- writing ------------------------------------------------------------------------
  //
  // `as_version` (default: the stored version) goes into byte 0; the writers take
  // 0 to 3 and readers only 0. The body: a streaming one is refused; an STP
  // holding nil, [] or {} (decoded or still raw, uncompressed) and the Empty
  // body are sent as no payload; anything else is Declared with its length.
  // The cookie blob is written only when not empty; the URL is
  // Url::write_parts(UrlPart::kAll). Errors: Invalid kStreamPayloadRefusal,
  // kUrlWithoutHostRefusal; the body writer's; encode_request_header's
  // ("version must be 0..3", "transport", "method", "route", TooLarge). On
  // error `out` may hold part of a frame: callers drop it.

  /// Appends the whole frame to `out`.
  [[nodiscard]] Status<WireError> serialize(ByteBuffer& out, std::optional<std::uint8_t> as_version = {}) const;

  /// The same frame in two pieces, for a caller that copies it into memory
  /// of its own: appends everything but a Raw body to `out` and lends that
  /// body instead (valid while the request is unchanged). The frame is
  /// out's new bytes followed by the returned view.
  [[nodiscard]] Result<ByteView, WireError> serialize_lending(ByteBuffer& out,
                                                              std::optional<std::uint8_t> as_version = {}) const;

  /// The header that serialize writes, alone, in a new buffer. The body is
  /// written only to learn its length.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize_header(std::optional<std::uint8_t> as_version = {}) const;
  /// Appends what serialize_header gives to `out`.
  [[nodiscard]] Status<WireError> write_header(ByteBuffer& out, std::optional<std::uint8_t> as_version = {}) const;

  /// The header of a request whose body is sent apart as a stream: mode
  /// Declared with `size`, or Unknown (no length); the stored body is not
  /// looked at. Errors: Invalid kUrlWithoutHostRefusal; encode_request_header's.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize_stream_header(PayloadMode mode, std::uint64_t size,
                                                                      std::optional<std::uint8_t> as_version = {}) const;
  [[nodiscard]] Status<WireError> write_stream_header(ByteBuffer& out, PayloadMode mode, std::uint64_t size,
                                                      std::optional<std::uint8_t> as_version = {}) const;

  // ---- identity (qx/cookies/identity.hpp over cookies and peer) -----------------------

  [[nodiscard]] std::string object_name() const { return qx::object_name(cookies); }
  [[nodiscard]] std::string object_nickname() const { return qx::object_nickname(cookies); }
  [[nodiscard]] std::string object_description() const { return qx::object_description(cookies); }
  [[nodiscard]] std::string_view object_type_name() const { return qx::object_type_name(cookies); }
  [[nodiscard]] std::optional<IdentityInt> object_int(std::string_view key) const {
    return qx::object_int(cookies, key);
  }
  [[nodiscard]] bool object_officially_confirmed() const { return qx::object_officially_confirmed(cookies); }

  [[nodiscard]] std::optional<std::string> client_domain() const { return qx::client_domain(cookies, peer); }
  [[nodiscard]] std::optional<IdentityInt> client_type_code() const { return qx::client_type_code(cookies, peer); }
  [[nodiscard]] std::optional<std::string_view> client_type_name() const {
    return qx::client_type_name(cookies, peer);
  }
  [[nodiscard]] std::optional<std::string> client_ip() const { return qx::client_ip(cookies, peer); }
  [[nodiscard]] std::optional<IdentityInt> client_port() const { return qx::client_port(cookies, peer); }
  [[nodiscard]] std::optional<RemoteAddr> client_remote_addr() const {
    return qx::client_remote_addr(cookies, peer);
  }

  /// The writers change the cookies only; errors as in identity.hpp (the
  /// cookies are then unchanged).
  [[nodiscard]] Status<WireError> set_client_domain(std::string_view domain) {
    return qx::set_client_domain(cookies, domain);
  }
  [[nodiscard]] Status<WireError> set_client_remote_addr(const std::optional<ClientAddr>& addr) {
    return qx::set_client_remote_addr(cookies, addr);
  }
  /// Error: Invalid "client domain not set before assembly_server" (nothing
  /// written), the writers'.
  [[nodiscard]] Status<WireError> assembly_server() { return qx::assembly_server(cookies, peer); }
};

}  // namespace qx
