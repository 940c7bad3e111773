// Transfer speed of the commuter engine: the sampler's rules (300 ms apart, the first after a join
// not recorded), the statistics' stall limits and adaptive stall verdicts, and the dynamic upload
// speed control's caps and their release. Times are given to the pure operations; the handle's own
// sampling runs on the platform's manual clock.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "veklib/clock.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/commuter/commuter_speed.h"

namespace commuter_test {
namespace {

using commuter::commuter_speed_sampler;
using commuter::commuter_speed_stats;
using commuter::commuter_upload_speed_control;
using Change = commuter_upload_speed_control::change;

struct SampleCall {
  uint64_t position;
  int64_t ms;
  uint64_t kbps;  // answered
  bool recorded;
};

struct SamplerCase {
  const char* name;
  std::vector<SampleCall> calls;
};

TEST(CommuterSpeedSampler, SamplesFollowTheRules) {
  const std::vector<SamplerCase> cases = {
      {"first call remembers, first sample is answered but not recorded, then recorded",
       {{1000, 0, 0, false}, {1000 + 307200, 1000, 300, false}, {1000 + 2 * 307200, 2000, 300, true}}},
      {"calls within 300 ms take no sample and remember nothing",
       {{1000, 0, 0, false}, {5000, 300, 0, false}, {1000 + 102400, 500, 200, false}}},
      {"a remembered position of 0 keeps the next call a first one",
       {{0, 0, 0, false}, {4096, 400, 0, false}, {4096 + 1024 * 1000, 1400, 1000, false}}},
      {"speed is truncated to whole KiB/s",
       {{1, 0, 0, false}, {1 + 1023, 1000, 0, false}, {1 + 1023 + 3000, 2000, 2, true}}},
      {"a position behind the last one moved nothing",
       {{10000, 0, 0, false}, {20000, 400, 24, false}, {5000, 800, 0, true}}},
      {"offsets beyond 4 GiB are sampled whole",
       {{5000000000ull, 0, 0, false}, {5000000000ull + 1048576, 500, 2048, false}}},
  };
  for (const SamplerCase& c : cases) {
    SCOPED_TRACE(c.name);
    commuter_speed_sampler sampler;
    sampler.restart();
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(i);
      bool recorded = true;
      EXPECT_EQ(sampler.sample(c.calls[i].position, c.calls[i].ms, &recorded), c.calls[i].kbps);
      EXPECT_EQ(recorded, c.calls[i].recorded);
    }
  }
}

// Statistics from samples {seconds, KiB/s}.
commuter_speed_stats Stats(const std::vector<std::pair<int64_t, uint64_t>>& samples) {
  commuter_speed_stats stats;
  for (const auto& [time, kbps] : samples) stats.record(kbps, time);
  return stats;
}

std::vector<std::pair<int64_t, uint64_t>> Steady(uint64_t kbps, int count) {
  std::vector<std::pair<int64_t, uint64_t>> samples;
  for (int i = 0; i < count; ++i) samples.emplace_back(1000 + i, kbps);
  return samples;
}

TEST(CommuterSpeedStats, StallLimitsByClassAndSteadiness) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;
    int speed_class;
    int limit;
  };
  const std::vector<Case> cases = {
      {"no samples", {}, -1, 60},
      {"two samples", Steady(900, 2), -1, 60},
      {"steady 600 KiB/s", Steady(600, 5), 0, 15},
      {"steady 200 KiB/s", Steady(200, 5), 1, 27},
      {"steady 50 KiB/s", Steady(50, 5), 2, 54},
      {"steady 10 KiB/s", Steady(10, 5), 3, 81},
      {"steady 5 KiB/s (not above 5)", Steady(5, 5), 4, 135},
      {"unsteady around 200 KiB/s", {{1, 10}, {2, 10}, {3, 580}}, 1, 40},
      {"unsteady and slow", {{1, 0}, {2, 0}, {3, 12}}, 4, 202},
      {"exactly 500 KiB/s is class 1", Steady(500, 3), 1, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const commuter_speed_stats stats = Stats(c.samples);
    EXPECT_EQ(stats.speed_class(), c.speed_class);
    EXPECT_EQ(stats.stall_limit(), c.limit);
  }
  EXPECT_EQ(commuter::commuter_stall_limit(nullptr), 60);
}

TEST(CommuterSpeedStats, SamplesOlderThanAMinuteGoWhenANewOneComes) {
  commuter_speed_stats stats = Stats({{100, 10}, {130, 20}, {160, 30}});
  EXPECT_EQ(stats.size(), 3u);
  stats.record(40, 161);  // 100 is now 61 s older
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.samples().front().time, 130);
  EXPECT_DOUBLE_EQ(stats.mean(), 30.0);
  EXPECT_TRUE(stats.recently_moving());
  // Movement that left the window no longer counts.
  EXPECT_FALSE(Stats({{100, 10}, {161, 0}}).recently_moving());
  EXPECT_TRUE(Stats({{100, 10}, {160, 0}}).recently_moving());
}

