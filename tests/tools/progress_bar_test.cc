#include "progress_bar.h"

#include <gtest/gtest.h>

namespace {

using wnet_get::ProgressBar;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

TEST(WnetGetProgress, LinesShowTheShareTheAmountsTheSpeedAndTheTimeLeft) {
  EXPECT_EQ(wnet_get::FormatBytes(512), "512 B");
  EXPECT_EQ(wnet_get::FormatBytes(4096), "4.0 KiB");
  EXPECT_EQ(wnet_get::FormatBytes(3 * kMiB + 512 * 1024), "3.5 MiB");
  EXPECT_EQ(wnet_get::FormatBytes(UINT64_MAX), "16.0 EiB");
  EXPECT_EQ(wnet_get::FormatDuration(7), "0:07");
  EXPECT_EQ(wnet_get::FormatDuration(754.2), "12:35");
  EXPECT_EQ(wnet_get::FormatDuration(3723), "1:02:03");
  EXPECT_EQ(wnet_get::FormatDuration(-1), "--:--");
  EXPECT_EQ(wnet_get::FormatDuration(1e300), "99:59:59");

  const std::string half = wnet_get::RenderProgressLine(5 * kMiB, 10 * kMiB, 1.0 * kMiB, 120);
  EXPECT_EQ(half.size(), 119u);  // the last column stays free, so the line never wraps
  EXPECT_NE(half.find(" 50.0%  5.0 MiB / 10.0 MiB  1.0 MiB/s  0:05 left"), std::string::npos) << half;
  const size_t bar = 120 - 62 - 1;
  EXPECT_EQ(half.substr(0, bar / 2), std::string(bar / 2, '#'));
  EXPECT_EQ(half[bar / 2], ' ');

  const std::string full = wnet_get::RenderProgressLine(200, 100, 50, 120);  // never past 100%
  EXPECT_NE(full.find("100.0%"), std::string::npos);
  EXPECT_NE(full.find("0:00 left"), std::string::npos);
  EXPECT_EQ(full.find(' '), bar);
  EXPECT_NE(wnet_get::RenderProgressLine(10, 100, 0, 120).find("-- B/s  --:-- left"), std::string::npos);
  EXPECT_EQ(wnet_get::RenderProgressLine(2048, 0, 1024, 80), "2.0 KiB  1.0 KiB/s");  // unknown total
  EXPECT_GE(wnet_get::RenderProgressLine(1, 2, 1, 0).size(), 20u);  // a narrow terminal still gets a bar
  EXPECT_EQ(wnet_get::RenderSummaryLine(3 * kMiB, 1.5), "3.0 MiB in 0:02, 2.0 MiB/s on average");
}

TEST(WnetGetProgress, DrawnOnlyAfterASecondAtMostTenTimesASecondAndEndedWithASummary) {
  const auto start = ProgressBar::Clock::time_point{} + 1h;
  ProgressBar bar(true, 120, start);
  EXPECT_TRUE(bar.Update(start, 0, 4 * kMiB).empty());
  EXPECT_TRUE(bar.Update(start + 999ms, kMiB, 4 * kMiB).empty());
  const std::string first = bar.Update(start + 1s, kMiB, 4 * kMiB);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], '\r');
  EXPECT_TRUE(bar.Update(start + 1050ms, kMiB + 1, 4 * kMiB).empty());
  // 1 MiB a second over the last seconds: 2 MiB left take two seconds.
  const std::string second = bar.Update(start + 2s, 2 * kMiB, 4 * kMiB);
  EXPECT_NE(second.find("2.0 MiB / 4.0 MiB  1.0 MiB/s  0:02 left"), std::string::npos) << second;
  const std::string last = bar.Finish(start + 4s, 4 * kMiB, 4 * kMiB);
  EXPECT_EQ(last.back(), '\n');
  EXPECT_NE(last.find("100.0%"), std::string::npos);
  EXPECT_NE(last.find("\n4.0 MiB in 0:04, 1.0 MiB/s on average\n"), std::string::npos) << last;

  ProgressBar quick(true, 60, start);  // a short transfer leaves nothing behind
  EXPECT_TRUE(quick.Update(start + 100ms, 10, 100).empty());
  EXPECT_TRUE(quick.Finish(start + 200ms, 100, 100).empty());
  ProgressBar off(false, 60, start);  // -s or stderr not a terminal
  EXPECT_TRUE(off.Update(start + 5s, 10, 100).empty());
  EXPECT_TRUE(off.Finish(start + 6s, 100, 100).empty());
}

TEST(WnetGetProgress, AnUploadFollowedByItsAnswerRestartsTheSpeed) {
  const auto start = ProgressBar::Clock::time_point{} + 1h;
  ProgressBar bar(true, 120, start);
  (void)bar.Update(start + 1s, 8 * kMiB, 8 * kMiB);  // the upload went out
  (void)bar.Update(start + 2s, 0, 2 * kMiB);         // the answer starts
  const std::string line = bar.Update(start + 3s, kMiB, 2 * kMiB);
  EXPECT_NE(line.find("1.0 MiB / 2.0 MiB  1.0 MiB/s  0:01 left"), std::string::npos) << line;
  // The summary counts both phases: what went out and what came back.
  const std::string last = bar.Finish(start + 4s, 2 * kMiB, 2 * kMiB);
  EXPECT_NE(last.find("\n10.0 MiB in 0:04, 2.5 MiB/s on average\n"), std::string::npos) << last;
}

}  // namespace
