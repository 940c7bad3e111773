// The hub's own limiter: the default count per masked URL, the delay queue and its re-dispatch
// order, cancellation out of the queue, and named policies that only raise alerts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "veklib/clock.h"
#include "wNet/RequestHub/http_rate_limiter.h"
#include "wNet/Telemetry/host_telemetry_standin.h"
#include "wNet/request/http_request.h"

namespace wnet_ratelimit_test {
namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using wNet::wHttpRateLimiter;
using wNet::wRequestRatelimitPolicy;

constexpr int32_t kCounterRefused = 163;
constexpr int32_t kCounterRedispatched = 164;
constexpr int64_t kWall = 1'700'000'000'000'000;

class HubLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vek::clock::UseManualClock(kWall);
    Telemetry().Reset();
    Telemetry().Install();
    limiter_.Init();
  }
  void TearDown() override {
    Telemetry().Remove();
    Telemetry().Reset();
    Vek::clock::UseRealClock();
  }
  static wNet::host_telemetry::TelemetryStandIn& Telemetry() {
    return wNet::host_telemetry::TelemetryStandIn::Instance();
  }
  // The fixture owns the requests until the test ends, because the limiter queues and returns
  // plain pointers. Each sits in its own unique_ptr, so growth of the vector moves the owners and
  // the addresses handed out stay valid.
  IHttpRequest* Make(const std::string& url) {
    requests_.push_back(std::make_unique<CHttpRequest>(HttpRequestCreateParam_s(7, url)));
    return requests_.back().get();
  }
  // `n` requests to `url`, each checked once; answers those refused.
  std::vector<IHttpRequest*> CheckMany(const std::string& url, int n) {
    std::vector<IHttpRequest*> refused;
    for (int i = 0; i < n; ++i) {
      IHttpRequest* request = Make(url);
      // A false answer also means the request has joined the delay queue, so the returned vector
      // lists the queue's new tail in order.
      if (!limiter_.Check(request)) refused.push_back(request);
    }
    return refused;
  }
  // A return value of 1 is expected even when nothing is due; whether requests came out shows in
  // the vector alone.
  std::vector<IHttpRequest*> TakeDue() {
    std::vector<IHttpRequest*> out;
    EXPECT_EQ(limiter_.TakeDueRequests(out), 1);
    return out;
  }
  // The clock counts microseconds, hence the factor of 1000. A failed ASSERT leaves this helper
  // but not the calling test, which would run on.
  static void AdvanceMs(int64_t ms) { ASSERT_TRUE(Vek::clock::Advance(ms * 1000)); }

  wHttpRateLimiter limiter_;
  std::vector<std::unique_ptr<CHttpRequest>> requests_;
};