TEST(CommuterSpeedStats, AdaptiveStallVerdicts) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;
    int64_t last_activity;
    int64_t now;
    bool stalled;
  };
  const std::vector<Case> cases = {
      {"no samples: not within 90 s", {}, 1000, 1090, false},
      {"no samples: after more than 90 s", {}, 1000, 1091, true},
      {"one sample: after more than 90 s", {{1000, 50}}, 1000, 1091, true},
      {"fast and steady: the floor of 27 s holds", Steady(600, 5), 1004, 1031, false},
      {"fast and steady: moving samples give 1.5 times 27", Steady(600, 5), 1004, 1045, true},
      {"fast and steady: not at 40 s", Steady(600, 5), 1004, 1044, false},
      {"three still samples: stalled past the limit", {{1000, 0}, {1001, 0}, {1002, 0}}, 1002, 1002 + 136, true},
      {"three still samples: not within the limit", {{1000, 0}, {1001, 0}, {1002, 0}}, 1002, 1002 + 135, false},
      {"slow but moving: 1.5 times 135", Steady(3, 4), 1003, 1003 + 202, false},
      {"slow but moving: past 202 s", Steady(3, 4), 1003, 1003 + 203, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stats(c.samples).adaptive_stalled(c.last_activity, c.now), c.stalled);
  }
}

TEST(CommuterUploadSpeedControl, CapsEngageAndLift) {
  struct Step {
    uint64_t kbps;
    Change change;
    int cap;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"40 KiB/s gets the 64 KiB/s cap at the third sample; three samples of 62 KiB/s lift it",
       {{40, Change::kNone, 0},
        {40, Change::kNone, 0},
        {40, Change::kCapped, 65536},
        {40, Change::kNone, 65536},
        {62, Change::kNone, 65536},
        {61, Change::kNone, 65536},
        {62, Change::kNone, 65536},
        {64, Change::kNone, 65536},
        {63, Change::kLifted, 0}}},
      {"100 KiB/s gets the 128 KiB/s cap",
       {{100, Change::kNone, 0}, {100, Change::kNone, 0}, {100, Change::kCapped, 131072}}},
      {"300 KiB/s gets 512; a later slower run moves the cap down to 64",
       {{300, Change::kNone, 0},
        {300, Change::kNone, 0},
        {300, Change::kCapped, 524288},
        {50, Change::kNone, 524288},
        {50, Change::kNone, 524288},
        {50, Change::kCapped, 65536}}},
      {"fast samples keep the cap off; the first slow one clears them",
       {{900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {40, Change::kNone, 0},
        {40, Change::kNone, 0},
        {40, Change::kCapped, 65536}}},
      {"mostly fast samples never cap",
       {{40, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {900, Change::kNone, 0},
        {40, Change::kNone, 0},
        {900, Change::kNone, 0}}},
      {"a zero sample decides nothing",
       {{0, Change::kNone, 0}, {0, Change::kNone, 0}, {0, Change::kNone, 0}, {0, Change::kNone, 0}}},
      {"ties between slow buckets give 512",
       {{40, Change::kNone, 0},
        {100, Change::kNone, 0},
        {40, Change::kNone, 0},
        {100, Change::kNone, 0},
        {300, Change::kNone, 0},
        {300, Change::kNone, 0},
        {300, Change::kCapped, 524288}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commuter_upload_speed_control control;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(control.step(c.steps[i].kbps * 1024), c.steps[i].change);
      EXPECT_EQ(control.cap(), c.steps[i].cap);
    }
  }
}

// A handle samples on the platform clock and records into its own and its session's statistics.
TEST(CommuterSpeedSampler, HandleSamplesOnThePlatformClockIntoItsSession) {
  Vek::clock::UseManualClock(1700000000LL * 1000000);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  {
    commuter::commuter_session_attr_t attr(L"speed", 4, L"", 0, 0);
    commuter::commuter_curlsession session(1, nullptr, attr, nullptr);
    auto* handle = new commuter::commuter_curlhandle(easy);
    ASSERT_TRUE(session.attach(handle, 0, 0));
    handle->mark_added(true);
    EXPECT_EQ(handle->sample(65536), 0u);  // remembered
    Vek::clock::Advance(200000);
    EXPECT_EQ(handle->sample(65536 * 2), 0u);  // too soon
    Vek::clock::Advance(800000);
    EXPECT_EQ(handle->sample(65536 + 102400), 100u);  // the first sample: not recorded
    EXPECT_EQ(handle->speed_stats().size(), 0u);
    Vek::clock::Advance(1000000);
    EXPECT_EQ(handle->sample(65536 + 102400 + 51200), 50u);
    EXPECT_EQ(handle->speed_stats().size(), 1u);
    EXPECT_EQ(session.speed_stats().size(), 1u);
    handle->mark_added(false);
    handle->mark_added(true);  // joined again: sampling starts over
    EXPECT_EQ(handle->sample(900000), 0u);
    Vek::clock::Advance(1000000);
    EXPECT_EQ(handle->sample(900000 + 1024), 1u);
    EXPECT_EQ(session.speed_stats().size(), 1u);
    session.detach(0);
  }
  curl_easy_cleanup(easy);
  Vek::clock::UseRealClock();
}

}  // namespace
}  // namespace commuter_test
