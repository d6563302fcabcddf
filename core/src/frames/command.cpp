/*
 * Builds a compile-time registry of command codes, where each row is a dotted path split into
 * segments plus either a text code or a number. Rows are grouped into runs of adjacent rows that
 * share a first segment, so that lookups skip groups that cannot match. rows_under is the shared
 * walk behind find_code_row and CommandObject::is_. The file also renders command values as text,
 * replacing ill-formed UTF-8 in byte commands.
 */
#include "qx/frames/command.hpp"

#include <charconv>

#include "qx/base/result.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx {

namespace {

// A row from its dotted path ("qx.layer.Kelmo") and text code.
consteval CodeRow row(std::string_view dotted, std::string_view code) {
  CodeRow out;
  std::size_t start = 0;
  // The loop runs to i == size so that the last segment closes without a trailing dot:
  // "transport.SendTimeout" yields "transport" at i=9, then "SendTimeout" at i=21, giving depth 2.
  for (std::size_t i = 0; i <= dotted.size(); ++i) {
    if (i == dotted.size() || dotted[i] == '.') {
      // Because these functions are consteval, the throw stops the build when a path has more
      // segments than the row can hold or has an empty segment, as in "a..b" or ".a".
      if (out.depth == out.segments.size() || i == start) throw "bad registry path";
      out.segments[out.depth++] = dotted.substr(start, i - start);
      start = i + 1;
    }
  }
  out.code = code;
  out.has_text = true;
  return out;
}

consteval CodeRow numbered_row(std::string_view dotted, std::uint8_t number) {
  // Numbered rows keep an empty code and are matched by number instead.
  CodeRow out = row(dotted, {});
  out.has_text = false;
  out.number = number;
  return out;
}

// Table order is the order in which rows_under visits rows, so it decides which row find_code_row
// returns and which exact row settles CommandObject::is_.
constexpr std::array<CodeRow, 93> kCodeTable{{
    numbered_row("ok", 1),
    row("Rejected", "qx:app:402"),
    row("NoResponse", "qx:transport:0"),
    row("UnprocessableEntity", "qx:app:422"),
    row("BadRequest", "qx:app:400"),
    row("Forbidden", "qx:app:403"),
    row("Unauthorized", "qx:app:401"),
    row("NotFound", "qx:app:404"),
    row("InternalServerError", "qx:app:500"),
    row("NotImplemented", "qx:app:501"),
    row("ServiceUnavailable", "qx:app:503"),

    row("transport.NoResponse", "qx:transport:0"),
    row("transport.NetworkUnreachable", "qx:transport:1"),
    row("transport.HostUnreachable", "qx:transport:2"),
    row("transport.PortUnreachable", "qx:transport:3"),
    row("transport.SendTimeout", "qx:transport:4"),
    row("transport.ReceiveTimeout", "qx:transport:5"),
    row("transport.SocketClosed", "qx:transport:6"),
    row("transport.AddressInvalid", "qx:transport:7"),
    row("transport.AddressNotAvailable", "qx:transport:8"),
    row("transport.ConnectionIdMismatch", "qx:transport:9"),
    row("transport.QuicInitialLost", "qx:transport:10"),
    row("transport.QuicHandshakeTimeout", "qx:transport:11"),
    row("transport.QuicVersionMismatch", "qx:transport:12"),
    row("transport.QuicFrameInvalid", "qx:transport:13"),
    row("transport.PacketDropped", "qx:transport:14"),
    row("transport.TransportProtocolError", "qx:transport:15"),
    row("transport.ConnectionError", "qx:transport:16"),
    row("transport.PolicyDenied", "qx:transport:17"),
    row("transport.KeyIdNotFound", "qx:transport:18"),
    row("transport.KeyDomainNotFound", "qx:transport:19"),
    row("transport.EncryptionKeySynchronization", "qx:transport:20"),
    row("transport.UnsupportedKeyType", "qx:transport:21"),

    row("app.UnprocessableEntity", "qx:app:422"),
    row("app.BadRequest", "qx:app:400"),
    row("app.Rejected", "qx:app:402"),
    row("app.Unauthorized", "qx:app:401"),
    row("app.Forbidden", "qx:app:403"),
    row("app.NotFound", "qx:app:404"),
    row("app.PathNotFound", "qx:app:407"),
    row("app.MethodNotAllowed", "qx:app:405"),
    row("app.InternalServerError", "qx:app:500"),
    row("app.NotImplemented", "qx:app:501"),
    row("app.ServiceUnavailable", "qx:app:503"),

    row("dns.DomainAccessDenied", "qx:dns:601"),
    row("dns.InvalidVerificationAlgorithm", "qx:dns:602"),
    row("dns.DomainBlocked", "qx:dns:605"),
    row("dns.DomainNotFound", "qx:dns:606"),

    row("cors.OriginNotAllowed", "qx:cors:701"),
    row("cors.MethodNotAllowed", "qx:cors:702"),
    row("cors.ClientTypeNotAllowed", "qx:cors:703"),
    row("cors.ObjectTypeNotAllowed", "qx:cors:708"),
    row("cors.TransportProtocolNotAllowed", "qx:cors:704"),
    row("cors.RouteProtocolNotAllowed", "qx:cors:705"),
    row("cors.RequestProtocolNotAllowed", "qx:cors:706"),
    row("cors.DifferentEncryptionType", "qx:cors:707"),

    row("kdc.DecryptRequestFailed", "qx:kdc:891"),
    row("kdc.DecryptResponseFailed", "qx:kdc:892"),
    row("kdc.SignatureVerificationFailed", "qx:kdc:893"),
    row("kdc.DomainVerificationFailed", "qx:kdc:894"),
    row("kdc.InvalidRequestFormat", "qx:kdc:895"),
    row("kdc.InvalidResponseFormat", "qx:kdc:896"),
    row("kdc.ServerSessionKeyMissing", "qx:kdc:897"),
    row("kdc.ServerSessionKeySignatureFailed", "qx:kdc:898"),

    row("qx.UnknownError", "qx:qx:unk"),
    row("qx.Types", "qx:qx:tps"),
    row("qx.Types.DomainNotFound", "qx:qx:tps:dnf"),
    row("qx.Types.RegionIsIsolated", "qx:qx:tps:rii"),
    row("qx.availability.PeerMantle", "qx:qx:avl:pm"),
    row("qx.availability.Kelmo", "qx:qx:avl:kel"),
    row("qx.availability.Kelmo.KelmoApi", "qx:qx:avl:kel:api"),
    row("qx.availability.Kelmo.KelmoApi.TransportError", "qx:qx:avl:kel:api:transport_error"),
    row("qx.availability.Kelmo.KelmoDomain", "qx:qx:avl:kel:domain"),
    row("qx.availability.Kelmo.KelmoDomain.TransportError", "qx:qx:avl:kel:domain:transport_error"),
    row("qx.availability.PalisadeWard", "qx:qx:avl:pw"),
    row("qx.availability.PalisadeWard.PalisadeWardApi", "qx:qx:avl:pw:api"),
    row("qx.availability.Core", "qx:qx:avl:core"),
    row("qx.availability.Core.CoreApi", "qx:qx:avl:core:dnscore"),
    row("qx.availability.Kadro", "qx:qx:avl:kadro"),
    row("qx.availability.Kadro.TransportError", "qx:qx:avl:kadro:transport_error"),
    row("qx.layer.PeerMantle", "qx:qx:avl:pm"),
    row("qx.layer.Kelmo", "qx:qx:lyr:kel"),
    row("qx.layer.Kelmo.KelmoApi", "qx:qx:lyr:kel:api"),
    row("qx.layer.Kelmo.KelmoDomain", "qx:qx:lyr:kel:domain"),
    row("qx.layer.Kelmo.KelmoDomain.DomainNotFound", "qx:qx:lyr:kel:domain:dnf"),
    row("qx.layer.PalisadeWard", "qx:qx:lyr:pw"),
    row("qx.layer.PalisadeWard.PalisadeWardApi", "qx:qx:lyr:pw:api"),
    row("qx.layer.Core", "qx:qx:lyr:core"),
    row("qx.layer.Core.CoreApi", "qx:qx:lyr:core:api"),
    row("qx.layer.Core.DomainNotFound", "qx:qx:lyr:core:dnf"),
    row("qx.layer.Kadro", "qx:qx:lyr:kadro"),
    row("qx.layer.Kadro.Unknown", "qx:qx:lyr:kadro:unk"),
    row("qx.layer.Kadro.RegionIsIsolated", "qx:qx:lyr:kadro:rii"),
}};

// row() relies on depth starting at 0, so any row left out of the initializer keeps depth 0 and
// fails this check.
consteval bool every_row_filled() {
  for (const CodeRow& r : kCodeTable) {
    if (r.depth == 0) return false;
  }
  return true;
}
static_assert(every_row_filled(), "the registry has exactly 93 rows");

// Rows come in runs that share their first segment (a top-level name, or a
// group such as transport or qx); a non-empty path only looks at its runs.
struct Run {
  std::string_view first;
  std::uint8_t begin;
  std::uint8_t end;
};

// A new run starts whenever a row's first segment differs from the previous row's. The first
// eleven rows all differ from each other, so each is its own run, while the transport rows form a
// single run.
consteval std::size_t run_count() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCodeTable.size(); ++i) {
    if (i == 0 || kCodeTable[i].segments[0] != kCodeTable[i - 1].segments[0]) ++n;
  }
  return n;
}

