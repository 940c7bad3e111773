// The proxy-manager facade: queries and detection control forwarded to the process's proxy
// provider and its detection thread, and the defaults of a provider without a thread.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "wNet/client/proxy_mgr_impl.h"
#include "proxy_detection.h"
#include "wNet/proxy/proxy_provider.h"

namespace {

using VorlProxy::ProxyProvider;

// Runs the facade against the one process-wide ProxyProvider and compares its answers with direct
// provider calls or fixed values. The provider outlives each test, so the fixture ends the
// detection thread and clears the stored credentials both before and after. The tests then cover
// two states: a ScopedManualProxy in place with a running thread, and no thread at all, where
// queries go direct and settings are not kept.
class ProxyMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyProvider::GetInstance().BeforeTerm();
    ProxyProvider::GetInstance().ClearAuthInfo();
  }
  void TearDown() override {
    // The thread is ended first, so it is not still running while the settings overrides are taken
    // away.
    ProxyProvider::GetInstance().BeforeTerm();
    platform::settings::ClearOverrides();
    ProxyProvider::GetInstance().ClearAuthInfo();
  }
  wNet::wNetProxyMgr_Impl facade_;
};

TEST_F(ProxyMgr, QueriesReachTheProvider) {
  // Only http gets a proxy here; the https entry of the batch below relies on that to show the
  // fallback.
  wnet_test::ScopedManualProxy manual("http=127.0.0.1:3128");
  ASSERT_TRUE(manual.ok());
  // A failing ASSERT inside the lambda returns from the lambda only, so the checks after this call
  // still run.
  wnet_test::RunOffMainThread([&] {
    std::vector<Vek::ProxyHost_s> viaFacade;
    std::vector<Vek::ProxyHost_s> direct;
    const ProxyResult got = facade_.GetProxyForURL("http://127.0.0.1/x", viaFacade);
    EXPECT_EQ(got, ProxyProvider::GetInstance().GetProxyForURL("http://127.0.0.1/x", direct, nullptr, 0));
    ASSERT_EQ(viaFacade.size(), direct.size());
    ASSERT_EQ(viaFacade.size(), 2u);
    EXPECT_EQ(viaFacade[0].host.str(), "127.0.0.1");
    EXPECT_EQ(viaFacade[0].port, 3128u);
    EXPECT_EQ(viaFacade[1].type, ProxyType_Direct);

    // The outs start as direct, empty and 0, so the http type, the host and port 3128 can only
    // come from the call. This overload reports the first entry of the list.
    ProxyType type = ProxyType_Direct;
    Vek::CStringT<char> host;
    unsigned port = 0;
    Vek::CSensitiveStringT<char> user;
    Vek::CSensitiveStringT<char> password;
    EXPECT_EQ(facade_.GetProxyForURL("http://127.0.0.1/y", type, host, port, user, password), ProxyResult_Listed);
    EXPECT_EQ(type, ProxyType_Http);
    EXPECT_EQ(host.str(), "127.0.0.1");
    EXPECT_EQ(port, 3128u);

    std::map<std::string, Vek::arrProxysWithRet_s> batch{{"http://127.0.0.1/a", {}}, {"https://localhost/b", {}}};
    EXPECT_EQ(facade_.GetSyncBatchProxyForURL(batch, 0), 1);
    EXPECT_EQ(batch["http://127.0.0.1/a"].result, ProxyResult_Listed);
    EXPECT_EQ(batch["http://127.0.0.1/a"].proxys.size(), 2u);
    // Without an https proxy an https URL takes the http one.
    EXPECT_EQ(batch["https://localhost/b"].result, ProxyResult_Listed);

    // These checks ask for agreement with the provider, not for a certain value, so they hold
    // whatever state detection is in.
    EXPECT_EQ(facade_.IsProxyDetectComplete(), ProxyProvider::GetInstance().IsProxyDetectComplete());
    Vek::CSensitiveStringT<char> u;
    Vek::CSensitiveStringT<char> p;
    EXPECT_EQ(facade_.GetAuthInfo(ProxyType_Http, "127.0.0.1", 3128, u, p),
              ProxyProvider::GetInstance().GetAuthInfo(ProxyType_Http, "127.0.0.1", 3128, u, p));
  });
  // No thread: direct, and the outs stay as they were.
  ProxyProvider::GetInstance().BeforeTerm();
  ProxyType type = ProxyType_Direct;
  // The starting text makes a write to the host visible; an empty start could not tell "cleared"
  // from "untouched".
  Vek::CStringT<char> host("unchanged");
  unsigned port = 0;
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  EXPECT_EQ(facade_.GetProxyForURL("https://127.0.0.1/y", type, host, port, user, password), ProxyResult_NoProxy);
  EXPECT_EQ(host.str(), "unchanged");
}

