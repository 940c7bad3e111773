// The asynchronous proxy adapter against the platform's proxy module (a resolve service on its own
// thread answering from the settings), alone and driving a request as the worker does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "counting_resolve_service.h"
#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "vekbiz/proxy_module.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/async_proxy_adapter.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::AsyncProxyAdapter;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// A flag set from another thread, waited for with a bound.
class Signal {
 public:
  // Notifies while still holding the mutex. The count only grows, so a Set that comes before the
  // wait is not lost.
  void Set() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // Returns true at once if Set has already run, and false only when the bound passes with the
  // count still at zero. The predicate also absorbs spurious wakeups.
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return count_ > 0; });
  }
  // Lets a test assert how often a callback ran: 0 for a cancelled resolve, 1 for a single answer.
  int count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

 private:
  // Guards count_, which the service's thread may raise while the test thread reads it.
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

Json::Value Answer(const std::string& prefix, std::initializer_list<std::pair<const char*, int>> proxies,
                   bool direct = false) {
  Json::Value rule(Json::objectValue);
  rule["url_prefix"] = prefix;
  rule["direct"] = direct;
  rule["proxies"] = Json::Value(Json::arrayValue);
  for (const auto& [scheme, port] : proxies) {
    Json::Value proxy(Json::objectValue);
    proxy["scheme"] = scheme;
    proxy["host"] = port == 0 ? "" : "127.0.0.1";
    proxy["port"] = port;
    rule["proxies"].append(proxy);
  }
  return rule;
}

// Loads the module for each test and puts a counting service in front of its resolve service, so
// tests can assert how many resolves and cancels got that far. Tests differ only in the settings
// they write before starting a resolve.
class AsyncProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::Set("proxy_module.enabled", true);
    ASSERT_TRUE(Vek::VekProxyModuleLoader::DynamicLoadVorlProxyModule(L""));
    // The module's own provider has to be fetched before the wrapper is installed in its place.
    // The enterprise adapter is handed back unchanged, so only the resolve side is intercepted.
    service_ = std::make_unique<wnet_test::CountingResolveService>(Vek::VekProxyModuleLoader::GetServiceProvider());
    Vek::VekProxyModuleLoader::InstallForTesting(service_.get(), Vek::VekProxyModuleLoader::GetEnterpriseAdapter());
  }
  void TearDown() override {
    // The loader was given a raw pointer to service_, which the fixture destroys after TearDown,
    // so the pointer is withdrawn here first.
    Vek::VekProxyModuleLoader::InstallForTesting(nullptr, nullptr);
    Vek::VekProxyModuleLoader::SetEnterpriseBoolean(AsyncProxyAdapter::kDirectFirstKey, false);
    Vek::VekProxyModuleLoader::UnloadVorlProxyModule();
    // Settings outlive a single test. Writing null values over them keeps one test's delay or
    // answers from leaking into the next.
    for (const char* key : {"proxy_module.enabled", "proxy_module.answers", "proxy_module.delay_ms",
                            "proxy_module.enterprise.ProxyDirectFirstFlag"}) {
      platform::settings::Set(key, Json::Value());
    }
    VorlProxy::ProxyProvider::GetInstance().ClearAuthInfo();
  }
  // Replaces the whole list of rules rather than adding to it, so a loop over cases can call it
  // again for each case.
  static void SetAnswers(std::initializer_list<Json::Value> rules) {
    Json::Value list(Json::arrayValue);
    for (const auto& rule : rules) list.append(rule);
    platform::settings::Set("proxy_module.answers", list);
  }

  // Owned here while the loader holds only a raw pointer, so it must stay alive until TearDown has
  // uninstalled it.
  std::unique_ptr<wnet_test::CountingResolveService> service_;
};