constexpr auto kRuns = [] {
  std::array<Run, run_count()> runs{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCodeTable.size(); ++i) {
    if (i == 0 || kCodeTable[i].segments[0] != kCodeTable[i - 1].segments[0]) {
      // Begin and end are half-open indices into kCodeTable. They fit in uint8 because the table
      // has 93 rows.
      runs[n++] = {kCodeTable[i].segments[0], static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1)};
    } else {
      runs[n - 1].end = static_cast<std::uint8_t>(i + 1);
    }
  }
  return runs;
}();

// Segments 1.. of `path` against the row (segment 0 is matched by its run).
bool rest_matches(const CodeRow& r, std::span<const std::string_view> path) noexcept {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (r.segments[i] != path[i]) return false;
  }
  return true;
}

// Calls visit(row) on every row whose path begins with `path`, in table
// order, until it returns true.
template <class Visit>
void rows_under(std::span<const std::string_view> path, Visit&& visit) {
  // An empty path is a prefix of every row.
  if (path.empty()) {
    for (const CodeRow& r : kCodeTable) {
      if (visit(r)) return;
    }
    return;
  }
  // Every run is checked, so a first segment that appeared in two non-adjacent runs would still be
  // found in both.
  for (const Run& run : kRuns) {
    if (run.first != path[0]) continue;
    for (std::size_t i = run.begin; i < run.end; ++i) {
      const CodeRow& r = kCodeTable[i];
      // The depth test makes path a prefix of the row: {"qx","layer"} visits "qx.layer.Kelmo" but
      // not "qx.Types".
      if (r.depth >= path.size() && rest_matches(r, path) && visit(r)) return;
    }
  }
}

