// A storm of 429 answers through the hub: a loopback server answers hundreds of mixed requests
// with the server rate-limit headers; later requests are refused at once (urgent ones still go);
// everything goes again once the platform clock passes the retry and the policy windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/class_registry.h"
#include "loopback_http_server.h"
#include "runner_test_util.h"
#include "veklib/clock.h"
#include "wNet/RequestHub/web_rate_limit.h"
#include "wNet/client/client_faces.h"
#include "wNet/request/url_helpers.h"

namespace wnet_runner_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// A bound, never a time the test expects: a storm of a hundred requests through the hub takes tens of
// seconds under ThreadSanitizer on a loaded machine.
constexpr std::chrono::milliseconds kWait{120000};

// The module's URL splitter, as the request client serves it.
class UrlSplitter : public wNet::IUrlRequestUtil {
 public:
  Vek::CStringT<char> MimeTypeFromExt(const Vek::CStringT<char>& /*ext*/) override { return {}; }
  int UrlEncode_s(const Vek::CSensitiveStringT<char>& /*text*/, Vek::CSensitiveStringT<char>& /*out*/) override { return 0; }
  int UrlEncode_s(const Vek::CStringT<char>& /*text*/, Vek::CStringT<char>& /*out*/) override { return 0; }
  int UrlDecode_s(const Vek::CStringT<char>& /*text*/, Vek::CStringT<char>& /*out*/, int /*flag*/) override { return 0; }
  Vek::CStringT<char> ReplaceValue(const Vek::CStringT<char>& text, const Vek::CStringT<char>& /*key*/,
                                   const Vek::CStringT<char>& /*replacement*/, int /*mode*/) override {
    return text;
  }
  Vek::CStringT<char> ReplaceEmailUrlPII(const Vek::CStringT<char>& text) override { return text; }
  Vek::CStringT<wchar_t> GetDefaultUserAgent() override { return {}; }
  int ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                         Vek::CStringT<char>& path, Vek::CStringT<char>& query) override {
    return QV_webservice::httprequest::ParseUrlComponents(url, scheme, host, path, query) ? 1 : 0;
  }
  int ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                                 Vek::CStringT<char>& path, Vek::CStringT<char>& query,
                                 Vek::CStringT<char>& port) override {
    return QV_webservice::httprequest::ParseUrlComponentsWithPort(url, scheme, host, path, query, port) ? 1 : 0;
  }
  uint32_t SplitMakerErrorCode(const uint32_t& code, uint8_t /*part*/) override { return code; }
};

// A sink that owns what it gets and keeps what the owner would see.
struct Outcome {
  int status = 0;
  int blocked = 0;
  uint32_t maker_error = 0;
  std::string reject_text;
};
class OutcomeSink : public IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    const std::string id = Vek::WideToUtf8(request->GetRequestID().view());
    Outcome& o = outcomes[id];
    ++delivered[id];
    o.status = request->GetHttpStatus();
    o.blocked = request->GetRateLimitDecision().blocked;
    o.maker_error = request->GetMakerErrorCode();
    o.reject_text = std::string(request->GetRateLimitText().view());
    delete request;
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  size_t Count() const {
    size_t n = 0;
    for (const auto& [id, c] : delivered) n += static_cast<size_t>(c);
    return n;
  }
  std::map<std::string, Outcome> outcomes;
  std::map<std::string, int> delivered;
};

std::string HttpDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

struct StormRow {
  const char* name;
  int status;                // the storm's answer
  std::string retry_after;   // "" for a date 90 s ahead
  int64_t retry_ms;          // what the registry must hold
  const char* scope;
};

