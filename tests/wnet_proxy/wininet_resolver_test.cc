// The WinINet resolver: discovery, downloads through libcurl or the WinINet stand-in, the backup
// copy, .ins files and local files, with scripts from the loopback server.
#include "wNet/proxy/proxy_resolver_wininet.h"

#include <gtest/gtest.h>

#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "veklib/event_log.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/request/event_log_types.h"

namespace {

using VorlProxy::ProxyInfo;
using VorlProxy::ProxyResolverWinINet;
using VorlProxy::ProxyServer;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// The event log is how these tests learn which downloader was tried and whether the backup copy
// was used. Log and settings are shared by the whole process, so SetUp prepares them and TearDown
// puts them back.
class WinINetResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // Discovery takes its script location from these settings; a test that wants a discovered
    // script overrides the DNS one with a URL.
    platform::settings::Set("proxy.wpad.dns", "");
    platform::settings::Set("proxy.wpad.dhcp", "");
    platform::settings::Set("proxy.pac.download_timeout_ms", 5000);
    // Downloaders() and CountEvents() see only captured entries, so capturing starts, and older
    // entries are dropped, before any lookup.
    ns_event_log::EventLog::Get()->SetCapturing(true);
    ns_event_log::EventLog::Get()->Clear();
    VorlProxy::proxy_resolve_telemetry::instance().reset();
  }
  void TearDown() override {
    platform::settings::ClearOverrides();
    ns_event_log::EventLog::Get()->ResetCapturing();
  }
  void Script(LoopbackHttpServer& server, const std::string& path, const std::string& answer) {
    server.SetResponse(path, ScriptedResponse::Text(
                                 200, "function FindProxyForURL(u, h) { return '" + answer + "'; }"));
  }
  // The "downloader" of every download entry written so far.
  std::vector<std::string> Downloaders() {
    std::vector<std::string> out;
    for (const auto& e : ns_event_log::EventLog::Get()->Snapshot()) {
      // Only begin entries are taken, so a download that also logs its end is listed once, in the
      // order the downloads started.
      if (e.type == wNet::event_log::kPacDownload && e.phase == ns_event_log::EventLogPhase_Begin) {
        out.push_back(e.params.FindString("downloader"));
      }
    }
    return out;
  }
  size_t CountEvents(int32_t type) {
    size_t n = 0;
    // The comparison adds 0 or 1. Unlike Downloaders(), this counts entries of every phase.
    for (const auto& e : ns_event_log::EventLog::Get()->Snapshot()) n += e.type == type;
    return n;
  }
  // This resolver puts a direct entry ahead of the script's proxy, so "PROXY a:8080" gives two
  // servers. A failed ASSERT leaves only this helper, not the calling test, but it does protect
  // the indexing below.
  static void ExpectDirectThen(const ProxyInfo& info, const std::string& host, uint16_t port) {
    ASSERT_EQ(info.servers().size(), 2u);
    EXPECT_TRUE(info.servers()[0].is_direct());
    EXPECT_EQ(info.servers()[1], ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair(host, port)));
  }

  LoopbackHttpServer server_;
  // Passed to lookups whose log entries are examined; tests that do not read the log pass null
  // instead.
  ns_event_log::EventLogWithSource source_{7};
};

