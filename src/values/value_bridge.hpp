#pragma once
// The value bridge: Python objects to the value tree and back. Every place
// where Python data becomes wire data goes through py_to_value (or the
// MessagePack encoder, which walks objects in exactly the same order), and
// every decoded value handed to Python goes through value_to_py or its
// first-wins twin map_value_to_py.
//
// Conventions: functions return their result, or null / nullopt with the
// Python exception set. Errors raised by Python code called on the way (a
// __str__, bit_length, to_bytes, replace, timestamp, the datetime import, an
// unhashable key) pass through unchanged. A dict that changes while it is
// read is an internal failure (PanicException in Python).

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <qx/base/bytes.hpp>
#include <qx/serialization/value.hpp>

#include "bind/ref.hpp"

namespace qx::py {

/// The text of an extension type without a conversion.
inline constexpr std::string_view kExtUnsupportedText = "msgpack ExtType payload not yet supported by qxpyobjects";

/// The Value of a Python object, types tested in this order: None; exactly
/// bool; int (Int, UInt above the signed range, else BigInt: the minimal
/// two's-complement bytes of bit_length and to_bytes); float (its stored
/// value); str (the text of str(obj), so a subclass's __str__ decides; lone
/// surrogates become U+FFFD, three per surrogate); bytes; bytearray (copied
/// whole inside its critical section); TypedValue (its Value, contents not
/// depth-tested); list (up to the shorter of its starting and current
/// length, each item read in the list's critical section); tuple; dict (in
/// iteration order, key before value, each step in the dict's critical
/// section); datetime.datetime (datetime_to_value). Items at depth + 1.
/// Errors: ValueError "recursion limit exceeded" (depth above 512), TypeError
/// "unsupported type for QX serialization: {type name}", errors of Python
/// code on the way; PanicException "dictionary changed size during
/// iteration" / "dictionary keys changed during iteration" (thrown).
[[nodiscard]] std::optional<Value> py_to_value(PyObject* obj, std::uint32_t depth);

/// The Python object of a Value: None, bool, int (BigInt through its two's
/// complement bytes), float, str, bytes, list, dict (a later equal key
/// replaces the earlier value), aware UTC datetime for a timestamp, bytes of
/// 32 for U256, the inner value for Nested; ext 30 through
/// fdmap_ext_to_value (last wins), ext 31..34 through the typed readers.
/// Errors: NotImplementedError "msgpack ExtType payload not yet supported by
/// qxpyobjects" (other extensions), ValueError "fdmap decode: {Debug}", the
/// TypeError of an unhashable key, the errors of timestamp_to_datetime.
/// Iterative: nesting costs heap, not stack.
[[nodiscard]] bind::Ref value_to_py(const Value& value);

/// For a Map or an ext-30 value: a dict that keeps the first of equal keys,
/// at every level of maps and fdmaps under it (a skipped pair's value is
/// never converted); for any other value the same as value_to_py.
[[nodiscard]] bind::Ref map_value_to_py(const Value& value);

/// A dict from decoded pairs: keys through value_to_py, values through
/// map_value_to_py, the first of equal keys kept.
[[nodiscard]] bind::Ref pairs_to_dict(std::span<const Value::Pair> pairs);

/// The pairs of a dict (or subclass) in iteration order, key and value each
/// through py_to_value at depth 0; read step by step as py_to_value reads a
/// dict (same critical sections, same two PanicExceptions).
[[nodiscard]] std::optional<Value::Map> dict_to_pairs(PyObject* dict);

/// An ext-30 payload as a Value::Map (fdmap_to_value). `depth` counts the
/// fdmaps around this one (0 at the top); nested ext-30 values are expanded
/// by value_to_py at depth + 1. Error: ValueError "fdmap decode: {}" with the
/// WireError's Debug text, e.g. fdmap decode: Truncated, or
/// fdmap decode: Invalid("fdmap nesting too deep") beyond 33 levels.
[[nodiscard]] std::optional<Value> fdmap_ext_to_value(ByteView payload, std::uint32_t depth = 0);

/// The Value::Timestamp of a datetime.datetime (see datetime_parts in
/// datetime_bridge.hpp): the instant's whole seconds since the epoch and its
/// microsecond x 1,000.
[[nodiscard]] std::optional<Value> datetime_to_value(PyObject* datetime);

// A WireError of a container, body, frame or cookie becomes ValueError
// through bind::wire_error_to_pyerr (bind/errors.hpp).

}  // namespace qx::py
