/*
 * Checks the time types against a clock the tests can set, along with calendar conversion and
 * arithmetic at the ends of the range. Under the manual clock, wall time, ticks and CTime move
 * together by the amount advanced, so expected values are plain sums. The other tests use fixed
 * values, and the CTime test sets the time zone to UTC first so that local fields are predictable.
 * Clock and server offset outlive a single test, so the fixture puts both back.
 */
#include "veklib/vek_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "veklib/clock.h"

namespace {

using Vek::CTime;
using Vek::Time;
using Vek::TimeDelta;
using Vek::TimeTicks;

constexpr int64_t kStart = 1'700'000'000'123'456;  // 2023-11-14T22:13:20.123456Z

class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { Vek::clock::UseManualClock(kStart); }
  void TearDown() override {
    Vek::clock::UseRealClock();
    Time::ClearServerTimeOffset();
  }
};

TEST_F(ManualClock, EveryTimeTypeFollowsTheClock) {
  const Time t0 = Time::Now();
  const TimeTicks k0 = TimeTicks::Now();
  const CTime c0 = CTime::GetCurrentTime();
  EXPECT_EQ(t0.ToInternalValue(), kStart);
  // CTime keeps whole seconds, so the 123456 microseconds at the end of kStart are cut off.
  EXPECT_EQ(c0.GetTime(), kStart / 1'000'000);

  ASSERT_TRUE(Vek::clock::Advance(TimeDelta::FromSeconds(120).InMicroseconds()));
  EXPECT_EQ(Time::Now() - t0, TimeDelta::FromSeconds(120));
  EXPECT_EQ(TimeTicks::Now() - k0, TimeDelta::FromMinutes(2));
  EXPECT_EQ(CTime::GetCurrentTime().GetTime() - c0.GetTime(), 120);
  EXPECT_EQ((Time::Now() - t0).InMilliseconds(), 120'000);
}

TEST_F(ManualClock, ServerClockIsZeroUntilAnOffsetIsGiven) {
  EXPECT_EQ(Time::MM_Svr_Now(), 0);
  Time::SetServerTimeOffset(-1500);
  // The offset is in milliseconds and is added to the clock: 1'700'000'000'123 - 1500 =
  // 1'699'999'998'623.
  EXPECT_EQ(Time::MM_Svr_Now(), kStart / 1000 - 1500);
  Vek::clock::Advance(1000);
  EXPECT_EQ(Time::MM_Svr_Now(), kStart / 1000 + 1 - 1500);
  Time::ClearServerTimeOffset();
  EXPECT_EQ(Time::MM_Svr_Now(), 0);
}

TEST(TimeExploded, UtcRoundTripsAndRefusesInvalidFields) {
  struct Case {
    Time::Exploded e;
    int64_t seconds;
  };
  // The third number is the weekday with Sunday as 0, so 1970-01-01, a Thursday, has 4. The last
  // row lies one second past the range of a signed 32-bit count.
  const Case valid[] = {
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 0},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 951827696},
      {{1601, 1, 1, 1, 0, 0, 0, 0}, -11644473600},
      {{2038, 1, 2, 19, 3, 14, 8, 0}, 2147483648},
  };
  for (const auto& c : valid) {
    Time t;
    ASSERT_TRUE(Time::FromUTCExploded(c.e, &t)) << c.e.year;
    EXPECT_EQ(t.ToTimeT(), c.seconds);
    Time::Exploded back;
    t.UTCExplode(&back);
    EXPECT_EQ(back.year, c.e.year);
    EXPECT_EQ(back.month, c.e.month);
    EXPECT_EQ(back.day_of_month, c.e.day_of_month);
    EXPECT_EQ(back.day_of_week, c.e.day_of_week);
    EXPECT_EQ(back.hour, c.e.hour);
    EXPECT_EQ(back.second, c.e.second);
    EXPECT_EQ(back.millisecond, c.e.millisecond);
  }
  const Time::Exploded invalid[] = {
      {2001, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
      {2000, 13, 0, 1, 0, 0, 0, 0},   // month
      {1600, 1, 0, 1, 0, 0, 0, 0},    // year
      {2000, 1, 0, 1, 24, 0, 0, 0},   // hour
      {2000, 1, 0, 1, 0, 0, 61, 0},   // second
      {2000, 1, 0, 1, 0, 0, 0, 1000}, // millisecond
  };
  for (const auto& e : invalid) {
    // 42 is a marker that shows a refused conversion leaves its output alone.
    Time t = Time::FromInternalValue(42);
    EXPECT_FALSE(Time::FromUTCExploded(e, &t));
    EXPECT_EQ(t.ToInternalValue(), 42);
  }
  Time leap;
  // Second 60 is accepted for leap seconds and carries into the next minute, here into the new
  // year, while 61 is refused above.
  ASSERT_TRUE(Time::FromUTCExploded({2016, 12, 6, 31, 23, 59, 60, 0}, &leap));
  EXPECT_EQ(leap.ToTimeT(), 1483228800);  // 2017-01-01T00:00:00Z
}