TEST_F(WinINetResolver, UrlFromSettingsOrDiscoveryAndTheDownloaderChosen) {
  Script(server_, "/p.pac", "PROXY a:8080");
  struct Case {
    const char* name;
    bool discovered;
    bool curl_allowed;
    const char* downloader;
  };
  const Case cases[] = {
      {"settings, default", false, false, "wininet"},
      {"settings, curl allowed", false, true, "curl"},
      {"discovered, curl allowed", true, true, "curl"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, because the exact list of downloaders is compared below.
    ns_event_log::EventLog::Get()->Clear();
    ProxyResolverWinINet resolver;
    // The sense is inverted: the table says whether curl is allowed, the method takes whether it
    // is disabled.
    resolver.DisablePacCurlDownload(!c.curl_allowed);
    if (c.discovered) {
      // SetPacScript is not called in this case, so the resolver has no location of its own and
      // must discover one. GetPacUrl then returns the discovered URL.
      platform::settings::Set("proxy.wpad.dns", server_.Url("/p.pac"));
    } else {
      ASSERT_EQ(resolver.SetPacScript(server_.Url("/p.pac"), false, 0), 0);
    }
    ProxyInfo info;
    ASSERT_EQ(resolver.GetProxyForURL(&source_, "http://x.example/a", &info, nullptr, nullptr, nullptr), 0) << c.name;
    ExpectDirectThen(info, "a", 8080);
    EXPECT_EQ(resolver.GetPacUrl(), server_.Url("/p.pac"));
    EXPECT_EQ(Downloaders(), std::vector<std::string>{c.downloader}) << c.name;
    EXPECT_TRUE(VorlProxy::proxy_env::instance().pac_cached());
    // The held script answers the next URL without a download.
    ASSERT_EQ(resolver.GetProxyForURL(&source_, "http://y.example/", &info, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Downloaders().size(), 1u) << c.name;
  }
}

TEST_F(WinINetResolver, HttpsGoesThroughTheWinINetDownloadEvenWhenCurlIsAllowed) {
  ProxyResolverWinINet resolver;
  resolver.DisablePacCurlDownload(false);
  ASSERT_EQ(resolver.SetPacScript("https://127.0.0.1:" + std::to_string(server_.port()) + "/p.pac", false, 0), 0);
  ProxyInfo info;
  // The plain server cannot speak TLS: the download fails, through the WinINet stand-in only.
  EXPECT_NE(resolver.GetProxyForURL(&source_, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  // A curl entry is logged first even for https, and the WinINet download follows it, so both
  // names are expected in that order.
  EXPECT_EQ(Downloaders(), (std::vector<std::string>{"curl", "wininet"}));
  // A failed lookup still leaves a usable answer: the list holds a single direct entry.
  ASSERT_EQ(info.servers().size(), 1u);
  EXPECT_TRUE(info.servers()[0].is_direct());
}

// An https script location is fetched through the WinINet stand-in, which trusts what the machine's
// trust location (the certificate services' CA file) trusts: the test root only once it is named.
TEST_F(WinINetResolver, HttpsScriptsComeOnlyFromATrustedServer) {
  wnet_test::TestFolder folder;
  wnet_test::TestPki pki(folder.File("pki"));
  // Declared after folder and pki, so the server is stopped before they are destroyed.
  LoopbackHttpServer tls(pki.leaf().ForServer());
  ASSERT_TRUE(tls.ok());
  Script(tls, "/p.pac", "PROXY t:3128");
  const std::string pac = "https://127.0.0.1:" + std::to_string(tls.port()) + "/p.pac";
  // The untrusted pass has to come first: both passes share one server, and its request count can
  // only be expected to be 0 before the trusted pass has fetched the script.
  for (bool trusted : {false, true}) {
    platform::settings::Set("tls.ca_file", trusted ? pki.ca_bundle_file() : std::string());
    // A new resolver for each pass, so a script held from one cannot answer in the other.
    ProxyResolverWinINet resolver;
    resolver.DisablePacCurlDownload(false);
    ASSERT_EQ(resolver.SetPacScript(pac, false, 0), 0);
    ProxyInfo info;
    const int answer = resolver.GetProxyForURL(&source_, "http://x.example/", &info, nullptr, nullptr, nullptr);
    // Guards the back() call below, which is undefined on an empty vector. Only the last
    // downloader matters here, since a curl entry may come before it.
    ASSERT_FALSE(Downloaders().empty());
    EXPECT_EQ(Downloaders().back(), "wininet") << trusted;
    if (trusted) {
      ASSERT_EQ(answer, 0);
      ExpectDirectThen(info, "t", 3128);
    } else {
      EXPECT_NE(answer, 0);
      ASSERT_EQ(info.servers().size(), 1u);
      EXPECT_TRUE(info.servers()[0].is_direct());
      EXPECT_EQ(tls.RequestCount(), 0u);  // the handshake failed before any request
    }
    ns_event_log::EventLog::Get()->Clear();
  }
}

TEST_F(WinINetResolver, BackupCopyAnswersAfterTheServerStops) {
  for (bool backup : {true, false}) {
    ns_event_log::EventLog::Get()->Clear();
    // Held by pointer so that the server can be stopped in the middle of the test; its URL is
    // copied out beforehand because it is needed again afterwards.
    auto server = std::make_unique<LoopbackHttpServer>();
    Script(*server, "/p.pac", "PROXY b:3128");
    const std::string pac = server->Url("/p.pac");
    ProxyResolverWinINet resolver;
    resolver.SetUseBackupPac(backup);
    ASSERT_EQ(resolver.SetPacScript(pac, false, 0), 0);
    ProxyInfo info;
    ASSERT_EQ(resolver.GetProxyForURL(&source_, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
    server.reset();
    // Passing false is what matters: a script still held would answer the next lookup, and neither
    // the stopped server nor the backup copy would be tried.
    ASSERT_EQ(resolver.SetPacScript(pac, false, 0), 0);  // drops the held script
    EXPECT_TRUE(resolver.GetPacContent().empty());
    // A fresh object, so servers left from the successful lookup cannot be mistaken for the new
    // answer.
    ProxyInfo later;
    int rv = resolver.GetProxyForURL(&source_, "http://x.example/", &later, nullptr, nullptr, nullptr);
    if (backup) {
      EXPECT_EQ(rv, 0);
      ExpectDirectThen(later, "b", 3128);
      EXPECT_EQ(CountEvents(wNet::event_log::kBackupPacUsed), 1u);
    } else {
      // With the backup turned off the download error reaches the caller, and the answer falls
      // back to direct alone.
      EXPECT_EQ(rv, xqv::kPacOpenFailed);
      EXPECT_EQ(CountEvents(wNet::event_log::kBackupPacUsed), 0u);
      ASSERT_EQ(later.servers().size(), 1u);
      EXPECT_TRUE(later.servers()[0].is_direct());
    }
  }
}

TEST_F(WinINetResolver, InsFileAndDirectOnlyAnswers) {
  // The .ins file names its proxy in an INI section instead of running a script, yet i:8080 ends
  // up in the same two-entry list as a PROXY answer would.
  server_.SetResponse("/c.ins", ScriptedResponse::Text(200, "[Proxy]\nProxy_Enable=1\nHTTP_Proxy_Server=i:8080\n"));
  ProxyResolverWinINet resolver;
  ASSERT_EQ(resolver.SetPacScript(server_.Url("/c.ins"), false, 0), 0);
  ProxyInfo info;
  ASSERT_EQ(resolver.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  ExpectDirectThen(info, "i", 8080);

  Script(server_, "/d.pac", "DIRECT");
  ProxyResolverWinINet direct;
  ASSERT_EQ(direct.SetPacScript(server_.Url("/d.pac"), false, 0), 0);
  ASSERT_EQ(direct.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  // A script that says DIRECT adds nothing to the leading direct entry, so there is one server,
  // not two. Since info held two servers from the lookup above, this also shows that a lookup
  // replaces the list.
  ASSERT_EQ(info.servers().size(), 1u);
  EXPECT_TRUE(info.servers()[0].is_direct());
}

TEST_F(WinINetResolver, LocalFilesOnlyFromSettings) {
  wnet_test::TestFolder folder("wininet");
  ASSERT_TRUE(folder.WriteFile("p.pac", "function FindProxyForURL(u, h) { return 'PROXY f:81'; }"));
  const std::string location = "file://" + folder.File("p.pac");
  ProxyResolverWinINet resolver;
  ASSERT_EQ(resolver.SetPacScript(location, false, 0), 0);
  ProxyInfo info;
  ASSERT_EQ(resolver.GetProxyForURL(&source_, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  ExpectDirectThen(info, "f", 81);
  // A local file is read without a downloader, so no download entry is logged.
  EXPECT_TRUE(Downloaders().empty());

  // Discovery never hands out a file location.
  platform::settings::Set("proxy.wpad.dns", location);
  // No script is set on this resolver, so the location can only come from discovery. The same file
  // that worked from settings is now refused, and no URL is kept.
  ProxyResolverWinINet discovering;
  EXPECT_EQ(discovering.GetProxyForURL(&source_, "http://x.example/", &info, nullptr, nullptr, nullptr),
            xqv::kPacNoAutoScript);
  EXPECT_TRUE(discovering.GetPacUrl().empty());
  ASSERT_EQ(info.servers().size(), 1u);
  EXPECT_TRUE(info.servers()[0].is_direct());
}

// The second argument decides what an empty location does. With true, the URL and the held script
// both survive; with false, both are dropped and pac_cached in the shared environment goes back to
// false.
TEST_F(WinINetResolver, SetPacScriptKeepsOrDropsTheHeldScript) {
  Script(server_, "/p.pac", "PROXY a:1");
  ProxyResolverWinINet resolver;
  ASSERT_EQ(resolver.SetPacScript(server_.Url("/p.pac"), true, 0), 0);
  ProxyInfo info;
  ASSERT_EQ(resolver.GetProxyForURL(nullptr, "http://x.example/", &info, nullptr, nullptr, nullptr), 0);
  // Makes sure a script is really held; otherwise the keep and drop checks below would prove
  // nothing.
  ASSERT_FALSE(resolver.GetPacContent().empty());
  ASSERT_EQ(resolver.SetPacScript("", true, 0), 0);
  EXPECT_EQ(resolver.GetPacUrl(), server_.Url("/p.pac"));
  EXPECT_FALSE(resolver.GetPacContent().empty());
  ASSERT_EQ(resolver.SetPacScript("", false, 0), 0);
  EXPECT_TRUE(resolver.GetPacContent().empty());
  EXPECT_TRUE(resolver.GetPacUrl().empty());
  EXPECT_FALSE(VorlProxy::proxy_env::instance().pac_cached());
  // Both calls fail on their arguments, first an empty URL and then a null result pointer, which
  // must not be written through.
  EXPECT_EQ(resolver.GetProxyForURL(nullptr, "", &info, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(resolver.GetProxyForURL(nullptr, "http://x.example/", nullptr, nullptr, nullptr, nullptr), -2);
}

}  // namespace