TEST_F(ProxyMgr, DetectionControlReachesTheProvider) {
  ProxyProvider& provider = ProxyProvider::GetInstance();
  // Without a thread the hosts are kept for it; an empty list changes nothing.
  facade_.InitPreDetectHosts({"http://127.0.0.1/a", "https://localhost/b"});
  facade_.InitPreDetectHosts({});
  const auto hosts = provider.PreDetectHosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1].str(), "https://localhost/b");
  // The hosts have to be queued before this line: starting the thread empties the provider's own
  // list.
  wnet_test::ScopedManualProxy manual("127.0.0.1:3128");
  ASSERT_TRUE(manual.ok());
  EXPECT_TRUE(provider.PreDetectHosts().empty());  // handed to the thread
  // A reset forces a new configuration read.
  const int refreshes = provider.DetectThread()->RefreshCount();
  // The count is read before the reset, so a quick refresh is not missed: from a count of 3 the
  // wait ends at 4.
  facade_.ResetProxyDetect(1);
  EXPECT_TRUE(wnet_test::ScopedManualProxy::WaitForRefresh(provider, refreshes + 1));
  // Policies and the PAC text reach the thread.
  facade_.SetCachePACContentFlag(1);
  facade_.DisablePacCurlDownload(0);
  // An interval of 0 is not kept as 0; it reads back as 1800 seconds below, while without a thread
  // the answer is 180.
  facade_.SetDetectInterval(0);
  facade_.SetPredetectPolicy(1);
  facade_.SetUseBackUpPacPolicy(2);
  facade_.SetUseWinINetAsMainResolver(true);
  wNet::wNetProxyPolicySettings_s policies;
  facade_.GetPolicySettings(policies);
  EXPECT_EQ(policies.cachePACContent, 1);
  EXPECT_EQ(policies.pacCurlDownloadDisabled, 0);
  EXPECT_EQ(policies.detectIntervalSeconds, 1800);
  EXPECT_EQ(policies.preDetectPolicy, 1);
  EXPECT_EQ(policies.backUpPacPolicy, 2);
  EXPECT_EQ(policies.winINetAsMainResolver, 1);
  facade_.SetPACFileContent("function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  EXPECT_EQ(facade_.GetPACFileContent().str(), "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  EXPECT_EQ(facade_.ITConfigedInterval(), 1);
}

TEST_F(ProxyMgr, WithoutDetectionThreadTheDefaultsAnswer) {
  wNet::wNetProxyPolicySettings_s policies;
  // Filled with 1 and 9 beforehand, so the zeros below prove that the call overwrites the struct
  // instead of leaving it alone.
  policies.cachePACContent = 1;
  policies.backUpPacPolicy = 9;
  facade_.GetPolicySettings(policies);
  EXPECT_EQ(policies.detectIntervalSeconds, 180);
  EXPECT_EQ(policies.cachePACContent, 0);
  EXPECT_EQ(policies.winINetAsMainResolver, 0);
  EXPECT_EQ(policies.pacCurlDownloadDisabled, 0);
  EXPECT_EQ(policies.preDetectPolicy, 0);
  EXPECT_EQ(policies.backUpPacPolicy, 0);
  // With no thread to hold them, these settings are dropped: the second read still gives 0 and the
  // PAC text stays empty.
  facade_.SetCachePACContentFlag(1);
  facade_.DisablePacCurlDownload(1);
  facade_.SetPACFileContent("function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  EXPECT_TRUE(facade_.GetPACFileContent().IsEmpty());
  facade_.GetPolicySettings(policies);
  EXPECT_EQ(policies.cachePACContent, 0);
  EXPECT_EQ(policies.pacCurlDownloadDisabled, 0);
}

}  // namespace