TEST_F(AsyncProxyTest, DirectFirstAnswersAtOnceUnlessForced) {
  Vek::VekProxyModuleLoader::SetEnterpriseBoolean(AsyncProxyAdapter::kDirectFirstKey, true);
  SetAnswers({Answer("", {{"HTTP", 3128}})});
  auto adapter = AsyncProxyAdapter::Create(L"direct-first-request");
  Signal answered;
  // Must be set before StartResolve, because a direct-first answer runs the continuation inside
  // that call.
  adapter->SetContinuation([&answered] { answered.Set(); });
  EXPECT_EQ(adapter->StartResolve("http://127.0.0.1/", 0, 0), QV_webservice::PrepareEmitResult_Pending);
  EXPECT_EQ(answered.count(), 1);  // before StartResolve returned
  QXProxy::qxProxyInfo info;
  // Starting both at -1 shows that GetResult really writes them, since the values expected later
  // are 0 and 1.
  int code = -1;
  int value = -1;
  adapter->GetResult(info, code, value);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(info.IsDirect());
  EXPECT_EQ(service_->resolves(), 0);
  // Forced, and after the setting went off (observers hear it), the service is asked.
  Signal forced;
  adapter->SetContinuation([&forced] { forced.Set(); });
  EXPECT_EQ(adapter->StartResolve("http://127.0.0.1/", 1, 1), QV_webservice::PrepareEmitResult_Pending);
  ASSERT_TRUE(forced.WaitFor(std::chrono::seconds(5)));
  adapter->GetResult(info, code, value);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(info.proxies.size(), 1u);
  EXPECT_EQ(info.proxies[0].port, 3128);
  Vek::VekProxyModuleLoader::SetEnterpriseBoolean(AsyncProxyAdapter::kDirectFirstKey, false);
  // Each start gets a fresh Signal. A used one keeps its count, so its WaitFor would return before
  // the new answer arrived.
  Signal plain;
  adapter->SetContinuation([&plain] { plain.Set(); });
  EXPECT_EQ(adapter->StartResolve("http://127.0.0.1/", 0, 0), QV_webservice::PrepareEmitResult_Pending);
  ASSERT_TRUE(plain.WaitFor(std::chrono::seconds(5)));
  // The forced and the plain resolve make two. The direct-first one never reached the service.
  EXPECT_EQ(service_->resolves(), 2);
}

TEST_F(AsyncProxyTest, ForeignLateAndCancelledAnswersAreIgnored) {
  // Ten minutes, far longer than the test runs, so the only answers the adapter sees are those
  // handed to OnResolved below.
  platform::settings::Set("proxy_module.delay_ms", 600000);
  auto adapter = AsyncProxyAdapter::Create(L"mine");
  Signal answered;
  adapter->SetContinuation([&answered] { answered.Set(); });
  ASSERT_EQ(adapter->StartResolve("http://127.0.0.1/", 0, 0), QV_webservice::PrepareEmitResult_Pending);
  QXProxy::qxProxyInfo proxy;
  proxy.proxies.push_back({"HTTP", "127.0.0.1", 1, "", ""});
  // The adapter was created with the id "mine", so an answer carrying another id must leave it
  // unresolved.
  adapter->OnResolved("someone-else", proxy, 0);
  EXPECT_FALSE(adapter->IsResolved());
  adapter->CancelResolve();
  // The second cancel must not reach the service, hence the expected count of 1.
  adapter->CancelResolve();
  EXPECT_EQ(service_->cancels.load(), 1);
  adapter->OnResolved("mine", proxy, 0);  // after the cancel
  EXPECT_FALSE(adapter->IsResolved());
  EXPECT_EQ(answered.count(), 0);
}

TEST_F(AsyncProxyTest, UnavailableServiceAnswersFour) {
  // Removes only the resolve service. StartResolve then reports the failure as its return value
  // instead of Pending, so there is no continuation to wait for.
  Vek::VekProxyModuleLoader::InstallForTesting(nullptr, Vek::VekProxyModuleLoader::GetEnterpriseAdapter());
  auto adapter = AsyncProxyAdapter::Create(L"no-service");
  EXPECT_EQ(adapter->StartResolve("http://127.0.0.1/", 0, 0), QV_webservice::PrepareEmitResult_ResolverUnavailable);
}