// Bytes of the longest start of an ill-formed sequence at s[0] (a byte >=
// 0x80): the lead alone, or the lead and the continuation bytes that fit its
// allowed ranges. That run becomes one U+FFFD, as Python and Rust do.
std::size_t ill_formed_length(const std::uint8_t* s, std::size_t left) noexcept {
  // Requires left >= 1. The narrowed second-byte ranges reject overlongs (E0, F0), surrogates (ED)
  // and code points above U+10FFFF (F4). The bytes C0, C1, F5..FF and stray continuation bytes
  // count as one byte alone.
  const std::uint8_t lead = s[0];
  std::size_t need;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  std::size_t n = 1;
  // Only the second byte is held to lo..hi, and any later byte just has to be a continuation byte.
  // For example, E0 80 gives 1 because 0x80 is below 0xA0, and E2 82 41 gives 2.
  if (n < left && s[n] >= lo && s[n] <= hi) {
    ++n;
    while (n < need && n < left && utf8_detail::is_continuation(s[n])) ++n;
  }
  return n;
}

// Copies each run of well-formed text with a single append, then emits one replacement character
// per ill-formed run and resumes after it.
void append_utf8_lossy(std::string& sink, ByteView bytes) {
  const std::uint8_t* s = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t run = i;
    while (run < size) {
      if (s[run] < 0x80) {
        ++run;
        continue;
      }
      const std::size_t n = utf8_detail::sequence_length(s + run, size - run);
      // A result of 0 is treated as no well-formed sequence at this position, which ends the run.
      if (n == 0) break;
      run += n;
    }
    sink.append(reinterpret_cast<const char*>(s + i), run - i);
    i = run;
    if (i < size) {
      sink.append("\xef\xbf\xbd");
      i += ill_formed_length(s + i, size - i);
    }
  }
}

}  // namespace

