// The hub's response hook with real responses from the loopback server: which 429 and 503 answers
// mark their request as refused by the server, and what they make the scheduler's check refuse
// afterwards, until the clock passes the retry and the policy windows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "loopback_http_server.h"
#include "ratelimit_test_util.h"
#include "wNet/request/http_request.h"

namespace wnet_ratelimit_test {
namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using namespace wNet::ratelimit;

// kManualWallMicros + 90 s.
constexpr const char* kDate90sAhead = "Tue, 14 Nov 2023 22:14:50 GMT";

// `keep_head`: the request keeps its response head (as the client's requests do); otherwise the
// hook finds only what libcurl kept of the last response.
std::unique_ptr<IHttpRequest> Make(const std::string& url, bool keep_head = true) {
  auto request = std::make_unique<CHttpRequest>(HttpRequestCreateParam_s(7, url));
  if (keep_head) request->SetAsNeedParseResponseHead();
  return request;
}

std::unique_ptr<IHttpRequest> Exchange(LoopbackHttpServer& server, const std::string& path, bool keep_head = true) {
  auto request = Make(server.Url(path), keep_head);
  const size_t before = server.RequestCount();
  EXPECT_EQ(request->SyncEmitRequest(), 1);
  EXPECT_TRUE(server.WaitForRequests(before + 1, std::chrono::seconds(10)));
  return request;
}

struct Case {
  const char* name;
  ScriptedResponse response;
  bool marks_request;      // the request itself becomes refused by the server (131)
  int64_t marked_ms;       // its retry-after (-1: the random default)
  const char* later_path;  // a later request checked by the scheduler
  int later_error;         // 0: goes; else the error code it is refused with
  int64_t clear_after_ms;  // the later request goes again after this much more time (-1: the marked retry)
};

ScriptedResponse Limited(int status, std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedResponse response = ScriptedResponse::Text(status, "limited");
  response.WithHeader("qx-ratelimit-version", "1");
  for (auto& [name, value] : headers) response.WithHeader(name, value);
  return response;
}

TEST(RateLimitedResponse, FourTwentyNineAndFiveOhThreeFromARealServer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  std::vector<Case> cases = {
      {"429 seconds", Limited(429, {{"Retry-After", "120"}}), true, 120'000, "/api/seconds", 132, 120'000},
      {"429 date", Limited(429, {{"Retry-After", kDate90sAhead}}), true, 90'000, "/api/date", 132, 90'000},
      {"429 zero-padded", Limited(429, {{"Retry-After", "00000120"}}), true, 120'000, "/api/padded", 132, 120'000},
      {"429 unreadable", Limited(429, {{"Retry-After", "later"}}), true, -1, "/api/unreadable", 132, -1},
      {"429 pattern", Limited(429, {{"Retry-After", "5"}, {"qx-ratelimit-api-pattern", "/api/item/{id}"}}), true,
       5'000, "/api/item/77", 132, 5'000},
      {"429 host scope", Limited(429, {{"Retry-After", "7"}, {"QX-RateLimit-Scope", "Host"}}), true, 7'000,
       "/anything/else", 132, 7'000},
      {"429 service scope", Limited(429, {{"Retry-After", "7"}, {"qx-ratelimit-scope", "service"}}), true, 7'000,
       "/api/service", 0, 0},
      {"503 retry ignored, policy kept",
       Limited(503, {{"Retry-After", "30"}, {"RateLimit-Policy", "\"once\";q=1;w=60"}}), false, 0, "/api/busy", 133,
       60'000},
      {"200 with RateLimit only", Limited(200, {{"RateLimit", "limit=5, remaining=4"}}), false, 0, "/api/info", 0, 0},
      {"no version header", ScriptedResponse::Text(429, "x").WithHeader("Retry-After", "120"), false, 0, "/api/plain",
       0, 0},
  };
  // Requests that keep their response head and requests that keep none count alike.
  for (bool keep_head : {true, false}) {
    SCOPED_TRACE(keep_head ? "response head kept" : "no response head kept");
    // Exchanges first, on the real clock; the table then runs on the manual one.
    std::vector<std::unique_ptr<IHttpRequest>> answered;
    for (const Case& c : cases) {
      const std::string path = c.name == std::string("429 pattern")      ? "/api/item/1"
                               : c.name == std::string("429 host scope") ? "/api/host"
                                                                          : c.later_path;
      server.SetResponse(path, c.response);
      answered.push_back(Exchange(server, path, keep_head));
    }

    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      ServerLimitingScope scope;
      IHttpRequest* request = answered[i].get();
      request->SetRateLimitDecision(wNet::RateLimitDecision());
      OnRateLimitedResponse(request);
      const wNet::RateLimitDecision& marked = request->GetRateLimitDecision();
      EXPECT_EQ(marked.blocked, c.marks_request ? 1 : 0);
      if (c.marks_request) {
        EXPECT_EQ(marked.reason, wNet::RateLimitReason_ServerRateLimited);
        EXPECT_EQ(request->GetMakerErrorCode(), 131u);
        EXPECT_EQ(request->GetRateLimitText().str().rfind("type=server;reason=serverratelimited;retry_after_ms=", 0), 0u);
        if (c.marked_ms >= 0) {
          EXPECT_EQ(marked.retry_after_ms, c.marked_ms);
        } else {
          EXPECT_GE(marked.retry_after_ms, kRandomRetryMinMs);
          EXPECT_LE(marked.retry_after_ms, kRandomRetryMaxMs);
        }
        EXPECT_EQ(marked.retry_at_ns, MonotonicNowNs() + marked.retry_after_ms * 1'000'000);
      }

      // A request after the answer: the first goes through the policy's quota, the next is checked.
      auto first = Make(server.Url(c.later_path));
      const bool first_refused = CheckL3RateLimit(first.get());
      auto later = Make(server.Url(c.later_path));
      const bool refused = first_refused || CheckL3RateLimit(later.get());
      EXPECT_EQ(refused, c.later_error != 0);
      if (c.later_error == 0) continue;
      IHttpRequest* refused_request = first_refused ? first.get() : later.get();
      EXPECT_EQ(refused_request->GetRateLimitDecision().ToErrorCode(), c.later_error);
      EXPECT_EQ(refused_request->GetMakerErrorCode(), static_cast<uint32_t>(c.later_error));
      EXPECT_EQ(ServerLimitingScope::Hook()->GetLastRejectErrorCode(), c.later_error);
      EXPECT_GE(ServerLimitingScope::Hook()->GetRejectCount(), 1);

      const int64_t clear_after_ms = c.clear_after_ms >= 0 ? c.clear_after_ms : marked.retry_after_ms;
      ServerLimitingScope::AdvanceMs(clear_after_ms - 1);
      auto still = Make(server.Url(c.later_path));
      EXPECT_TRUE(CheckL3RateLimit(still.get()));
      ServerLimitingScope::AdvanceMs(1);
      auto again = Make(server.Url(c.later_path));
      EXPECT_FALSE(CheckL3RateLimit(again.get()));
    }
  }
}

TEST(RateLimitedResponse, SkippedWhenAlreadyRefusedDisabledOrWithoutService) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/api/x", Limited(429, {{"Retry-After", "120"}}));
  auto request = Exchange(server, "/api/x");

  {
    ServerLimitingScope scope;
    wNet::RateLimitDecision own;
    own.blocked = 1;
    own.reason = wNet::RateLimitReason_RetryWaiting;
    request->SetRateLimitDecision(own);
    OnRateLimitedResponse(request.get());  // never left: not a response
    EXPECT_EQ(request->GetRateLimitDecision().reason, wNet::RateLimitReason_RetryWaiting);
    EXPECT_EQ(ServerRateLimitRegistry::Instance().EntryCount(), 0u);
    OnRateLimitedResponse(nullptr);
  }
  {
    ServerLimitingScope scope(false);
    request->SetRateLimitDecision(wNet::RateLimitDecision());
    OnRateLimitedResponse(request.get());
    EXPECT_EQ(request->GetRateLimitDecision().blocked, 0);
    EXPECT_EQ(ServerRateLimitRegistry::Instance().EntryCount(), 0u);
    EXPECT_FALSE(CheckL3RateLimit(request.get()));
  }
  // Without the URL request service nothing is split, so nothing happens.
  GetRateLimitTestHook()->SetServerLimitingOverride(1);
  request->SetRateLimitDecision(wNet::RateLimitDecision());
  OnRateLimitedResponse(request.get());
  EXPECT_EQ(request->GetRateLimitDecision().blocked, 0);
  EXPECT_EQ(ServerRateLimitRegistry::Instance().EntryCount(), 0u);
  GetRateLimitTestHook()->Reset();
}

TEST(RateLimitedResponse, SchedulerRejectIsLoggedAndCounted) {
  ServerLimitingScope scope;
  GetRateLimitTestHook()->InjectRetryAfter("/api/log", "127.0.0.1", 1, 4'000);
  auto request = Make("http://127.0.0.1:1/api/log?q=1");
  request->SetPriority(1);
  ambit::ClearMemoryLog();
  ASSERT_TRUE(CheckL3RateLimit(request.get()));
  EXPECT_EQ(GetRateLimitTestHook()->GetRejectCount(), 1);
  EXPECT_EQ(GetRateLimitTestHook()->GetLastRejectErrorCode(), 132);
  EXPECT_EQ(request->GetRateLimitText().str(), "type=server;reason=retrywaiting;retry_after_ms=4000");
  bool logged = false;
  for (const auto& entry : ambit::MemoryLogSnapshot()) {
    if (entry.message.find("[wHttpRequestScheduler] L3 ratelimit reject requestid=") == std::string::npos) continue;
    logged = true;
    EXPECT_NE(entry.message.find(" host=127.0.0.1 api=/api/log reason=5 retry_after_ms=4000 vorl_error=132 priority=1"),
              std::string::npos)
        << entry.message;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(RateLimitTopNTrackingAggregator::GetInstance().HitCount("127.0.0.1/api/log"), 1u);
}

}  // namespace
}  // namespace wnet_ratelimit_test
