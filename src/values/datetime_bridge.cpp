#include "values/datetime_bridge.hpp"

// datetime.h defines its own static PyDateTimeAPI per translation unit and
// macros that read it; this file uses the capsule through capi() instead, so
// that loading it is one atomic publication shared by every thread.
#include <datetime.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "bind/convert.hpp"
#include "bind/errors.hpp"
#include "bind/guard.hpp"
#include "bind/imports.hpp"
#include "bind/once.hpp"
#include "bind/ref.hpp"

namespace qx::py {

std::atomic<PyTypeObject*> datetime_detail::loaded_type{nullptr};

namespace {

using bind::Ref;

std::atomic<PyDateTime_CAPI*> capsule{nullptr};

// The datetime C API, imported on first use. Null with the import error set;
// the next call tries again.
PyDateTime_CAPI* capi() {
  if (PyDateTime_CAPI* api = capsule.load(std::memory_order_acquire)) [[likely]] return api;
  // Two threads may both import; they get the same capsule pointer.
  auto* api = static_cast<PyDateTime_CAPI*>(bind::import_capsule(PyDateTime_CAPSULE_NAME));
  if (api == nullptr) return nullptr;
  capsule.store(api, std::memory_order_release);
  datetime_detail::loaded_type.store(api->DateTimeType, std::memory_order_release);
  return api;
}

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), exact over the whole 64-bit range used here.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse (civil_from_days).
constexpr Civil civil_from_days(std::int64_t z) noexcept {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1, 1, 1) == -719'162);
static_assert(civil_from_days(-719'162).year == 1 && civil_from_days(2'932'896).year == 9999);

// Interned attribute names and the keyword tuple of replace(microsecond=0).
bind::OncePtr name_microsecond, name_replace, name_timestamp, name_utcoffset, kwnames_microsecond;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Seconds since the epoch of a datetime's fields read as UTC.
[[gnu::always_inline]] inline std::int64_t field_seconds(PyObject* obj) noexcept {
  const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj),
                                            PyDateTime_GET_DAY(obj));
  return days * kSecondsPerDay + PyDateTime_DATE_GET_HOUR(obj) * 3600 + PyDateTime_DATE_GET_MINUTE(obj) * 60 +
         PyDateTime_DATE_GET_SECOND(obj);
}

// Whether a datetime subclass takes every attribute the general route reads
// from datetime itself; then the fields and utcoffset() are the whole truth.
// 1, 0, or -1 with the error set.
int inherits_datetime_reads(PyObject* obj, PyTypeObject* base) {
  static bind::OncePtr* const cells[] = {&name_microsecond, &name_replace, &name_timestamp, &name_utcoffset};
  static const char* const texts[] = {"microsecond", "replace", "timestamp", "utcoffset"};
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    PyObject* name = bind::interned(*cells[i], texts[i]);
    if (name == nullptr) return -1;
    // On a class, a method or getset descriptor reads as itself.
    Ref own = bind::checked(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name));
    if (!own) return -1;
    Ref inherited = bind::checked(PyObject_GetAttr(reinterpret_cast<PyObject*>(base), name));
    if (!inherited) return -1;
    if (own.get() != inherited.get()) return 0;
  }
  return 1;
}

// The exact instant of an aware datetime, from its fields and utcoffset() as
// integers: a float timestamp cannot carry an offset's microseconds at every
// instant. 1 done; 0 for the general route (a subclass that overrides what
// it reads, or a utcoffset() of None, for which timestamp() raises); -1 with
// the error set (utcoffset() checks the offset's type and range).
int aware_datetime_parts(PyObject* obj, PyTypeObject* base, DatetimeParts& out) {
  if (Py_TYPE(obj) != base) {
    const int plain = inherits_datetime_reads(obj, base);
    if (plain <= 0) return plain;
  }
  PyObject* name = bind::interned(name_utcoffset, "utcoffset");
  if (name == nullptr) return -1;
  Ref offset = bind::checked(PyObject_CallMethodNoArgs(obj, name));
  if (!offset) return -1;
  if (offset.get() == Py_None) return 0;
  // Strictly within a day, so every sum below stays far inside 64 bits.
  const std::int64_t offset_us =
      (PyDateTime_DELTA_GET_DAYS(offset.get()) * kSecondsPerDay + PyDateTime_DELTA_GET_SECONDS(offset.get())) *
          kMicrosPerSecond +
      PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  const std::int64_t instant_us =
      field_seconds(obj) * kMicrosPerSecond + PyDateTime_DATE_GET_MICROSECOND(obj) - offset_us;
  std::int64_t seconds = instant_us / kMicrosPerSecond;
  std::int64_t us = instant_us % kMicrosPerSecond;
  if (us < 0) {
    us += kMicrosPerSecond;
    --seconds;
  }
  out = {seconds, static_cast<std::uint32_t>(us) * 1000};
  return 1;
}