TEST(TimeArithmetic, SaturatesInsteadOfWrapping) {
  const Time far = Time::FromInternalValue(std::numeric_limits<int64_t>::max() - 5);
  EXPECT_EQ((far + TimeDelta::FromDays(1)).ToInternalValue(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TimeDelta::FromSeconds(std::numeric_limits<int64_t>::max()), TimeDelta::Max());
  EXPECT_EQ(TimeDelta::FromMicroseconds(1999).InMilliseconds(), 1);
  EXPECT_EQ(TimeDelta::FromMicroseconds(1001).InMillisecondsRoundedUp(), 2);
  // Plain integer division would turn -1 microsecond into second 0; rounding down gives -1.
  EXPECT_EQ(Time::FromInternalValue(-1).ToTimeT(), -1);  // rounded toward the past
  EXPECT_EQ(Time::FromDoubleT(1.5).ToInternalValue(), 1'500'000);
  EXPECT_EQ(Time::FromTimeT(10).ToDoubleT(), 10.0);
}

TEST(CTimeTest, LocalFieldsAndInvalidInput) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  CTime t(2024, 3, 1, 10, 20, 30);
  ASSERT_TRUE(t.IsValid());
  EXPECT_EQ(t.GetTime(), 1709288430);
  EXPECT_EQ(t.GetYear(), 2024);
  // CTime counts Sunday as 1, unlike Exploded, where Sunday is 0 and Friday would be 5.
  EXPECT_EQ(t.GetDayOfWeek(), 6);  // Friday
  EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), "2024-03-01 10:20:30");
  // A day up to 31 is accepted in a shorter month and carried over: February 2024 has 29 days, so
  // the 30th becomes 1 March.
  EXPECT_EQ(CTime(2024, 2, 30, 0, 0, 0).GetTime(), CTime(2024, 3, 1, 0, 0, 0).GetTime());
  // Each value has one field just out of range. Second 60 is refused here, although
  // FromUTCExploded takes it.
  for (auto bad : {CTime(1899, 1, 1, 0, 0, 0), CTime(2024, 0, 1, 0, 0, 0), CTime(2024, 1, 32, 0, 0, 0),
                   CTime(2024, 1, 1, 24, 0, 0), CTime(2024, 1, 1, 0, 60, 0), CTime(2024, 1, 1, 0, 0, 60)}) {
    EXPECT_FALSE(bad.IsValid());
    EXPECT_EQ(bad.GetTime(), -1);
    EXPECT_EQ(bad.Format("%Y"), "");
  }
  Time::Exploded local;
  Time::FromTimeT(1709288430).LocalExplode(&local);
  EXPECT_EQ(local.hour, 10);
}

}  // namespace
