// Time values on the platform clock (veklib/clock.h), so a test that switches to the manual clock
// and advances it moves every one of them:
//
//   Vek::TimeDelta  a signed span in microseconds
//   Vek::Time       a wall-clock instant: microseconds since 1970-01-01 UTC (0 = null, "not set")
//   Vek::TimeTicks  a monotonic instant: microseconds on the monotonic clock (0 = null)
//   Vek::CTime      whole seconds (time_t), built from local calendar fields
//
// Arithmetic saturates at the int64 limits instead of overflowing, so times computed from outside
// input (server dates, header values) never wrap. All are plain values; any thread may use them.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <limits>

#include "veklib/cstring.h"

namespace Vek {

namespace detail {
constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
constexpr int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}
}  // namespace detail

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(detail::SaturatedMul(ms, 1000)); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(detail::SaturatedMul(s, 1'000'000)); }
  static constexpr TimeDelta FromMinutes(int64_t m) { return TimeDelta(detail::SaturatedMul(m, 60'000'000)); }
  static constexpr TimeDelta FromHours(int64_t h) { return TimeDelta(detail::SaturatedMul(h, 3'600'000'000)); }
  static constexpr TimeDelta FromDays(int64_t d) { return TimeDelta(detail::SaturatedMul(d, 86'400'000'000)); }
  static constexpr TimeDelta FromInternalValue(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta Max() { return TimeDelta(std::numeric_limits<int64_t>::max()); }

  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr int64_t InMicroseconds() const { return us_; }
  constexpr int64_t InMilliseconds() const { return us_ / 1000; }  // truncated toward zero
  constexpr int64_t InMillisecondsRoundedUp() const {
    return us_ / 1000 + ((us_ % 1000 > 0) ? 1 : 0);
  }
  constexpr int64_t InSeconds() const { return us_ / 1'000'000; }
  constexpr double InSecondsF() const { return static_cast<double>(us_) / 1e6; }
  constexpr double InMillisecondsF() const { return static_cast<double>(us_) / 1e3; }
  constexpr int64_t InMinutes() const { return us_ / 60'000'000; }
  constexpr bool is_zero() const { return us_ == 0; }
  constexpr bool is_negative() const { return us_ < 0; }

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(detail::SaturatedAdd(us_, o.us_)); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(detail::SaturatedSub(us_, o.us_)); }
  constexpr TimeDelta operator-() const { return TimeDelta(detail::SaturatedSub(0, us_)); }
  constexpr TimeDelta operator*(int64_t k) const { return TimeDelta(detail::SaturatedMul(us_, k)); }
  constexpr TimeDelta operator/(int64_t k) const { return k == 0 ? *this : TimeDelta(us_ / k); }
  TimeDelta& operator+=(TimeDelta o) { return *this = *this + o; }
  TimeDelta& operator-=(TimeDelta o) { return *this = *this - o; }
  friend constexpr auto operator<=>(TimeDelta, TimeDelta) = default;

 private:
  constexpr explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

class Time {
 public:
  // Calendar fields. month 1..12, day_of_week 0 (Sunday)..6, day_of_month 1..31, hour 0..23,
  // minute 0..59, second 0..60 (a leap second counts as the first second of the next minute),
  // millisecond 0..999.
  struct Exploded {
    int year = 0;
    int month = 0;
    int day_of_week = 0;
    int day_of_month = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    // Field ranges, the day within its month, and a year from 1601 to 30827 (day_of_week is not
    // checked: it is an output).
    bool HasValidValues() const;
  };

  constexpr Time() = default;

  // The wall clock of the platform clock.
  static Time Now();
  static constexpr Time UnixEpoch() { return Time(); }
  static constexpr Time FromInternalValue(int64_t us) { return Time(us); }
  static Time FromTimeT(time_t seconds) { return Time(detail::SaturatedMul(seconds, 1'000'000)); }
  static Time FromDoubleT(double seconds);
  static Time FromMillisecondsSinceUnixEpoch(int64_t ms) { return Time(detail::SaturatedMul(ms, 1000)); }
  // Builds a time from UTC or local calendar fields; false (out untouched) for invalid fields.
  static bool FromUTCExploded(const Exploded& exploded, Time* out);
  static bool FromLocalExploded(const Exploded& exploded, Time* out);

  // The server-adjusted wall clock in milliseconds since 1970, or 0 while the host has not given a
  // server time offset.
  static int64_t MM_Svr_Now();
  // The host sets the difference server clock minus local clock, in milliseconds.
  static void SetServerTimeOffset(int64_t offset_ms);
  static void ClearServerTimeOffset();

  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }
  time_t ToTimeT() const;  // whole seconds, rounded toward the past
  double ToDoubleT() const { return static_cast<double>(us_) / 1e6; }
  int64_t InMillisecondsSinceUnixEpoch() const;  // rounded toward the past
  void UTCExplode(Exploded* out) const;
  void LocalExplode(Exploded* out) const;

  constexpr Time operator+(TimeDelta d) const { return Time(detail::SaturatedAdd(us_, d.InMicroseconds())); }
  constexpr Time operator-(TimeDelta d) const { return Time(detail::SaturatedSub(us_, d.InMicroseconds())); }
  constexpr TimeDelta operator-(Time o) const { return TimeDelta::FromMicroseconds(detail::SaturatedSub(us_, o.us_)); }
  Time& operator+=(TimeDelta d) { return *this = *this + d; }
  Time& operator-=(TimeDelta d) { return *this = *this - d; }
  friend constexpr auto operator<=>(Time, Time) = default;

 private:
  constexpr explicit Time(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

class TimeTicks {
 public:
  constexpr TimeTicks() = default;

  // The monotonic clock of the platform clock.
  static TimeTicks Now();
  static constexpr TimeTicks FromInternalValue(int64_t us) { return TimeTicks(us); }

  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }

  constexpr TimeTicks operator+(TimeDelta d) const { return TimeTicks(detail::SaturatedAdd(us_, d.InMicroseconds())); }
  constexpr TimeTicks operator-(TimeDelta d) const { return TimeTicks(detail::SaturatedSub(us_, d.InMicroseconds())); }
  constexpr TimeDelta operator-(TimeTicks o) const {
    return TimeDelta::FromMicroseconds(detail::SaturatedSub(us_, o.us_));
  }
  friend constexpr auto operator<=>(TimeTicks, TimeTicks) = default;

 private:
  constexpr explicit TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// Whole seconds since 1970 (time_t) with local-time calendar access.
class CTime {
 public:
  CTime() = default;
  explicit CTime(time_t t) : t_(t) {}
  // Local calendar fields; dst: 1 summer time, 0 standard time, -1 let the C library decide.
  // Fields out of range (year below 1900, month outside 1..12, day outside 1..31, hour above 23,
  // minute above 59, second above 59) give an invalid time (GetTime() == -1, IsValid() false).
  // A day past the end of its month rolls into the next month, as the C library does.
  CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);

  static CTime GetCurrentTime();

  time_t GetTime() const { return t_; }
  bool IsValid() const { return valid_; }
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 (Sunday) .. 7
  // strftime of the local time; empty for an invalid time or a format that does not fit 256 bytes.
  CStringT<char> Format(const char* format) const;

 private:
  bool Local(struct tm* out) const;

  time_t t_ = 0;
  bool valid_ = true;
};

}  // namespace Vek
