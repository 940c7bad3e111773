// The WinHTTP resolver over the WinHTTP stand-in, with PAC scripts from the loopback server.
#include <gtest/gtest.h>

#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "telemetry_recorders.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/proxy/proxy_resolver.h"

namespace {

using VorlProxy::ProxyInfo;
using VorlProxy::ProxyResolverWinHttp;
using VorlProxy::ProxyServer;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Googletest builds a new fixture for each test, so resolver_ starts without a script, a session
// count or a good/bad state from an earlier test. Scripts are served by server_, and telemetry
// events need loop_ to run.
class WinHttpResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a server that did not
    // start.
    ASSERT_TRUE(server_.ok());
    VorlProxy::proxy_resolve_telemetry::instance().reset();
    VorlProxy::proxy_env::instance().reset();
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    VorlProxy::proxy_resolve_telemetry::instance().reset();
  }
  // The answer is pasted into a single-quoted JavaScript string, so it must not contain a single
  // quote or a backslash.
  void Script(const std::string& path, const std::string& answer) {
    server_.SetResponse(path, ScriptedResponse::Text(
                                  200, "function FindProxyForURL(u, h) { return '" + answer + "'; }"));
  }
  host::MainLoop loop_;
  // Declared before resolver_, so it is destroyed after it and the resolver never outlives the
  // server it downloads from.
  LoopbackHttpServer server_;
  ProxyResolverWinHttp resolver_;
};

// The SOCKS entry is left out and the two HTTP proxies keep their order, so three entries in the
// script give two servers.
TEST_F(WinHttpResolver, NamedProxiesForAPacUrl) {
  Script("/p.pac", "PROXY a:8080; SOCKS s:1080; PROXY b:3128");
  ASSERT_EQ(resolver_.SetPacScript(server_.Url("/p.pac"), false, 0), 0);
  ProxyInfo info;
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/a", &info, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(info.servers().size(), 2u);
  EXPECT_EQ(info.servers()[0], ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair("a", 8080)));
  EXPECT_EQ(info.servers()[1], ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair("b", 3128)));
  EXPECT_EQ(resolver_.IsGood(), 1);
  // A lookup notes its resolver in the shared environment, from which telemetry events take their
  // resolver item.
  EXPECT_EQ(VorlProxy::proxy_env::instance().resolver(), VorlProxy::kEnvResolverWinHttp);
}

TEST_F(WinHttpResolver, DirectNeedsADoubleCheck) {
  Script("/d.pac", "DIRECT; PROXY a:8080");
  ASSERT_EQ(resolver_.SetPacScript(server_.Url("/d.pac"), false, 0), 0);
  ProxyInfo info;
  // The answer is filled in even though -3 is returned: DIRECT is the only server, and the proxy
  // listed after it is dropped.
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), -3);
  ASSERT_EQ(info.servers().size(), 1u);
  EXPECT_TRUE(info.servers()[0].is_direct());
  // False reports that the check found nothing wrong: the resolver stays good, and the same script
  // now gives 0 instead of -3.
  resolver_.MarkDoubleCheck(false);
  EXPECT_EQ(resolver_.IsGood(), 1);
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  // True turns the resolver bad. ResetGood then undoes both effects, so it is good again and a
  // direct answer once more needs its check, as the final -3 shows.
  resolver_.MarkDoubleCheck(true);
  EXPECT_EQ(resolver_.IsGood(), 0);
  resolver_.ResetGood();
  EXPECT_EQ(resolver_.IsGood(), 1);
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), -3);
}

