// The system time of the Windows stand-ins, on the platform clock.
#include <ctime>

#include "veklib/clock.h"
#include "win/cert_services.h"

namespace {

// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
// One microsecond is ten units of 100 ns.
constexpr uint64_t kFileTimeUnitsPerMicro = 10;

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time == nullptr) return;
  int64_t micros = Vek::clock::WallMicros();
  // One second after 1970 is 1,000,000 micros, so 10,000,000 units are added to the epoch. A clock
  // before 1970 is held at the epoch, as the unsigned conversion would wrap.
  uint64_t ticks = kFileTimeUnixEpoch + static_cast<uint64_t>(micros < 0 ? 0 : micros) * kFileTimeUnitsPerMicro;
  time->dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  // Read once, so the seconds and the milliseconds come from the same instant.
  int64_t micros = Vek::clock::WallMicros();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  // struct tm counts years from 1900 and months from 0.
  time->wYear = static_cast<WORD>(parts.tm_year + 1900);
  time->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  time->wDay = static_cast<WORD>(parts.tm_mday);
  time->wHour = static_cast<WORD>(parts.tm_hour);
  time->wMinute = static_cast<WORD>(parts.tm_min);
  time->wSecond = static_cast<WORD>(parts.tm_sec);
  // 1,234,567 micros are 1234 whole milliseconds, which leaves 234.
  time->wMilliseconds = static_cast<WORD>((micros / 1000) % 1000);
}
