// The proxy-manager facade: queries answered by the process's proxy provider, and the defaults of a
// provider without a detection thread.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "wNet/client/proxy_mgr_impl.h"
#include "wNet/proxy/proxy_provider.h"

namespace {

using VorlProxy::ProxyProvider;

class ProxyMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::Set(ProxyProvider::kStopgapHttpKey, Json::Value("PROXY 127.0.0.1:3128; DIRECT"));
    platform::settings::Set(ProxyProvider::kStopgapHttpsKey, Json::Value());
    ProxyProvider::GetInstance().ClearAuthInfo();
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    ProxyProvider::GetInstance().ClearAuthInfo();
  }
  wNet::wNetProxyMgr_Impl facade_;
};

TEST_F(ProxyMgr, QueriesReachTheProvider) {
  std::vector<Vek::ProxyHost_s> viaFacade;
  std::vector<Vek::ProxyHost_s> direct;
  const ProxyResult got = facade_.GetProxyForURL("http://127.0.0.1/x", viaFacade);
  EXPECT_EQ(got, ProxyProvider::GetInstance().GetProxyForURL("http://127.0.0.1/x", direct, nullptr, 0));
  ASSERT_EQ(viaFacade.size(), direct.size());
  ASSERT_EQ(viaFacade.size(), 2u);
  EXPECT_EQ(viaFacade[0].host.str(), "127.0.0.1");
  EXPECT_EQ(viaFacade[0].port, 3128u);
  EXPECT_EQ(viaFacade[1].type, ProxyType_Direct);

  ProxyType type = ProxyType_Direct;
  Vek::CStringT<char> host;
  unsigned port = 0;
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  EXPECT_EQ(facade_.GetProxyForURL("http://127.0.0.1/y", type, host, port, user, password), ProxyResult_Listed);
  EXPECT_EQ(type, ProxyType_Http);
  EXPECT_EQ(host.str(), "127.0.0.1");
  EXPECT_EQ(port, 3128u);
  // No answer for https: direct, and the outs stay as they were.
  host = "unchanged";
  EXPECT_EQ(facade_.GetProxyForURL("https://127.0.0.1/y", type, host, port, user, password), ProxyResult_NoProxy);
  EXPECT_EQ(host.str(), "unchanged");

  std::map<std::string, Vek::arrProxysWithRet_s> batch{{"http://127.0.0.1/a", {}}, {"https://localhost/b", {}}};
  EXPECT_EQ(facade_.GetSyncBatchProxyForURL(batch, 0), 1);
  EXPECT_EQ(batch["http://127.0.0.1/a"].result, ProxyResult_Listed);
  EXPECT_EQ(batch["http://127.0.0.1/a"].proxys.size(), 2u);
  EXPECT_EQ(batch["https://localhost/b"].result, ProxyResult_NoProxy);

  EXPECT_EQ(facade_.IsProxyDetectComplete(), ProxyProvider::GetInstance().IsProxyDetectComplete());
  Vek::CSensitiveStringT<char> u;
  Vek::CSensitiveStringT<char> p;
  EXPECT_EQ(facade_.GetAuthInfo(ProxyType_Http, "127.0.0.1", 3128, u, p),
            ProxyProvider::GetInstance().GetAuthInfo(ProxyType_Http, "127.0.0.1", 3128, u, p));
}

TEST_F(ProxyMgr, WithoutDetectionThreadTheDefaultsAnswer) {
  wNet::wNetProxyPolicySettings_s policies;
  policies.cachePACContent = 1;
  policies.backUpPacPolicy = 9;
  facade_.GetPolicySettings(policies);
  EXPECT_EQ(policies.detectIntervalSeconds, 180);
  EXPECT_EQ(policies.cachePACContent, 0);
  EXPECT_EQ(policies.winINetAsMainResolver, 0);
  EXPECT_EQ(policies.pacCurlDownloadDisabled, 0);
  EXPECT_EQ(policies.preDetectPolicy, 0);
  EXPECT_EQ(policies.backUpPacPolicy, 0);
  facade_.SetCachePACContentFlag(1);
  facade_.DisablePacCurlDownload(1);
  facade_.SetPACFileContent("function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  EXPECT_TRUE(facade_.GetPACFileContent().IsEmpty());
  facade_.GetPolicySettings(policies);
  EXPECT_EQ(policies.cachePACContent, 0);
  EXPECT_EQ(policies.pacCurlDownloadDisabled, 0);
}

}  // namespace
