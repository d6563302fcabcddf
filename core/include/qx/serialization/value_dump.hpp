#pragma once
// A compact, unambiguous text form of a value tree, for test tables, fuzzers
// and debugging. Owned and borrowed trees of the same content dump alike.
//
//   nil true false 5 -3                 Nil, Bool, Int
//   18446744073709551615u               UInt
//   1.5 1.0 nan inf -inf                Float (shortest round-trip form)
//   "a\"b\x00"                          Str (bytes outside printable ASCII as \xNN)
//   bin(0102)                           Bin (hex)
//   [1, "a"]  {"k": 1, 2: nil}          Array, Map (pairs in order)
//   ts(1, 500)  ext(5, 01)  bigint(ff)  u256(<64 hex digits>)  nested(...)

#include <string>

#include "qx/serialization/value.hpp"

namespace qx {

[[nodiscard]] std::string dump(const Value& value);
[[nodiscard]] std::string dump(const ValueRef& value);

}  // namespace qx