TEST_F(WinHttpResolver, NoScriptLeavesItGood) {
  struct Case {
    const char* name;
    bool with_pac_url;
    int rv;
    int good;
  };
  // A script that cannot be downloaded means no automatic script; so does a failed discovery
  // without a PAC URL.
  platform::settings::Set("proxy.wpad.dns", "");
  platform::settings::Set("proxy.wpad.dhcp", "");
  const Case cases[] = {
      {"missing script", true, 809, 1},
      {"nothing discovered", false, 809, 1},
  };
  for (const Case& c : cases) {
    // A new resolver for each case, so the state left by one cannot decide the next.
    ProxyResolverWinHttp resolver;
    // SetPacScript returns 0 even for a script the server does not have; the failure appears only
    // in GetProxyForURL, as 809.
    ASSERT_EQ(resolver.SetPacScript(c.with_pac_url ? server_.Url("/missing.pac") : "", false, 0), 0);
    ProxyInfo info;
    EXPECT_EQ(resolver.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), c.rv) << c.name;
    EXPECT_EQ(resolver.IsGood(), c.good) << c.name;
  }
  // A script that fails to run is no answer, and the resolver is no longer good.
  server_.SetResponse("/bad.pac", ScriptedResponse::Text(200, "function FindProxyForURL(u, h) { throw 1; }"));
  ASSERT_EQ(resolver_.SetPacScript(server_.Url("/bad.pac"), false, 0), 0);
  ProxyInfo info;
  // The script was downloaded but threw, so the result is -2 and not the 809 of a script that
  // could not be had. Only this failure costs the resolver its good state.
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(resolver_.IsGood(), 0);
}

TEST_F(WinHttpResolver, SilentServerTimesOutAndTheSessionIsReopened) {
  // Registered before the first lookup so that the timeout is recorded. As a local it is gone
  // before the fixture's loop_ is destroyed.
  wnet_test::RecordingTelemetry telemetry;
  server_.SetResponse("/silent.pac", ScriptedResponse::Silence());
  ASSERT_EQ(resolver_.SetPacScript(server_.Url("/silent.pac"), false, 0), 0);
  ProxyInfo info;
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(resolver_.IsGood(), 0);
  // The timeout itself opens no new session. The count reaches 2 only once the next script has
  // been set and looked up, which also shows that a bad resolver can still answer.
  EXPECT_EQ(resolver_.sessions_opened(), 1);
  Script("/ok.pac", "PROXY a:1");
  ASSERT_EQ(resolver_.SetPacScript(server_.Url("/ok.pac"), false, 0), 0);
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(resolver_.sessions_opened(), 2);
  ASSERT_TRUE(loop_.RunUntil([&] { return !telemetry.events().empty(); }, std::chrono::seconds(10)));
  const auto events = telemetry.events();
  // The later successful lookup adds no event; the only one carries 12002, the WinHTTP timeout
  // code.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(wnet_test::ItemValue(events[0].record, "error_code"), 12002);
}

// Each lookup asks the server twice, hence 2 and then 4 requests. Both lookups fail with the same
// error kind, 2, and telemetry drops a kind it has just reported, so a single event remains.
TEST_F(WinHttpResolver, LoginFailureTriesTwiceAndReportsOnce) {
  wnet_test::RecordingTelemetry telemetry;
  server_.SetResponse("/auth.pac", ScriptedResponse::Text(401, "no").WithHeader("WWW-Authenticate", "Basic realm=x"));
  ASSERT_EQ(resolver_.SetPacScript(server_.Url("/auth.pac"), false, 0), 0);
  ProxyInfo info;
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(resolver_.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(server_.RequestCount(), 4u);
  ASSERT_TRUE(loop_.RunUntil([&] { return !telemetry.events().empty(); }, std::chrono::seconds(10)));
  // An extra pass, so that an event from the second lookup would be seen before the count is
  // checked.
  loop_.RunOnce();
  const auto events = telemetry.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, VorlProxy::proxy_resolve_telemetry::kConfigEventId);
  EXPECT_EQ(wnet_test::ItemValue(events[0].record, "error_code"), 12015);
  EXPECT_EQ(wnet_test::ItemValue(events[0].record, "error_event"), 2);
  EXPECT_EQ(wnet_test::ItemValue(events[0].record, "resolver"), 1);
}

}  // namespace