TEST_F(AsyncProxyTest, ToProxyListMapsSchemesAndTakesStoredCredentials) {
  // Stored for port 5 only. The first eight entries below use port 1 and the last uses port 6, so
  // just one entry can pick these up.
  VorlProxy::ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(
      L"127.0.0.1", 5, L"stored user", Vek::CSensitiveStringT<wchar_t>(L"pw"), 0);
  QXProxy::qxProxyInfo info;
  // Scheme matching is case-sensitive: "http" maps to direct just as the unknown "FTP" does, and
  // plain "SOCKS" counts as SOCKS5.
  for (const char* scheme : {"DIRECT", "HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SOCKS", "http", "FTP"}) {
    info.proxies.push_back({scheme, "127.0.0.1", 1, "", ""});
  }
  info.proxies.push_back({"HTTP", "127.0.0.1", 5, "", ""});
  info.proxies.push_back({"HTTP", "127.0.0.1", 6, "own", "secret"});
  std::vector<Vek::ProxyHost_s> list;
  AsyncProxyAdapter::ToProxyList(info, list);
  const ProxyType expected[] = {ProxyType_Direct, ProxyType_Http,   ProxyType_Https,  ProxyType_Socks4, ProxyType_Socks5,
                                ProxyType_Socks5, ProxyType_Direct, ProxyType_Direct, ProxyType_Http,   ProxyType_Http};
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].type, expected[i]) << i;
  // Entry 8 came without credentials and takes the stored ones, with the space in the user name
  // escaped as %20. Entry 9 keeps its own.
  EXPECT_EQ(list[8].user, "stored%20user");
  EXPECT_EQ(list[9].user, "own");
  EXPECT_EQ(list[9].password, "secret");
  QXProxy::qxProxyInfo direct;
  direct.SetDirect();
  // The list still holds ten entries from the first call, so a size of 1 also proves that
  // ToProxyList replaces its output instead of appending.
  AsyncProxyAdapter::ToProxyList(direct, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, ProxyType_Direct);
}

TEST_F(AsyncProxyTest, AdapterDestroyedWhileTheServiceHoldsItsCallback) {
  platform::settings::Set("proxy_module.delay_ms", 20);
  for (int i = 0; i < 20; ++i) {
    auto adapter = AsyncProxyAdapter::Create(L"short-lived-" + std::to_wstring(i));
    adapter->SetContinuation([] { ADD_FAILURE() << "continuation of a destroyed adapter ran"; });
    ASSERT_EQ(adapter->StartResolve("http://127.0.0.1/", 0, 0), QV_webservice::PrepareEmitResult_Pending);
    // Even rounds remove the continuation before destruction. Odd rounds leave it in place, so the
    // destructor alone has to keep it from running.
    if (i % 2 == 0) adapter->SetContinuation(nullptr);
    adapter.reset();  // cancels; the service's late callback finds nothing
  }
  // One more resolution runs to its end, so the earlier ones have been taken off the queue.
  auto last = AsyncProxyAdapter::Create(L"last");
  Signal answered;
  last->SetContinuation([&answered] { answered.Set(); });
  ASSERT_EQ(last->StartResolve("http://127.0.0.1/", 0, 0), QV_webservice::PrepareEmitResult_Pending);
  EXPECT_TRUE(answered.WaitFor(std::chrono::seconds(5)));
}

// The worker's road for a request whose preparation may park on the asynchronous answer.
struct AsyncOutcome {
  // Result of the latest preparation: Go when the loop ended on a transfer, otherwise the reason
  // no further attempt was made.
  QV_webservice::PrepareEmitResult last_prepare = QV_webservice::PrepareEmitResult_Fail;
  int status = 0;
  // Number of transfers performed, which equals the number of routes tried.
  int attempts = 0;
};

