#pragma once
// datetime.datetime <-> MessagePack timestamps through the datetime C API
// (its capsule, imported once per process), with exact integer arithmetic:
// every whole-microsecond instant of years 1..9999 round-trips unchanged.

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace qx::py {

namespace datetime_detail {
/// Published once the datetime C API is loaded.
extern std::atomic<PyTypeObject*> loaded_type;
}  // namespace datetime_detail

/// 1 when `obj` is a datetime.datetime (or a subclass), 0 when not, -1 with
/// the import error set when the datetime module cannot be loaded.
[[nodiscard]] int is_datetime(PyObject* obj);

/// datetime.datetime once the datetime C API has been loaded (by any call of
/// this file), else null: lets a caller test for an exact datetime without
/// loading anything.
[[nodiscard]] inline PyTypeObject* loaded_datetime_type() noexcept {
  return datetime_detail::loaded_type.load(std::memory_order_acquire);
}

/// Seconds since the epoch and nanoseconds of a datetime, as timestamp
/// writers store them.
struct DatetimeParts {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // microsecond x 1,000
};

/// The timestamp of a datetime.datetime (or subclass). An aware datetime is
/// its exact instant, computed from its fields and utcoffset() as integers
/// (an offset may hold microseconds). A naive one, or one whose utcoffset()
/// is None, or a subclass that overrides microsecond, replace, timestamp or
/// utcoffset, goes through its own methods: the microsecond read apart, the
/// rest through replace(microsecond=0).timestamp() (so a naive datetime is
/// local time), the float truncated toward zero and saturated, NaN giving 0.
/// False with the Python exception set: errors of the calls pass through; a
/// microsecond whose nanoseconds do not fit 32 bits gives OverflowError "out
/// of range integral type conversion attempted".
[[nodiscard]] bool datetime_parts(PyObject* obj, DatetimeParts& out);

/// datetime_parts of an exact datetime in UTC, which runs no Python code;
/// false (nothing set) for any other object, or before the datetime C API
/// is loaded.
[[nodiscard]] bool utc_datetime_parts(PyObject* obj, DatetimeParts& out) noexcept;

/// The aware UTC datetime of a timestamp: a new reference, or null with the
/// exception set. Nanoseconds are rounded to the nearest microsecond, ties to
/// the even microsecond (as datetime.fromtimestamp rounds). Out of range, as
/// datetime.fromtimestamp reports it: OverflowError "timestamp out of range
/// for platform time_t" when the instant lies beyond a 64-bit time_t,
/// OSError (EOVERFLOW) when its year does not fit a C int, else datetime's
/// own ValueError for a year outside 1..9999.
[[nodiscard]] PyObject* timestamp_to_datetime(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace qx::py
