/*
 * Reads the platform clock and converts microsecond instants to and from calendar fields: UTC with
 * its own day arithmetic, local time through mktime and localtime_r. A UTC conversion works on
 * whole days plus a rest, and the two day functions are inverses of each other. Splitting an
 * instant rounds toward the past, so times before 1970 still get fields in their normal ranges.
 * The server offset is shared by the whole process in two atomics, and server time reads 0 until
 * an offset is set.
 */
#include "veklib/vek_time.h"

#include <atomic>
#include <cmath>

#include "veklib/clock.h"

namespace Vek {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

std::atomic<bool> g_has_server_offset{false};
std::atomic<int64_t> g_server_offset_ms{0};

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table directly, so it must already be 1..12; HasValidValues checks it
  // before the day.
  return (month == 2 && IsLeap(year)) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before the division. On the last day of an era, doe 146096,
  // this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year
  // outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// C++ division truncates toward zero, so 1 is taken off an inexact quotient of opposite signs:
// FloorDiv(-1, 1000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool Time::Exploded::HasValidValues() const {
  if (year < 1601 || year > 30827) return false;
  if (month < 1 || month > 12) return false;
  if (day_of_month < 1 || day_of_month > DaysInMonth(year, month)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
  if (millisecond < 0 || millisecond > 999) return false;
  return true;
}

Time Time::Now() { return Time(clock::WallMicros()); }

Time Time::FromDoubleT(double seconds) {
  if (std::isnan(seconds)) return Time();
  const double us = seconds * 1e6;
  // Casting a double outside the int64 range is undefined, so both limits are applied slightly
  // inside it, before the cast.
  if (us >= 9.2e18) return Time(std::numeric_limits<int64_t>::max());
  if (us <= -9.2e18) return Time(std::numeric_limits<int64_t>::min());
  return Time(static_cast<int64_t>(us));
}

bool Time::FromUTCExploded(const Exploded& e, Time* out) {
  if (out == nullptr || !e.HasValidValues()) return false;
  const int64_t days = DaysFromCivil(e.year, e.month, e.day_of_month);
  // A second of 60 simply carries: 23:59:60 becomes 00:00:00 of the next day.
  const int64_t seconds = ((days * 24 + e.hour) * 60 + e.minute) * 60 + e.second;
  *out = Time(seconds * kMicrosPerSecond + e.millisecond * 1000);
  return true;
}

bool Time::FromLocalExploded(const Exploded& e, Time* out) {
  if (out == nullptr || !e.HasValidValues()) return false;
  struct tm t = {};
  t.tm_year = e.year - 1900;
  t.tm_mon = e.month - 1;
  t.tm_mday = e.day_of_month;
  t.tm_hour = e.hour;
  t.tm_min = e.minute;
  t.tm_sec = e.second;
  t.tm_isdst = -1;
  const time_t seconds = ::mktime(&t);
  if (seconds == static_cast<time_t>(-1) && !(t.tm_year == 69 && t.tm_mon == 11 && t.tm_mday == 31)) return false;
  *out = Time(detail::SaturatedAdd(detail::SaturatedMul(seconds, kMicrosPerSecond), e.millisecond * 1000));
  return true;
}

int64_t Time::MM_Svr_Now() {
  if (!g_has_server_offset.load(std::memory_order_acquire)) return 0;
  return detail::SaturatedAdd(Now().InMillisecondsSinceUnixEpoch(), g_server_offset_ms.load(std::memory_order_relaxed));
}

void Time::SetServerTimeOffset(int64_t offset_ms) {
  // The offset goes in before the flag is released, so a reader whose acquire load sees the flag
  // also sees an offset.
  g_server_offset_ms.store(offset_ms, std::memory_order_relaxed);
  g_has_server_offset.store(true, std::memory_order_release);
}

void Time::ClearServerTimeOffset() { g_has_server_offset.store(false, std::memory_order_release); }

time_t Time::ToTimeT() const { return static_cast<time_t>(FloorDiv(us_, kMicrosPerSecond)); }

int64_t Time::InMillisecondsSinceUnixEpoch() const { return FloorDiv(us_, 1000); }

void Time::UTCExplode(Exploded* out) const {
  if (out == nullptr) return;
  const int64_t days = FloorDiv(us_, kMicrosPerDay);
  // One microsecond before 1970 gives days -1 and a rest of 86399999999, which reads as 1969-12-31
  // 23:59:59.999.
  int64_t rest = us_ - days * kMicrosPerDay;  // 0 .. one day
  int64_t year = 0;
  CivilFromDays(days, &year, &out->month, &out->day_of_month);
  out->year = static_cast<int>(year);
  // The inner remainder is -6..6, so adding 11 (4 + 7) keeps the sum positive: day -1 gives 10 % 7
  // = 3, a Wednesday.
  out->day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  out->hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
  rest %= 3600 * kMicrosPerSecond;
  out->minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
  rest %= 60 * kMicrosPerSecond;
  out->second = static_cast<int>(rest / kMicrosPerSecond);
  out->millisecond = static_cast<int>((rest % kMicrosPerSecond) / 1000);
}

void Time::LocalExplode(Exploded* out) const {
  if (out == nullptr) return;
  const time_t seconds = ToTimeT();
  struct tm t = {};
  if (::localtime_r(&seconds, &t) == nullptr) {
    UTCExplode(out);
    return;
  }
  out->year = t.tm_year + 1900;
  out->month = t.tm_mon + 1;
  out->day_of_week = t.tm_wday;
  out->day_of_month = t.tm_mday;
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  // Floored like ToTimeT, so the fraction matches the seconds above: -1 microsecond gives second
  // -1 and millisecond 999.
  out->millisecond = static_cast<int>((us_ - FloorDiv(us_, kMicrosPerSecond) * kMicrosPerSecond) / 1000);
}

TimeTicks TimeTicks::Now() { return TimeTicks(clock::MonotonicMicros()); }

CTime::CTime(int year, int month, int day, int hour, int minute, int second, int dst) {
  const bool in_range = year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 &&
                        hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  if (!in_range) {
    t_ = -1;
    valid_ = false;
    return;
  }
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = dst < 0 ? -1 : (dst > 0 ? 1 : 0);
  t_ = ::mktime(&t);
  valid_ = t_ != static_cast<time_t>(-1);
}

CTime CTime::GetCurrentTime() { return CTime(Time::Now().ToTimeT()); }

// Validity rests on the flag, not on t_: a CTime built from a time_t of -1 is still valid. The
// getters below turn a false answer into 0.
bool CTime::Local(struct tm* out) const { return valid_ && ::localtime_r(&t_, out) != nullptr; }

int CTime::GetYear() const {
  struct tm t = {};
  return Local(&t) ? t.tm_year + 1900 : 0;
}
int CTime::GetMonth() const {
  struct tm t = {};
  return Local(&t) ? t.tm_mon + 1 : 0;
}
int CTime::GetDay() const {
  struct tm t = {};
  return Local(&t) ? t.tm_mday : 0;
}
int CTime::GetHour() const {
  struct tm t = {};
  return Local(&t) ? t.tm_hour : 0;
}
int CTime::GetMinute() const {
  struct tm t = {};
  return Local(&t) ? t.tm_min : 0;
}
int CTime::GetSecond() const {
  struct tm t = {};
  return Local(&t) ? t.tm_sec : 0;
}
// Shifted by one from tm_wday, which leaves 0 free to mean failure.
int CTime::GetDayOfWeek() const {
  struct tm t = {};
  return Local(&t) ? t.tm_wday + 1 : 0;
}

CStringT<char> CTime::Format(const char* format) const {
  struct tm t = {};
  if (format == nullptr || !Local(&t)) return CStringT<char>();
  char buffer[256];
  // strftime answers 0 when the text and its terminator do not fit, and the buffer is then
  // unspecified; passing n as the length keeps it from being read.
  const size_t n = std::strftime(buffer, sizeof(buffer), format, &t);
  return CStringT<char>(buffer, static_cast<int>(n));
}

}  // namespace Vek
