#pragma once
// The command of a response (its status or result value) and the protocol's
// status/error-code registry.
//
// Three rules of this module are deliberate and kept for compatibility with
// peers: the integer 200 is a success ("ok" as text) but the registry's "ok"
// row is the number 1, so is_(["ok"]) is true for Int 1 and Bool true only;
// and the text "ok" travels on the wire as the boolean true.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qx/base/bytes.hpp"

namespace qx {

/// The tag numbers are the command kinds of the response frame.
// The enumerator Bytes is scoped; it never stands for the qx::Bytes buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class CommandKind : std::uint8_t { Bool = 0, Int = 1, Str = 2, Bytes = 3 };
#pragma GCC diagnostic pop

/// A command whose text or bytes are borrowed (from a frame being read, or
/// from a CommandValue being written).
struct CommandRef {
  CommandKind kind = CommandKind::Bool;
  std::uint64_t number = 0;  // Bool: 0 or 1; Int: the value
  std::string_view data;     // Str: UTF-8 text; Bytes: the bytes

  static constexpr CommandRef boolean(bool value) noexcept { return {CommandKind::Bool, value ? 1u : 0u, {}}; }
  static constexpr CommandRef integer(std::uint64_t value) noexcept { return {CommandKind::Int, value, {}}; }
  static constexpr CommandRef text(std::string_view text) noexcept { return {CommandKind::Str, 0, text}; }
  static constexpr CommandRef bytes(ByteView bytes) noexcept { return {CommandKind::Bytes, 0, as_text(bytes)}; }

  friend constexpr bool operator==(const CommandRef&, const CommandRef&) noexcept = default;
};

/// A response's command: Bool, Int (unsigned 64-bit), Str (UTF-8) or Bytes.
/// Copying copies the text or bytes.
class CommandValue {
 public:
  CommandValue() noexcept = default;
  /// Copies the text or bytes of `ref`.
  explicit CommandValue(CommandRef ref) : kind_(ref.kind), number_(ref.number), data_(ref.data) {}

  static CommandValue boolean(bool value) { return CommandValue(CommandRef::boolean(value)); }
  static CommandValue integer(std::uint64_t value) { return CommandValue(CommandRef::integer(value)); }
  static CommandValue text(std::string text) {
    CommandValue out;
    out.kind_ = CommandKind::Str;
    out.data_ = std::move(text);
    return out;
  }
  static CommandValue bytes(ByteView bytes) { return CommandValue(CommandRef::bytes(bytes)); }

  [[nodiscard]] CommandKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool as_bool() const noexcept { return number_ != 0; }
  [[nodiscard]] std::uint64_t as_int() const noexcept { return number_; }
  [[nodiscard]] std::string_view text() const noexcept { return data_; }
  [[nodiscard]] ByteView bytes() const noexcept { return as_bytes(data_); }
  [[nodiscard]] CommandRef ref() const noexcept { return {kind_, number_, data_}; }

  /// Appends the display form: Bool true "ok", false "qx:error:false"; Int
  /// 200 "ok", other Int "qx:error:{n}"; Str itself; Bytes as UTF-8 with each
  /// invalid sequence replaced by U+FFFD.
  void to_text(std::string& sink) const;
  [[nodiscard]] std::string to_text() const {
    std::string out;
    to_text(out);
    return out;
  }

  friend bool operator==(const CommandValue& a, const CommandValue& b) noexcept { return a.ref() == b.ref(); }

 private:
  CommandKind kind_ = CommandKind::Bool;
  std::uint64_t number_ = 0;
  std::string data_;  // Str or Bytes; short codes stay in the inline buffer
};

/// One row of the code registry: a path of one to five segments and a code,
/// a text or (the "ok" row only) a number.
struct CodeRow {
  std::array<std::string_view, 5> segments{};
  std::uint8_t depth = 0;
  std::string_view code;  // empty in the numbered row
  bool has_text = false;
  std::uint8_t number = 0;

  [[nodiscard]] constexpr std::span<const std::string_view> path() const noexcept { return {segments.data(), depth}; }
};

/// The 93 rows of the registry, in their fixed order.
[[nodiscard]] std::span<const CodeRow> command_code_table() noexcept;

/// The first row whose path is exactly `path`, or nullptr.
[[nodiscard]] const CodeRow* find_code_row(std::span<const std::string_view> path) noexcept;

/// Whether `command` matches the code of `row` (Bool and Int: the number;
/// Str: the text, byte for byte; Bytes: never).
[[nodiscard]] bool command_matches(CommandRef command, const CodeRow& row) noexcept;

/// The operations on commands that the Python CommandObject exposes.
struct CommandObject {
  /// The form written to the wire: Str "ok" becomes Bool true, everything
  /// else stays as it is. The result borrows from `command`.
  [[nodiscard]] static CommandRef serializable(CommandRef command) noexcept;
  [[nodiscard]] static CommandValue serializable(const CommandValue& command) {
    return CommandValue(serializable(command.ref()));
  }

  /// The success test: Bool itself; Int exactly 200; Str "ok", or ending
  /// in ":ok" (3 bytes or more) or ":200" (4 bytes or more); Bytes when not
  /// empty.
  [[nodiscard]] static bool ok(CommandRef command) noexcept;

  /// The registry-path test: a path that names a row tests that row's code
  /// only (hiding the rows below it); a path that names no row tests every
  /// code under it; the empty path accepts every code of the table.
  [[nodiscard]] static bool is_(CommandRef command, std::span<const std::string_view> path) noexcept;
  [[nodiscard]] static bool is_(const CommandValue& command, std::span<const std::string_view> path) noexcept {
    return is_(command.ref(), path);
  }
};

}  // namespace qx