// The general route: the object's own attribute and methods.
bool datetime_parts_slow(PyObject* obj, DatetimeParts& out) {
  PyObject* microsecond_name = bind::interned(name_microsecond, "microsecond");
  PyObject* replace_name = bind::interned(name_replace, "replace");
  PyObject* timestamp_name = bind::interned(name_timestamp, "timestamp");
  PyObject* kwnames = kwnames_microsecond.get([microsecond_name] { return PyTuple_Pack(1, microsecond_name); });
  if (microsecond_name == nullptr || replace_name == nullptr || timestamp_name == nullptr || kwnames == nullptr) {
    return false;
  }

  Ref micro = bind::checked(PyObject_GetAttr(obj, microsecond_name));
  if (!micro) return false;
  const long us = PyLong_AsLong(micro.get());
  if (us == -1 && PyErr_Occurred() != nullptr) return false;
  if (us < 0 || static_cast<unsigned long>(us) * 1000 > std::numeric_limits<std::uint32_t>::max()) {
    return bind::raise_int_range();
  }

  Ref zero = bind::to_py(0);
  if (!zero) return false;
  PyObject* args[] = {obj, zero.get()};
  Ref replaced = bind::checked(PyObject_VectorcallMethod(replace_name, args, 1, kwnames));
  if (!replaced) return false;
  Ref stamp = bind::checked(PyObject_CallMethodNoArgs(replaced.get(), timestamp_name));
  if (!stamp) return false;
  const double t = PyFloat_AsDouble(stamp.get());
  if (t == -1.0 && PyErr_Occurred() != nullptr) {
    bind::resume_panic_if_set();
    return false;
  }

  // Toward zero, saturating at both ends; NaN gives 0.
  std::int64_t seconds = 0;
  if (std::isnan(t)) {
    seconds = 0;
  } else if (t >= 0x1p63) {
    seconds = std::numeric_limits<std::int64_t>::max();
  } else if (t < -0x1p63) {
    seconds = std::numeric_limits<std::int64_t>::min();
  } else {
    seconds = static_cast<std::int64_t>(t);
  }
  out = {seconds, static_cast<std::uint32_t>(us * 1000)};
  return true;
}

}  // namespace


int is_datetime(PyObject* obj) {
  PyDateTime_CAPI* api = capi();
  if (api == nullptr) return -1;
  return PyObject_TypeCheck(obj, api->DateTimeType) ? 1 : 0;
}

bool utc_datetime_parts(PyObject* obj, DatetimeParts& out) noexcept {
  PyDateTime_CAPI* api = capsule.load(std::memory_order_acquire);
  if (api == nullptr || Py_TYPE(obj) != api->DateTimeType) return false;
  // An exact datetime in UTC: nothing of it can be overridden, and
  // replace(microsecond=0).timestamp() is the whole seconds since the epoch,
  // exact in a double for every year 1..9999.
  auto* dt = reinterpret_cast<PyDateTime_DateTime*>(obj);
  if (!dt->hastzinfo || dt->tzinfo != api->TimeZone_UTC) return false;
  out.seconds = field_seconds(obj);
  out.nanoseconds = static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(obj)) * 1000;
  return true;
}

bool datetime_parts(PyObject* obj, DatetimeParts& out) {
  PyDateTime_CAPI* api = capi();
  if (api == nullptr) return false;
  if (utc_datetime_parts(obj, out)) return true;
  // A naive datetime is local time, which only timestamp() knows.
  const auto* dt = reinterpret_cast<PyDateTime_DateTime*>(obj);
  if (dt->hastzinfo && dt->tzinfo != Py_None) {
    const int done = aware_datetime_parts(obj, api->DateTimeType, out);
    if (done != 0) return done > 0;
  }
  return datetime_parts_slow(obj, out);
}

PyObject* timestamp_to_datetime(std::int64_t seconds, std::uint32_t nanoseconds) {
  PyDateTime_CAPI* api = capi();
  if (api == nullptr) return nullptr;

  // The range test datetime.fromtimestamp makes on its float argument.
  const double approx = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
  if (!(approx >= -0x1p63 && approx < 0x1p63)) {
    return bind::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
  }

  // Nearest microsecond, ties to even (the microsecond count's parity is
  // that of the whole instant's, since a second holds an even number).
  std::uint32_t us = nanoseconds / 1000;
  const std::uint32_t rest = nanoseconds % 1000;
  if (rest > 500 || (rest == 500 && (us & 1) != 0)) ++us;
  std::int64_t whole = seconds;
  if (us == 1'000'000) {
    us = 0;
    ++whole;  // cannot overflow: the range test above leaves room
  }

  std::int64_t days = whole / kSecondsPerDay;
  std::int64_t in_day = whole % kSecondsPerDay;
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  const Civil date = civil_from_days(days);
  // gmtime() cannot represent a year whose offset from 1900 overflows int.
  if (date.year - 1900 > INT_MAX || date.year - 1900 < INT_MIN) {
    errno = EOVERFLOW;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  // Years outside 1..9999 get datetime's own ValueError from the constructor.
  const auto sec = static_cast<int>(in_day);
  return api->DateTime_FromDateAndTime(static_cast<int>(date.year), static_cast<int>(date.month),
                                       static_cast<int>(date.day), sec / 3600, sec / 60 % 60, sec % 60,
                                       static_cast<int>(us), api->TimeZone_UTC, api->DateTimeType);
}

}  // namespace qx::py