TEST(HubRateLimitStorm, LaterRequestsAreRefusedAtOnceUrgentOnesGoAndAllGoAgainAfterTheRetry) {
  constexpr int kStorm = 100;    // mixed urgent and ordinary, answered with the storm
  constexpr int kRefused = 20;   // ordinary ones during the retry
  constexpr int kUrgent = 5;     // urgent ones during the retry
  constexpr int kAfter = 10;     // ordinary ones once the clock passed everything
  const std::vector<StormRow> rows = {
      {"Retry-After in seconds, host scope", 429, "120", 120'000, "host"},
      {"Retry-After with leading zeros is not a day", 429, "00000120", 120'000, "host"},
      {"Retry-After as an HTTP date", 429, "", 90'000, "host"},
  };
  UrlSplitter splitter;
  host::RegisterClassObject("com.vorl.module.wNet", wNet::kRequestUtilClassId,
                            static_cast<wNet::IUrlRequestUtil*>(&splitter));
  wNet::ratelimit::IRateLimitTestHook* hook = wNet::ratelimit::GetRateLimitTestHook();
  for (const StormRow& row : rows) {
    SCOPED_TRACE(row.name);
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    hook->Reset();
    hook->SetServerLimitingOverride(1);
    std::atomic<bool> storm{true};
    LoopbackHttpServer server;
    ASSERT_TRUE(server.ok());
    const std::string retryAfter =
        row.retry_after.empty() ? HttpDate(Vek::clock::WallMicros() / 1'000'000 + 90) : row.retry_after;
    server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
    server.SetHandler("/api", [&](const RecordedRequest&) {
      if (!storm.load()) return ScriptedResponse::Text(200, "ok");
      return ScriptedResponse::Text(row.status, "slow down")
          .WithHeader("qx-ratelimit-version", "1")
          .WithHeader("qx-ratelimit-scope", row.scope)
          .WithHeader("RateLimit-Policy", "\"burst\";q=1000;w=60")
          .WithHeader("Retry-After", retryAfter);
    });
    OutcomeSink sink;
    {
      host::MainLoop loop;
      platform::settings::Set("experiment.RequestHub", true);
      auto runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
      loop.SetIdleCallback([&] { runner->HeartBeat(); });
      int emitted = 0;
      int ordinary = 0;
      auto emit = [&](const std::string& id, bool urgent) {
        // One path for every request (the key of a host-scope limit is the host), with a distinct
        // query value: the hub limiter masks it and counts them on one key, so keep each burst
        // under its ten per second by moving the clock.
        const std::string url = server.Url("/api?n=" + id) + (urgent ? "&via=conf/" : "");
        HttpRequestCreateParam_s param(0, Vek::CStringT<char>(url));
        auto* r = new CHttpRequest(param);
        r->SetRequestID(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(id)));
        // Every other one keeps no response head: the server's limits count for it all the same.
        if (emitted % 2 == 0) r->SetAsNeedParseResponseHead();
        if (!urgent && ++ordinary % 10 == 0) {
          ASSERT_TRUE(Vek::clock::Advance(1'001'000));
        }
        ++emitted;
        ASSERT_EQ(runner->EmitAsyncHttpRequest(r, 0), 1) << id;
      };
      for (int i = 0; i < kStorm; ++i) emit("storm" + std::to_string(i), i % 3 == 0);
      ASSERT_TRUE(loop.RunUntil([&] { return sink.Count() == static_cast<size_t>(kStorm); }, kWait));
      EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kStorm));
      for (int i = 0; i < kStorm; ++i) {
        const Outcome& o = sink.outcomes["storm" + std::to_string(i)];
        EXPECT_EQ(o.status, row.status) << i;
        EXPECT_EQ(o.blocked, 1) << i;
        EXPECT_EQ(o.maker_error, 131u) << i << " (server rate limited)";
      }
      // During the retry: ordinary requests are refused at once and reach their owner as failures;
      // urgent ones still go out.
      const size_t before = server.RequestCount();
      for (int i = 0; i < kRefused; ++i) emit("refused" + std::to_string(i), false);
      for (int i = 0; i < kUrgent; ++i) emit("urgent" + std::to_string(i), true);
      ASSERT_TRUE(loop.RunUntil([&] { return sink.Count() == static_cast<size_t>(kStorm + kRefused + kUrgent); }, kWait));
      EXPECT_EQ(server.RequestCount(), before + kUrgent);
      for (int i = 0; i < kRefused; ++i) {
        const Outcome& o = sink.outcomes["refused" + std::to_string(i)];
        EXPECT_EQ(o.blocked, 1) << i;
        EXPECT_NE(o.status, 200) << i;
        EXPECT_EQ(o.maker_error, 132u) << i << " (retry waiting)";
        EXPECT_EQ(o.reject_text.rfind("type=server;reason=retrywaiting;retry_after_ms=", 0), 0u) << o.reject_text;
        const int64_t left = std::stoll(o.reject_text.substr(o.reject_text.rfind('=') + 1));
        EXPECT_GT(left, row.retry_ms - 60'000) << o.reject_text;
        EXPECT_LE(left, row.retry_ms) << o.reject_text;
      }
      EXPECT_EQ(hook->GetRejectCount(), kRefused);
      EXPECT_EQ(hook->GetLastRejectErrorCode(), 132);
      // Past the retry and the policy windows everything goes again.
      storm.store(false);
      ASSERT_TRUE(Vek::clock::Advance((row.retry_ms + 61'000) * 1000));
      const size_t beforeAfter = server.RequestCount();
      for (int i = 0; i < kAfter; ++i) emit("after" + std::to_string(i), false);
      ASSERT_TRUE(loop.RunUntil(
          [&] { return sink.Count() == static_cast<size_t>(kStorm + kRefused + kUrgent + kAfter); }, kWait));
      EXPECT_EQ(server.RequestCount(), beforeAfter + kAfter);
      for (int i = 0; i < kAfter; ++i) EXPECT_EQ(sink.outcomes["after" + std::to_string(i)].status, 200) << i;
      // Exactly once each: what the server saw plus what was refused is what was emitted.
      EXPECT_EQ(server.RequestCount() + static_cast<size_t>(kRefused), static_cast<size_t>(emitted));
      for (const auto& [id, c] : sink.delivered) EXPECT_EQ(c, 1) << id;
      runner.reset();
      platform::settings::Set("experiment.RequestHub", Json::Value());
    }
    Vek::clock::UseRealClock();
  }
  hook->Reset();
  host::RegisterClassObject("com.vorl.module.wNet", wNet::kRequestUtilClassId, nullptr);
}

TEST(HubRateLimitStorm, A503WithRetryAfterSetsNoRetryButItsPoliciesApply) {
  UrlSplitter splitter;
  host::RegisterClassObject("com.vorl.module.wNet", wNet::kRequestUtilClassId,
                            static_cast<wNet::IUrlRequestUtil*>(&splitter));
  wNet::ratelimit::IRateLimitTestHook* hook = wNet::ratelimit::GetRateLimitTestHook();
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  hook->Reset();
  hook->SetServerLimitingOverride(1);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(503, "busy")
                                .WithHeader("qx-ratelimit-version", "1")
                                .WithHeader("qx-ratelimit-scope", "host")
                                .WithHeader("RateLimit-Policy", "\"small\";q=3;w=60")
                                .WithHeader("Retry-After", "120"));
  OutcomeSink sink;
  {
    host::MainLoop loop;
    platform::settings::Set("experiment.RequestHub", true);
    auto runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
    loop.SetIdleCallback([&] { runner->HeartBeat(); });
    auto emit = [&](const std::string& id) {
      HttpRequestCreateParam_s param(0, Vek::CStringT<char>(server.Url("/p/" + id)));
      auto* r = new CHttpRequest(param);
      r->SetRequestID(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(id)));
      // The first keeps no response head; its answer's policy applies all the same.
      if (id != "first") r->SetAsNeedParseResponseHead();
      ASSERT_EQ(runner->EmitAsyncHttpRequest(r, 0), 1);
    };
    emit("first");
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Count() == 1; }, kWait));
    EXPECT_EQ(sink.outcomes["first"].status, 503);
    EXPECT_EQ(sink.outcomes["first"].blocked, 0) << "a 503 is no rate-limit refusal";
    // No retry is pending, but the policy allows three within its window.
    for (int i = 0; i < 5; ++i) emit("next" + std::to_string(i));
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Count() == 6; }, kWait));
    EXPECT_EQ(server.RequestCount(), 4u);
    int quota = 0;
    for (int i = 0; i < 5; ++i) {
      const Outcome& o = sink.outcomes["next" + std::to_string(i)];
      if (o.blocked == 1) {
        ++quota;
        EXPECT_EQ(o.maker_error, 133u);
        EXPECT_EQ(o.reject_text.rfind("type=server;reason=quota", 0), 0u) << o.reject_text;
      } else {
        EXPECT_EQ(o.status, 503);
      }
    }
    EXPECT_EQ(quota, 2);
    runner.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }
  Vek::clock::UseRealClock();
  hook->Reset();
  host::RegisterClassObject("com.vorl.module.wNet", wNet::kRequestUtilClassId, nullptr);
}

}  // namespace
}  // namespace wnet_runner_test