TEST_F(HubLimiterTest, TenPerSecondPerMaskedUrl) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;  // checked in turn, once each
    size_t refused;
  };
  // No time passes between the cases, so each uses a path of its own to start from an empty count.
  // The eleven t values would all pass if the query value counted: each URL would then have one
  // request against a limit of ten.
  const std::vector<Case> cases = {
      {"eleven to one URL", std::vector<std::string>(11, "http://127.0.0.1:1/a"), 1},
      {"ten to one URL", std::vector<std::string>(10, "http://127.0.0.1:1/b"), 0},
      {"masked query values share a count",
       {"http://127.0.0.1:1/c?t=1", "http://127.0.0.1:1/c?t=2", "http://127.0.0.1:1/c?t=3", "http://127.0.0.1:1/c?t=4",
        "http://127.0.0.1:1/c?t=5", "http://127.0.0.1:1/c?t=6", "http://127.0.0.1:1/c?t=7", "http://127.0.0.1:1/c?t=8",
        "http://127.0.0.1:1/c?t=9", "http://127.0.0.1:1/c?t=10", "http://127.0.0.1:1/c?t=11"},
       1},
      {"distinct paths do not", {"http://127.0.0.1:1/d1", "http://127.0.0.1:1/d2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = limiter_.DelayedCount();
    const size_t counted = Telemetry().CounterCount(kCounterRefused);
    size_t refused = 0;
    for (const std::string& url : c.urls) refused += limiter_.Check(Make(url)) ? 0 : 1;
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(limiter_.DelayedCount() - before, c.refused);
    EXPECT_EQ(Telemetry().CounterCount(kCounterRefused) - counted, c.refused);
  }
  // A window later the URL has room again; CheckOnly never queues.
  AdvanceMs(1000);
  EXPECT_TRUE(limiter_.Check(Make("http://127.0.0.1:1/a")));
  // CheckOnly uses up room even though it does not queue: one Check and these nine fill the limit
  // of ten, so the next call is refused.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter_.CheckOnly(Make("http://127.0.0.1:1/a")));
  const size_t queued = limiter_.DelayedCount();
  EXPECT_FALSE(limiter_.CheckOnly(Make("http://127.0.0.1:1/a")));
  EXPECT_EQ(limiter_.DelayedCount(), queued);
}

TEST_F(HubLimiterTest, DueRequestsLeaveTenAtATimeInQueueOrder) {
  const std::vector<IHttpRequest*> old = CheckMany("http://127.0.0.1:1/q", 22);  // 12 refused
  ASSERT_EQ(old.size(), 12u);
  EXPECT_TRUE(TakeDue().empty());  // not yet waited more than 1000 ms
  AdvanceMs(1000);
  EXPECT_TRUE(TakeDue().empty());  // exactly 1000 ms is not more
  AdvanceMs(1);
  const std::vector<IHttpRequest*> newer = CheckMany("http://127.0.0.1:1/q", 11);
  ASSERT_EQ(newer.size(), 1u);

  // At 1001 ms all twelve old requests are due, but one call gives out ten. The newer one has
  // waited 0 ms and must stay.
  const std::vector<IHttpRequest*> taken = TakeDue();
  EXPECT_EQ(taken, std::vector<IHttpRequest*>(old.begin(), old.begin() + 10));
  // The counter rises once per batch that holds something, not once per request: ten requests add
  // 1, the next three add 1, the empty take adds nothing.
  EXPECT_EQ(Telemetry().CounterCount(kCounterRedispatched), 1u);
  AdvanceMs(1001);
  EXPECT_EQ(TakeDue(), (std::vector<IHttpRequest*>{old[10], old[11], newer[0]}));
  EXPECT_EQ(Telemetry().CounterCount(kCounterRedispatched), 2u);
  EXPECT_TRUE(TakeDue().empty());
  EXPECT_EQ(Telemetry().CounterCount(kCounterRedispatched), 2u);
}

TEST_F(HubLimiterTest, RedispatchedRequestRefusedAgainKeepsItsPlaceAndFirstRefusal) {
  const std::vector<IHttpRequest*> old = CheckMany("http://127.0.0.1:1/r", 22);
  ASSERT_EQ(old.size(), 12u);
  AdvanceMs(1001);
  // Ten of these fill the fresh window and one queues. Without them the re-dispatched requests
  // would find room and pass, and nothing would go back to the queue.
  const std::vector<IHttpRequest*> newer = CheckMany("http://127.0.0.1:1/r", 11);
  ASSERT_EQ(newer.size(), 1u);
  const std::vector<IHttpRequest*> taken = TakeDue();
  ASSERT_EQ(taken.size(), 10u);
  // The window is full again: the re-dispatched requests are refused and go back, in their places.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) EXPECT_FALSE(limiter_.Check(*it, true));
  // They went back from old[9] to old[0] and still come out as old[0] to old[9], ahead of old[10]
  // and old[11], which would lead had the ten joined the back.
  EXPECT_EQ(TakeDue(), taken);  // still due at once: their first refusal time stayed
  // Refused again without the flag, a request goes to the back with a new refusal time.
  for (IHttpRequest* request : taken) EXPECT_FALSE(limiter_.Check(request));
  AdvanceMs(1001);
  std::vector<IHttpRequest*> expected = {old[10], old[11], newer[0]};
  // The queue holds old[10], old[11], newer[0] and then the ten. All have waited 1001 ms, so the
  // batch size decides: three plus the first seven, while taken[7] to taken[9] stay behind.
  expected.insert(expected.end(), taken.begin(), taken.begin() + 7);
  EXPECT_EQ(TakeDue(), expected);
}

TEST_F(HubLimiterTest, RemoveDelayedRequestTakesTheOneWithTheId) {
  const std::vector<IHttpRequest*> refused = CheckMany("http://127.0.0.1:1/x", 14);
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(limiter_.RemoveDelayedRequest(refused[1]->GetRequestID()), refused[1]);
  // An id that has already left the queue gives null, just like one that was never in it.
  EXPECT_EQ(limiter_.RemoveDelayedRequest(refused[1]->GetRequestID()), nullptr);
  EXPECT_EQ(limiter_.RemoveDelayedRequest(L"no-such-id"), nullptr);
  AdvanceMs(1001);
  EXPECT_EQ(TakeDue(), (std::vector<IHttpRequest*>{refused[0], refused[2], refused[3]}));

  (void)CheckMany("http://127.0.0.1:1/x", 13);
  std::vector<IHttpRequest*> all;
  // Taking all ignores the wait: these three were refused at this very clock time.
  limiter_.TakeAllDelayed(all);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(limiter_.DelayedCount(), 0u);
  (void)CheckMany("http://127.0.0.1:1/x", 2);
  // The window is still full from the thirteen before, so both new requests were refused and there
  // are two to clear.
  limiter_.ClearDelayed();
  EXPECT_EQ(limiter_.DelayedCount(), 0u);
}

wRequestRatelimitPolicy Policy(const wchar_t* name, std::vector<wRequestRatelimitPolicy::Rule> rules) {
  wRequestRatelimitPolicy policy;
  policy.name = Vek::CStringT<wchar_t>(name);
  policy.rules = std::move(rules);
  return policy;
}

TEST_F(HubLimiterTest, NamedPoliciesShareRulesAndNeverHold) {
  const wchar_t* kFirst = L"http://127.0.0.1:1/named";
  const wchar_t* kSecond = L"http://127.0.0.1:1/other";
  // A rule starts with its count and its window in milliseconds. Two policies that give equal
  // rules use one counter, which the lookups below rely on.
  const wRequestRatelimitPolicy::Rule one_per_second{1, 1000, 1, 0};
  const wRequestRatelimitPolicy::Rule five_per_minute{5, 60'000, 0, 0};
  limiter_.AddRequestRatelimitPolicy({Policy(kFirst, {one_per_second, five_per_minute, {0, 1000, 0, 0}, {1, 0, 0, 0}}),
                                      Policy(kSecond, {one_per_second}), Policy(L"", {one_per_second}),
                                      Policy(L"http://127.0.0.1:1/none", {})});
  limiter_.AddRequestRatelimitPolicy({Policy(kFirst, {one_per_second})});  // again: no duplicate
  // Of the four rules given, the one with count 0 and the one with window 0 are dropped, which
  // leaves 2.
  EXPECT_EQ(limiter_.PolicyRuleCount(Vek::CStringT<wchar_t>(kFirst)), 2u);
  EXPECT_EQ(limiter_.PolicyRuleCount(Vek::CStringT<wchar_t>(kSecond)), 1u);
  EXPECT_EQ(limiter_.PolicyRuleCount(Vek::CStringT<wchar_t>(L"http://127.0.0.1:1/none")), 0u);
  // The two policies keep three rules between them, but only two distinct ones, hence two
  // counters.
  EXPECT_EQ(limiter_.SharedCounterCount(), 2u);

  // The policy refuses the second request within its second, yet the request goes.
  const auto shared = limiter_.FindSharedCounter(one_per_second);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(limiter_.Check(Make("http://127.0.0.1:1/named")));
  EXPECT_EQ(shared->handler.AlertCount(), 0u);
  EXPECT_TRUE(limiter_.Check(Make("http://127.0.0.1:1/named")));
  EXPECT_EQ(shared->handler.AlertCount(), 1u);
  EXPECT_EQ(shared->handler.LastAlert().at("policyName"), "http://127.0.0.1:1/named");
  // The rule with the lower count is asked first and stops the walk: five-per-minute counted once.
  EXPECT_EQ(limiter_.FindSharedCounter(five_per_minute)->collector.Count(5, true), 1u);
  // CheckOnly does not run the named policies.
  EXPECT_TRUE(limiter_.CheckOnly(Make("http://127.0.0.1:1/other")));
  // The second policy shares the one-per-second counter, which is already full, so running the
  // policies here would have raised a second alert.
  EXPECT_EQ(shared->handler.AlertCount(), 1u);

  limiter_.RemoveRequestRatelimitPolicy(Vek::CStringT<wchar_t>(kFirst));
  EXPECT_EQ(limiter_.PolicyRuleCount(Vek::CStringT<wchar_t>(kFirst)), 0u);
  EXPECT_EQ(limiter_.FindSharedCounter(one_per_second), shared);  // still used by the second
  // No other policy uses this rule, so its counter goes with the first policy.
  EXPECT_EQ(limiter_.FindSharedCounter(five_per_minute), nullptr);
  limiter_.RemoveRequestRatelimitPolicy(Vek::CStringT<wchar_t>(L""));
  limiter_.RemoveRequestRatelimitPolicy(Vek::CStringT<wchar_t>(kSecond));
  EXPECT_EQ(limiter_.SharedCounterCount(), 0u);
}

}  // namespace
}  // namespace wnet_ratelimit_test