void CommandValue::to_text(std::string& sink) const {
  switch (kind_) {
    case CommandKind::Bool:
      // A true Bool and an Int of 200 both render as "ok".
      sink.append(number_ != 0 ? "ok" : "qx:error:false");
      return;
    case CommandKind::Int: {
      if (number_ == 200) {
        sink.append("ok");
        return;
      }
      // Any other Int renders as "qx:error:" followed by its decimal digits, so 404 becomes
      // "qx:error:404".
      char digits[20];
      const auto end = std::to_chars(digits, digits + sizeof digits, number_).ptr;
      sink.append("qx:error:");
      sink.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case CommandKind::Str:
      sink.append(data_);
      return;
    case CommandKind::Bytes:
      append_utf8_lossy(sink, as_bytes(data_));
      return;
  }
  // Reached only when kind_ holds a value outside the listed kinds.
  throw InternalError("unknown command kind");
}

std::span<const CodeRow> command_code_table() noexcept { return kCodeTable; }

// Returns the first row, in table order, whose path equals path exactly, or null when none does.
// {"transport"} gives null because no row is just "transport".
const CodeRow* find_code_row(std::span<const std::string_view> path) noexcept {
  const CodeRow* found = nullptr;
  rows_under(path, [&](const CodeRow& r) {
    if (r.depth != path.size()) return false;
    found = &r;
    return true;
  });
  return found;
}

bool command_matches(CommandRef command, const CodeRow& r) noexcept {
  switch (command.kind) {
    case CommandKind::Bool:
    case CommandKind::Int:
      // Bool and Int commands compare only against numbered rows; in this table that is the "ok"
      // row, numbered 1.
      return !r.has_text && r.number == command.number;
    case CommandKind::Str:
      return r.has_text && r.code == command.data;
    case CommandKind::Bytes:
      // Bytes commands never match any row.
      return false;
  }
  return false;
}

CommandRef CommandObject::serializable(CommandRef command) noexcept {
  // Text "ok" is turned into boolean true; every other command is returned unchanged.
  if (command.kind == CommandKind::Str && command.data == "ok") return CommandRef::boolean(true);
  return command;
}

bool CommandObject::ok(CommandRef command) noexcept {
  switch (command.kind) {
    case CommandKind::Bool: return command.number != 0;
    case CommandKind::Int: return command.number == 200;
    case CommandKind::Str: {
      const std::string_view text = command.data;
      // "qx:app:200" and "x:ok" count as ok, while "qx:app:404" does not.
      return text == "ok" || text.ends_with(":ok") || text.ends_with(":200");
    }
    case CommandKind::Bytes: return !command.data.empty();
  }
  return false;
}

bool CommandObject::is_(CommandRef command, std::span<const std::string_view> path) noexcept {
  // The first exact row decides alone; without one, any row below the path
  // whose code matches.
  bool matched = false;
  // An exact row overwrites whatever matched before it and ends the walk. With
  // {"qx","layer","Kelmo"}, only "qx:qx:lyr:kel" decides the result. With {"qx"}, which has no
  // exact row, a match on any "qx." row is enough.
  rows_under(path, [&](const CodeRow& r) {
    if (r.depth == path.size()) {
      matched = command_matches(command, r);
      return true;
    }
    matched = matched || command_matches(command, r);
    return false;
  });
  return matched;
}

}  // namespace qx
