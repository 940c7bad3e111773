// The settings lookups: manual lists, the Windows settings with WinHTTP, browser lookups.
#include "wNet/proxy/pac/proxy_lookups.h"

#include <gtest/gtest.h>

#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"

namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using xqv::proxy_entry_t;

class ProxyLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    // Discovery starts with nothing to find, so a test that needs it names its own address.
    platform::settings::Set("proxy.wpad.dns", "");
    platform::settings::Set("proxy.wpad.dhcp", "");
  }
  void TearDown() override { platform::settings::ClearOverrides(); }
  // Sets the four values together, so a table row cannot inherit something from the row before.
  void IeSettings(bool auto_detect, const std::string& pac, const std::string& manual, const std::string& bypass) {
    platform::settings::Set("proxy.ie.auto_detect", auto_detect);
    platform::settings::Set("proxy.ie.auto_config_url", pac);
    platform::settings::Set("proxy.ie.proxy", manual);
    platform::settings::Set("proxy.ie.bypass", bypass);
  }
  LoopbackHttpServer server_;
};

TEST(ManualProxyItem, Table) {
  struct Case {
    const char* item;
    int rv;
    int32_t kind;
    const char* host;
    uint16_t port;
  };
  // Blanks around the item and around "=" are dropped, so " http = p:3128 " gives host p and port
  // 3128. An unknown protocol is a bad item, while a missing host, a missing or zero port, a port
  // above 65535 or text after the port is malformed.
  const Case cases[] = {
      {"p:8080", 0, xqv::kProxyAny, "p", 8080},
      {" http = p:3128 ", 0, xqv::kProxyHttp, "p", 3128},
      {"https=s:443", 0, xqv::kProxyHttps, "s", 443},
      {"ftp = f:21", 0, xqv::kProxyFtp, "f", 21},
      {"socks=k:1080", 0, xqv::kProxySocks, "k", 1080},
      {"socks5=k5:1080", 0, xqv::kProxySocks5, "k5", 1080},
      {"http=ftp-gw:80", 0, xqv::kProxyHttp, "ftp-gw", 80},
      {"gopher=g:70", xqv::kPacBadItem, 0, "", 0},
      {"http=h", xqv::kPacMalformed, 0, "", 0},
      {"http=h:0", xqv::kPacMalformed, 0, "", 0},
      {"http=h:", xqv::kPacMalformed, 0, "", 0},
      {"http=:80", xqv::kPacMalformed, 0, "", 0},
      {"h:65536", xqv::kPacMalformed, 0, "", 0},
      {"h:8x", xqv::kPacMalformed, 0, "", 0},
      {"  ", xqv::kPacMalformed, 0, "", 0},
  };
  for (const Case& c : cases) {
    // A copy, because the call rewrites its first argument: on success only the host is left in
    // it.
    std::string item = c.item;
    int32_t kind = -1;
    uint16_t port = 0;
    int rv = xqv::analyze_manual_proxy_item(item, kind, port);
    EXPECT_EQ(rv, c.rv) << c.item;
    // The remaining columns are fillers for failing rows, so they are compared only on success.
    if (rv != 0) continue;
    EXPECT_EQ(kind, c.kind) << c.item;
    EXPECT_EQ(item, c.host) << c.item;
    EXPECT_EQ(port, c.port) << c.item;
  }
}

