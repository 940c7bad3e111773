// The platform's rate-limit framework: sliding windows on the platform clock, forgetting keys, the
// all-pass executor, and exact counting when many threads check one key.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "veklib/clock.h"
#include "veklib/ratelimit/rate_limit_framework.h"

namespace wnet_ratelimit_test {
namespace {

using namespace RateLimitFramework;

constexpr int64_t kWall = 1'700'000'000'000'000;

class ManualClock {
 public:
  ManualClock() { Vek::clock::UseManualClock(kWall); }
  ~ManualClock() { Vek::clock::UseRealClock(); }
  static void AdvanceMs(int64_t ms) { ASSERT_TRUE(Vek::clock::Advance(ms * 1000)); }
};

class RecordingHandler : public IRateLimitHandler {
 public:
  void OnAlert(AlertData& data) override { alerts.push_back(data); }
  std::vector<AlertData> alerts;
};

TEST(RateLimitFramework, SlidingWindowPerTypeAndKey) {
  ManualClock clock;
  CounterRateLimit counter;
  DataCollector collector;
  RecordingHandler handler;
  ASSERT_TRUE(counter.addStrategy({5, 3, 1000, 0}, &collector, &handler));
  EXPECT_FALSE(counter.addStrategy({5, 0, 1000, 0}, nullptr, nullptr));
  EXPECT_FALSE(counter.addStrategy({5, 1, 0, 0}, nullptr, nullptr));
  counter.addDelegate({"apm_delegate"});

  // t=0: two; t=400: one more fills the window; t=999 still full; t=1000 the first two leave.
  struct Step {
    int64_t advance_ms;
    const char* key;
    bool allowed;
  };
  const Step steps[] = {
      {0, "a", true},    {0, "a", true},    {400, "a", true}, {0, "a", false}, {599, "a", false},
      {0, "b", true},    {1, "a", true},    {0, "a", true},   {0, "a", false}, {400, "a", true},
  };
  for (const Step& s : steps) {
    ManualClock::AdvanceMs(s.advance_ms);
    EXPECT_EQ(counter.checkLimit(5, s.key), s.allowed) << s.key << " +" << s.advance_ms;
  }
  EXPECT_TRUE(counter.checkLimit(6, "a"));  // no strategy of that type
  EXPECT_EQ(collector.Count(5, true), 7u);
  EXPECT_EQ(collector.Count(5, false), 3u);
  ASSERT_EQ(handler.alerts.size(), 3u);
  EXPECT_EQ(handler.alerts[0].at("key"), "a");
  EXPECT_EQ(handler.alerts[0].at("delegate.0"), "apm_delegate");
}

// A window holding many events drops expired ones from its front in steps (its store compacts as
// it goes): over many windows every answer matches a plain model of the sliding window.
TEST(RateLimitFramework, LargeWindowsStayExactAsOldEventsLeave) {
  ManualClock clock;
  CounterRateLimit counter;
  ASSERT_TRUE(counter.addStrategy({5, 100, 1000, 0}, nullptr, nullptr));
  std::deque<int64_t> admitted;  // the model: admitted times within the last 1000 ms
  int64_t now_ms = 0;
  for (int i = 0; i < 3000; ++i) {
    const int64_t step = (i * 7919) % 13;  // 0..12 ms, about 160 checks per second
    ManualClock::AdvanceMs(step);
    now_ms += step;
    while (!admitted.empty() && now_ms - admitted.front() >= 1000) admitted.pop_front();
    const bool expected = admitted.size() < 100;
    if (expected) admitted.push_back(now_ms);
    ASSERT_EQ(counter.checkLimit(5, "k"), expected) << "check " << i << " at " << now_ms << " ms";
  }
}

TEST(RateLimitFramework, KeysAreForgottenAfterTheirWindow) {
  ManualClock clock;
  CounterRateLimit counter;
  ASSERT_TRUE(counter.addStrategy({5, 10, 1000, 0}, nullptr, nullptr));
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(counter.checkLimit(5, "key" + std::to_string(i)));
  EXPECT_EQ(counter.KeyCount(), 500u);
  ManualClock::AdvanceMs(1000);
  EXPECT_TRUE(counter.checkLimit(5, "fresh"));
  EXPECT_EQ(counter.KeyCount(), 1u);
}

TEST(RateLimitFramework, AllPassExecutorCountsOnlyWhenEveryContextHasRoom) {
  ManualClock clock;
  IRateLimitContext* wide = CreateRateLimitContext({"wide", 3, 60'000, 0, 0});
  IRateLimitContext* tight = CreateRateLimitContext({"tight", 1, 1'000, 0, 0});
  ASSERT_NE(wide, nullptr);
  ASSERT_NE(tight, nullptr);
  EXPECT_EQ(CreateRateLimitContext({"zero", 0, 1'000, 0, 0}), nullptr);
  EXPECT_EQ(CreateRateLimitContext({"zero", 1, 0, 0, 0}), nullptr);
  IRateLimitExecutor* executor = GetAllPassExecutor();

  EXPECT_FALSE(executor->Execute({wide, tight, nullptr}).blocked);
  ManualClock::AdvanceMs(250);
  const RateLimitDecision refused = executor->Execute({wide, tight});
  EXPECT_TRUE(refused.blocked);
  EXPECT_EQ(refused.reason, kReasonQuota);
  EXPECT_EQ(refused.policy, "tight");
  EXPECT_EQ(refused.retry_after_ms, 750);
  EXPECT_EQ(refused.retry_at_ns, (Vek::clock::MonotonicMicros() + 750'000) * 1000);
  // Nothing was counted in "wide" by the refusal: two more fit there alone.
  EXPECT_FALSE(executor->Execute({wide}).blocked);
  EXPECT_FALSE(executor->Execute({wide}).blocked);
  const RateLimitDecision full = executor->Execute({tight, wide});
  EXPECT_EQ(full.policy, "wide");  // the longest wait decides
  EXPECT_EQ(full.retry_after_ms, 60'000 - 250);
  EXPECT_FALSE(executor->Execute({}).blocked);

  wide->increment();
  wide->decrement();
  wide->decrement();
  tight->decrement();
}

// Many threads on one key and one context: exactly the allowed number gets through. Run under --tsan.
TEST(RateLimitFramework, ExactUnderConcurrency) {
  ManualClock clock;
  CounterRateLimit counter;
  ASSERT_TRUE(counter.addStrategy({5, 100, 60'000, 0}, nullptr, nullptr));
  IRateLimitContext* context = CreateRateLimitContext({"shared", 50, 60'000, 0, 0});
  std::atomic<int> counted{0};
  std::atomic<int> executed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (counter.checkLimit(5, "one")) counted.fetch_add(1);
        context->increment();
        if (!GetAllPassExecutor()->Execute({context}).blocked) executed.fetch_add(1);
        context->decrement();
        (void)counter.checkLimit(5, std::string("k").append(std::to_string(i)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counted.load(), 100);
  EXPECT_EQ(executed.load(), 50);
  context->decrement();
}

}  // namespace
}  // namespace wnet_ratelimit_test
