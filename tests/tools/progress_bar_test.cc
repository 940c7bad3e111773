#include "progress_bar.h"

#include <gtest/gtest.h>

namespace {

using wnet_get::ProgressBar;
using namespace std::chrono_literals;

TEST(WnetGetProgress, LinesShowTheShareAndTheAmounts) {
  EXPECT_EQ(wnet_get::FormatBytes(512), "512 B");
  EXPECT_EQ(wnet_get::FormatBytes(4096), "4.0 KiB");
  EXPECT_EQ(wnet_get::FormatBytes(3 * 1024 * 1024 + 512 * 1024), "3.5 MiB");

  const std::string half = wnet_get::RenderProgressLine(50, 100, 80);
  EXPECT_EQ(half.size(), 79u);  // the last column stays free, so the line never wraps
  EXPECT_NE(half.find(" 50.0%  50 B / 100 B"), std::string::npos) << half;
  const size_t bar = 80 - 32 - 1;
  EXPECT_EQ(half.substr(0, bar / 2), std::string(bar / 2, '#'));
  EXPECT_EQ(half[bar / 2], ' ');

  const std::string full = wnet_get::RenderProgressLine(200, 100, 80);  // never past 100%
  EXPECT_NE(full.find("100.0%"), std::string::npos);
  EXPECT_EQ(full.find(' '), 47u);
  EXPECT_EQ(wnet_get::RenderProgressLine(2048, 0, 80), "2.0 KiB");  // unknown total
  EXPECT_GE(wnet_get::RenderProgressLine(1, 2, 0).size(), 20u);     // a narrow terminal still gets a bar
}

TEST(WnetGetProgress, DrawnOnlyAfterASecondAndAtMostTenTimesASecond) {
  const auto start = ProgressBar::Clock::time_point{} + 1h;
  ProgressBar bar(true, 60, start);
  EXPECT_TRUE(bar.Update(start + 999ms, 10, 100).empty());
  EXPECT_TRUE(bar.Finish(10, 100).empty());  // a short transfer leaves nothing behind
  const std::string first = bar.Update(start + 1s, 10, 100);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], '\r');
  EXPECT_TRUE(bar.Update(start + 1050ms, 20, 100).empty());
  EXPECT_FALSE(bar.Update(start + 1100ms, 30, 100).empty());
  const std::string last = bar.Finish(100, 100);
  EXPECT_EQ(last.back(), '\n');
  EXPECT_NE(last.find("100.0%"), std::string::npos);

  ProgressBar off(false, 60, start);  // -s or stderr not a terminal
  EXPECT_TRUE(off.Update(start + 5s, 10, 100).empty());
  EXPECT_TRUE(off.Finish(100, 100).empty());
}

}  // namespace