// Prepares, waits if the answer is pending, performs the transfer, and prepares again while the
// failure is blamed on the proxy. With two dead proxies that is attempt 1, Go, attempt 2, then a
// preparation that refuses, leaving attempts at 2.
AsyncOutcome DriveAsync(TestRequest& t) {
  AsyncOutcome outcome;
  auto woken = std::make_shared<Signal>();
  // The callback shares ownership of the signal, because the request outlives this function and
  // keeps the callback.
  t.request.SetAsyncCallback([woken] { woken->Set(); });
  auto prepare = [&]() {
    QV_webservice::PrepareEmitResult result = t.request.PrepareToExecute(nullptr);
    if (result == QV_webservice::PrepareEmitResult_Pending) {
      // The answer may already be in by the time Pending is returned, so the wait is skipped then.
      // Still unresolved after the wait means Pending goes back to the caller, which ends the loop
      // below.
      if (!t.request.IsAsyncProxyResolved()) woken->WaitFor(std::chrono::seconds(5));
      if (!t.request.IsAsyncProxyResolved()) return QV_webservice::PrepareEmitResult_Pending;
      result = t.request.ContinueAfterAsyncProxy();
    }
    return result;
  };
  outcome.last_prepare = prepare();
  // The cap of 6 keeps a request that is always told to go again from looping forever. The cases
  // here need at most 2.
  while (outcome.last_prepare == QV_webservice::PrepareEmitResult_Go && outcome.attempts < 6) {
    ++outcome.attempts;
    const CURLcode code = curl_easy_perform(t.request.GetEasyHandle());
    int status = 0;
    t.request.ExecuteComplete(code, status);
    outcome.status = status;
    // A 200 ends the drive, and so does a failure not put down to the proxy connection, since
    // another route would not help there.
    if (status == 200 || t.request.FailedForProxyConnectionFailed() == 0) break;
    outcome.last_prepare = prepare();
  }
  return outcome;
}

TEST_F(AsyncProxyTest, OneProxyAnswerGoesThroughThatProxy) {
  LoopbackHttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.SetDefaultResponse(ScriptedResponse::Text(200, "via async proxy"));
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetDefaultResponse(ScriptedResponse::Text(200, "direct"));
  SetAnswers({Answer("", {{"HTTP", proxy.port()}})});
  TestRequest t(origin.Url("/one"));
  const AsyncOutcome outcome = DriveAsync(t);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(Body(t.request), "via async proxy");
  // The proxy answers by itself without forwarding, so a request seen by the origin could only
  // have gone direct.
  EXPECT_EQ(origin.RequestCount(), 0u);
  EXPECT_EQ(t.diagnostic.GetTraceNumber(wNet::kTraceProxyUsed), 1);
}

