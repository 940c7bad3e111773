// A held PROXY copy resolved by the proxy module: sent when the answer lists proxies, failed when
// it does not or when there is no resolve service, and dropped (its resolution cancelled) when
// DIRECT wins first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "counting_resolve_service.h"
#include "host/main_loop.h"
#include "race_fakes.h"
#include "settings/settings.h"
#include "vekbiz/proxy_module.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/request/http_request.h"
#include "wNet/request/pending_request_mgr.h"

namespace {

using QV_webservice::httprequest::IHttpRequest;
using race_test::Ids;
using race_test::NewRequest;
using SendingDelegate = race_test::RecordingDelegate;
using Results = race_test::RecordingResults;

// Builds canned proxy answers and feeds them through the loaded proxy module to a race that holds
// its PROXY copy back. SetUp stores the answers, loads the module, and puts a counting service in
// front of the module's own. Each test calls Hold to start the race; where an outcome arrives
// later, it runs the main loop until the copy is sent or has left the pending manager. Two listed
// proxies send the copy, one is not enough, and a DIRECT win cancels the resolution.
Json::Value Rule(const std::string& prefix, int proxies) {
  Json::Value rule(Json::objectValue);
  rule["url_prefix"] = prefix;
  // Zero proxies means a direct answer. A count of 2 gives direct = false and ports 3128 and 3129.
  rule["direct"] = proxies == 0;
  rule["proxies"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < proxies; ++i) {
    Json::Value proxy(Json::objectValue);
    proxy["scheme"] = "HTTP";
    proxy["host"] = "127.0.0.1";
    proxy["port"] = 3128 + i;
    rule["proxies"].append(proxy);
  }
  return rule;
}

class RaceAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::Set("proxy_module.enabled", true);
    Json::Value rules(Json::arrayValue);
    rules.append(Rule("http://127.0.0.1/two", 2));
    rules.append(Rule("http://127.0.0.1/one", 1));
    rules.append(Rule("http://127.0.0.1/slow", 2));
    platform::settings::Set("proxy_module.answers", rules);
    ASSERT_TRUE(Vek::VekProxyModuleLoader::DynamicLoadVorlProxyModule(L""));
    // The wrapper needs the loaded module's provider, so it is made after the load and then
    // installed in its place. The loader gets a raw pointer; service_ keeps the object alive until
    // TearDown uninstalls it.
    service_ = std::make_unique<wnet_test::CountingResolveService>(Vek::VekProxyModuleLoader::GetServiceProvider());
    Vek::VekProxyModuleLoader::InstallForTesting(service_.get(), Vek::VekProxyModuleLoader::GetEnterpriseAdapter());
    race_.SetDelegate(&delegate_);
    race_.SetPendingManager(&pending_);
    race_.SetResultDelegate(&results_);
    race_.SetSettings(0, 0);
  }
  void TearDown() override {
    // Uninstalled before the module is unloaded, as the wrapper was built on the module's
    // provider.
    Vek::VekProxyModuleLoader::InstallForTesting(nullptr, nullptr);
    Vek::VekProxyModuleLoader::UnloadVorlProxyModule();
    platform::settings::ClearOverrides();
  }
  // Sets up DIRECT and a held PROXY copy for `url`; answers the DIRECT request.
  std::unique_ptr<IHttpRequest> Hold(const std::string& url) {
    std::unique_ptr<IHttpRequest> direct(NewRequest(url, L"D"));
    // The race takes over the PROXY request, while DIRECT is only lent and goes back to the test,
    // which must keep it alive. A result of 1 means the copy was held. EXPECT is used because
    // ASSERT cannot return from a function with a value.
    EXPECT_EQ(race_.InitPKInfoForWaitProxy(direct.get(), NewRequest(url, L"P"), nullptr, {}), 1);
    return direct;
  }

  // Members are destroyed from the bottom up: race_ goes before the delegate, results and pending
  // manager it points to, and the loop goes last.
  host::MainLoop loop_;
  std::unique_ptr<wnet_test::CountingResolveService> service_;
  SendingDelegate delegate_;
  Results results_;
  QV_webservice::CVorlPendingRequestMgr pending_;
  wConnectionPKProcesser race_;
};

TEST_F(RaceAsync, AnswerWithProxiesSendsTheHeldCopy) {
  auto direct = Hold("http://127.0.0.1/two");
  // The answer arrives through the main loop, so nothing is sent until it runs. Ten seconds is an
  // upper limit, not a fixed wait.
  ASSERT_TRUE(loop_.RunUntil([this] { return !delegate_.sent.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(delegate_.sent[0]->GetRequestID(), Vek::CStringT<wchar_t>(L"P"));
  EXPECT_EQ(pending_.HasPendingRequests(wConnectionPKProcesser::kPendingAsyncResolve), 0);
}

TEST_F(RaceAsync, AnswerWithoutEnoughProxiesFailsTheHeldCopy) {
  auto direct = Hold("http://127.0.0.1/one");
  // One proxy leads to no send, so the wait watches for the copy leaving the pending manager
  // instead.
  ASSERT_TRUE(loop_.RunUntil(
      [this] { return pending_.HasPendingRequests(wConnectionPKProcesser::kPendingAsyncResolve) == 0; },
      std::chrono::seconds(10)));
  EXPECT_TRUE(delegate_.sent.empty());
  // The failed copy ended without winning: DIRECT, the last one running, is let go.
  Vek::CStringT<wchar_t> group;
  Ids others;
  EXPECT_EQ(race_.Decide(L"D", 0, group, others), 1);
}

TEST_F(RaceAsync, NoResolveServiceFailsAtOnce) {
  // Only the service is taken away. The async path stays enabled, which the next line confirms, so
  // the failure comes from the missing service and not from a switched-off feature.
  Vek::VekProxyModuleLoader::InstallForTesting(nullptr, Vek::VekProxyModuleLoader::GetEnterpriseAdapter());
  ASSERT_TRUE(Vek::VekProxyModuleLoader::IsAsyncProxyEnabled());
  auto direct = Hold("http://127.0.0.1/two");
  // The loop has not run here, so the copy must already have failed inside Hold.
  EXPECT_EQ(pending_.HasPendingRequests(wConnectionPKProcesser::kPendingAsyncResolve), 0);
  EXPECT_TRUE(delegate_.sent.empty());
}

TEST_F(RaceAsync, DirectWinningFirstCancelsTheResolution) {
  // A delay of 60 seconds is far longer than the 10 second wait below, so the answer cannot arrive
  // before DIRECT wins.
  platform::settings::Set("proxy_module.delay_ms", 60000);
  auto direct = Hold("http://127.0.0.1/slow");
  ASSERT_EQ(pending_.HasPendingRequests(wConnectionPKProcesser::kPendingAsyncResolve), 1);
  // DIRECT's headers go out on a worker thread; the held copy is dropped on the main runner.
  std::thread worker([this] { EXPECT_EQ(race_.OnPKResult(L"D", 1), 1); });
  // After the join the win is recorded, but the copy is still dropped by a task on the main loop,
  // hence the wait that follows.
  worker.join();
  ASSERT_TRUE(loop_.RunUntil(
      [this] { return pending_.HasPendingRequests(wConnectionPKProcesser::kPendingAsyncResolve) == 0; },
      std::chrono::seconds(10)));
  EXPECT_EQ(service_->cancels.load(), 1);
  EXPECT_TRUE(delegate_.sent.empty());
}

}  // namespace