TEST(ManualListToPac, RewritesItemByItemFromTheProtocolName) {
  struct Case {
    const char* manual;
    const char* pac;
  };
  // The name before "=" picks the keyword and "https=" gives PROXY just as "http=" does.
  // "socks5=k:1080; p:3128 ;" also shows that blanks and an empty last item leave no trace, and a
  // list with nothing usable gives empty text.
  const Case cases[] = {
      {"p:8080", "PROXY p:8080"},
      {"http=h:80;https=s:443;ftp=f:21;socks=k:1080", "PROXY h:80;PROXY s:443;FTP f:21;SOCKS k:1080"},
      // A host holding a protocol name stays as it is.
      {"http=ftp-gw:80", "PROXY ftp-gw:80"},
      {"https=http-relay:8443;ftp=socks-host:21", "PROXY http-relay:8443;FTP socks-host:21"},
      // Items of other protocols are dropped; a bare server is an HTTP proxy.
      {"gopher=g:70;http=h:80", "PROXY h:80"},
      {"socks5=k:1080; p:3128 ;", "SOCKS5 k:1080;PROXY p:3128"},
      {"gopher=g:70", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(xqv::manual_list_to_pac(c.manual), c.pac) << c.manual;
}

TEST(ManualConfig, EntriesBypassAndDuplicates) {
  std::vector<proxy_entry_t> entries;
  // Of the four items, the second p:3128 is a duplicate and gopher is unknown, so two entries
  // remain in the order of the list.
  EXPECT_EQ(xqv::get_proxy_from_manual_config("http = p:3128;ftp = f:21;http=p:3128;gopher=g:70", "a.example", "",
                                              entries),
            0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (proxy_entry_t{xqv::kProxyHttp, "p", 3128}));
  EXPECT_EQ(entries[1], (proxy_entry_t{xqv::kProxyFtp, "f", 21}));
  std::vector<proxy_entry_t> none;
  // The host matches the bypass list, which is a success with no entries. The last check has no
  // entries either, but since no item was usable it returns a code of its own, so callers have to
  // look at the result and not only at the list.
  EXPECT_EQ(xqv::get_proxy_from_manual_config("p:1", "in.corp", "*.corp", none), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(xqv::get_proxy_from_manual_config("gopher=g:70", "a.example", "", none), xqv::kLookupNothingFound);
}

TEST_F(ProxyLookups, WindowsSettingsManualListsAndBypass) {
  struct Case {
    const char* manual;
    const char* bypass;
    const char* host;
    const char* answer;
  };
  // The last row is bypassed: the call returns 0 and leaves the answer empty, so an empty answer
  // is no sign of failure.
  const Case cases[] = {
      {"p:8080", "", "a.example", "PROXY p:8080"},
      {"http=h:80;https=s:443;ftp=f:21;socks=k:1080", "", "a.example",
       "PROXY h:80;PROXY s:443;FTP f:21;SOCKS k:1080"},
      {"http=ftp-gw:80", "", "a.example", "PROXY ftp-gw:80"},
      {"p:8080", "*.corp", "in.corp", ""},
  };
  for (const Case& c : cases) {
    IeSettings(false, "", c.manual, c.bypass);
    std::string answer;
    // The final 0 says that no script has been run yet for this lookup.
    EXPECT_EQ(xqv::get_proxy_with_winhttp(c.host, "http://" + std::string(c.host) + "/x", answer, 0), 0);
    EXPECT_EQ(answer, c.answer) << c.manual;
  }
}

TEST_F(ProxyLookups, WindowsSettingsPacUrlGoesThroughWinHttpAndMergesInFront) {
  server_.SetResponse("/p.pac", ScriptedResponse::Text(
                                    200, "function FindProxyForURL(u, h) { return 'PROXY w1:81; PROXY w2:82'; }"));
  IeSettings(false, server_.Url("/p.pac"), "m:3128", "");
  std::string answer;
  EXPECT_EQ(xqv::get_proxy_with_winhttp("a.example", "http://a.example/", answer, 0), 0);
  // The manual proxy comes first and keeps its keyword, while the two script proxies follow as
  // bare host and port: "PROXY w1:81; PROXY w2:82" becomes "w1:81;w2:82".
  EXPECT_EQ(answer, "PROXY m:3128;w1:81;w2:82");
  EXPECT_EQ(server_.RequestCount(), 1u);
  // With both scripts already run, WinHTTP is not asked.
  answer.clear();
  EXPECT_EQ(xqv::get_proxy_with_winhttp("a.example", "http://a.example/", answer, 6), 0);
  EXPECT_EQ(answer, "PROXY m:3128");
  // The count is still 1, so the second answer was made from the manual setting without fetching
  // the script again.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(ProxyLookups, WindowsSettingsInsFileAndLocalFile) {
  wnet_test::TestFolder folder("lookups");
  ASSERT_TRUE(folder.WriteFile("p.pac", "function FindProxyForURL(u, h) { return 'PROXY f1:81'; }"));
  IeSettings(false, "file://" + folder.File("p.pac"), "", "");
  std::string answer;
  EXPECT_EQ(xqv::get_proxy_with_winhttp("a.example", "http://a.example/", answer, 0), 0);
  EXPECT_EQ(answer, "PROXY f1:81");

  // Here the configured address leads to a settings text with sections instead of a script, and
  // its proxy has to end up in the answer.
  server_.SetResponse("/c.ins", ScriptedResponse::Text(200, "[Proxy]\nProxy_Enable=1\nHTTP_Proxy_Server=i:8080\n"));
  IeSettings(false, server_.Url("/c.ins"), "", "");
  answer.clear();
  EXPECT_EQ(xqv::get_proxy_with_winhttp("a.example", "http://a.example/", answer, 0), 0);
  // Only the presence of the server is checked, so the text around it is not fixed by this test.
  EXPECT_NE(answer.find("i:8080"), std::string::npos) << answer;
}

TEST_F(ProxyLookups, ScriptUrlFileOnlyFromLocalSettings) {
  wnet_test::TestFolder folder("lookups2");
  ASSERT_TRUE(folder.WriteFile("p.pac", "function FindProxyForURL(u, h) { return 'PROXY f1:81; DIRECT'; }"));
  const std::string location = "file://" + folder.File("p.pac");
  std::vector<proxy_entry_t> entries;
  // The last argument says whether a file location is acceptable. The same location is refused
  // without it and read with it, so the refusal is not down to the file.
  EXPECT_EQ(xqv::get_proxy_from_script_url(location, "a.example", "http://a.example/", entries, false),
            xqv::kPacMalformed);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(xqv::get_proxy_from_script_url(location, "a.example", "http://a.example/", entries, true), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (proxy_entry_t{xqv::kProxyHttp, "f1", 81}));
  // A direct item has no server, so only its kind is compared.
  EXPECT_EQ(entries[1].kind, xqv::kProxyDirect);
}

TEST_F(ProxyLookups, BrowserLookupWithAutoScriptAlreadyRun) {
  IeSettings(false, "", "http=p:3128", "");
  std::vector<proxy_entry_t> entries;
  // Starts as true so that the call has to write false itself for the check below to pass.
  bool is_auto_detect = true;
  EXPECT_EQ(xqv::get_proxy_from_special_browser(xqv::kSpecialBrowserIE, "a.example", "http://a.example/", entries,
                                                is_auto_detect, xqv::kDetectedAutoScript),
            0);
  EXPECT_FALSE(is_auto_detect);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (proxy_entry_t{xqv::kProxyHttp, "p", 3128}));
  // Without the auto-detected script run, discovery is tried and finds nothing.
  entries.clear();
  // The settings have auto_detect off, yet with no script marked as run the lookup still tries
  // discovery first. It fails with that code instead of going on to the manual p:3128.
  EXPECT_EQ(xqv::get_proxy_from_special_browser(xqv::kSpecialBrowserIE, "a.example", "http://a.example/", entries,
                                                is_auto_detect, 0),
            xqv::kPacNoAutoScript);
  // Set even though the call failed, so a caller can tell which stage the failure came from.
  EXPECT_TRUE(is_auto_detect);
  // 7 is not a browser this lookup knows, which is reported as malformed input.
  EXPECT_EQ(xqv::get_proxy_from_special_browser(7, "a.example", "http://a.example/", entries, is_auto_detect, 0),
            xqv::kPacMalformed);
}

TEST_F(ProxyLookups, AutoDetectRunsTheDiscoveredScript) {
  server_.SetResponse("/wpad.dat",
                      ScriptedResponse::Text(200, "function FindProxyForURL(u, h) { return 'SOCKS5 s5:1080'; }"));
  // Replaces the blank value from SetUp, so discovery has an address to find.
  platform::settings::Set("proxy.wpad.dns", server_.Url("/wpad.dat"));
  std::vector<proxy_entry_t> entries;
  EXPECT_EQ(xqv::get_proxy_from_auto_detect("a.example", "http://a.example/", entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (proxy_entry_t{xqv::kProxySocks5, "s5", 1080}));
}

}  // namespace