TEST_F(AsyncProxyTest, AnswerWithoutDirectNeverGoesDirect) {
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetDefaultResponse(ScriptedResponse::Text(200, "direct"));
  const int dead1 = ClosedPort();
  const int dead2 = ClosedPort();
  struct Case {
    const char* name;
    Json::Value rule;
    QV_webservice::PrepareEmitResult expected;
    int attempts;
  };
  // The origin is reachable in every case, so a direct attempt would succeed. Only the third
  // answer lists DIRECT: attempt 1 fails on the dead proxy, attempt 2 goes direct and gets 200,
  // and the last preparation stays Go.
  const Case cases[] = {
      {"one dead proxy", Answer("", {{"HTTP", dead1}}), QV_webservice::PrepareEmitResult_ProxyPolicyViolation, 1},
      {"two dead proxies", Answer("", {{"HTTP", dead1}, {"SOCKS5", dead2}}),
       QV_webservice::PrepareEmitResult_ProxyPolicyViolation, 2},
      {"dead proxy then DIRECT", Answer("", {{"HTTP", dead1}, {"DIRECT", 0}}), QV_webservice::PrepareEmitResult_Go, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswers({c.rule});
    // The origin is shared by all cases and its count keeps growing, so each case looks at the
    // increase.
    const size_t before = origin.RequestCount();
    TestRequest t(origin.Url("/never-direct"));
    const AsyncOutcome outcome = DriveAsync(t);
    EXPECT_EQ(outcome.last_prepare, c.expected);
    EXPECT_EQ(outcome.attempts, c.attempts);
    const bool wentDirect = origin.RequestCount() > before;
    EXPECT_EQ(wentDirect, c.expected == QV_webservice::PrepareEmitResult_Go);
  }
}

TEST_F(AsyncProxyTest, CancelBeforeTheAnswerRunsNoContinuation) {
  platform::settings::Set("proxy_module.delay_ms", 600000);
  auto t = std::make_unique<TestRequest>("http://127.0.0.1:1/cancelled");
  auto woken = std::make_shared<Signal>();
  t->request.SetAsyncCallback([woken] { woken->Set(); });
  int continued = 0;
  t->request.SetAsyncContinuation([&continued](QV_webservice::PrepareEmitResult) { ++continued; });
  ASSERT_EQ(t->request.PrepareToExecute(nullptr), QV_webservice::PrepareEmitResult_Pending);
  t->request.CancelRequest(FS_CancelReason_Default);
  // A repeated cancel is harmless and is not passed on to the service a second time.
  t->request.CancelRequest(FS_CancelReason_Default);
  EXPECT_EQ(service_->cancels.load(), 1);
  EXPECT_FALSE(t->request.IsAsyncProxyResolved());
  t.reset();  // destruction cancels nothing more
  EXPECT_EQ(service_->cancels.load(), 1);
  EXPECT_EQ(woken->count(), 0);
  EXPECT_EQ(continued, 0);
}

TEST_F(AsyncProxyTest, RequestDestroyedWhileItsAnswerIsOnTheWay) {
  platform::settings::Set("proxy_module.delay_ms", 5);
  // Even rounds destroy the request while the answer is still due, odd ones right after the
  // callback has fired. There is nothing to assert at the end: the test passes if neither timing
  // crashes or hangs.
  for (int i = 0; i < 10; ++i) {
    auto t = std::make_unique<TestRequest>("http://127.0.0.1:1/gone");
    auto woken = std::make_shared<Signal>();
    t->request.SetAsyncCallback([woken] { woken->Set(); });
    ASSERT_EQ(t->request.PrepareToExecute(nullptr), QV_webservice::PrepareEmitResult_Pending);
    if (i % 2 == 1) woken->WaitFor(std::chrono::seconds(5));
    t.reset();
  }
}

TEST_F(AsyncProxyTest, RedirectProxyTestThroughTheModule) {
  using QV_webservice::httprequest::CQVCUrlRequest;
  // Nothing connects to these URLs. The two host spellings differ so that each URL falls under its
  // own prefix rule.
  const std::string origin = "http://127.0.0.1:1/a";
  const std::string target = "http://localhost:2/b";
  struct Case {
    const char* name;
    Json::Value origin_rule;
    Json::Value target_rule;
    bool needs_handling;
  };
  // What counts is the first proxy of each answer: 3128 against 3129 needs handling although both
  // fall back to DIRECT, while equal first entries or two direct answers do not.
  const Case cases[] = {
      {"same first proxy", Answer("http://127.0.0.1", {{"HTTP", 3128}, {"DIRECT", 0}}),
       Answer("http://localhost", {{"HTTP", 3128}, {"DIRECT", 0}}), false},
      {"other first proxy", Answer("http://127.0.0.1", {{"HTTP", 3128}, {"DIRECT", 0}}),
       Answer("http://localhost", {{"HTTP", 3129}, {"DIRECT", 0}}), true},
      {"proxied to direct", Answer("http://127.0.0.1", {{"HTTP", 3128}, {"DIRECT", 0}}),
       Answer("http://localhost", {}, true), true},
      {"both direct", Answer("http://127.0.0.1", {}, true), Answer("http://localhost", {}, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswers({c.origin_rule, c.target_rule});
    EXPECT_EQ(CQVCUrlRequest::CheckIfProxyNeedHandle_V2(origin, target, 1), c.needs_handling);
    // With the last argument 0 the result is false even for the pairs that differ.
    EXPECT_FALSE(CQVCUrlRequest::CheckIfProxyNeedHandle_V2(origin, target, 0));
    // This target starts with the origin's prefix, so both URLs get the same answer whatever the
    // case's target rule says.
    EXPECT_FALSE(CQVCUrlRequest::CheckIfProxyNeedHandle_V2(origin, "http://127.0.0.1:9/c", 1));
  }
}

}  // namespace
}  // namespace wnet_request_test
