// Proxy value types: parsing and printing of proxy URIs, PAC items and manual rules.
#include <gtest/gtest.h>

#include <string>

#include "ambit/log.h"
#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/proxy/proxy_server.h"

namespace {

using VorlProxy::HostPortPair;
using VorlProxy::ProxyConfig;
using VorlProxy::ProxyInfo;
using VorlProxy::ProxyServer;
using Rules = VorlProxy::ProxyConfig::ProxyRules;

// Pins the exact text and field values that the proxy value types give for good, odd and broken
// input. Tables of cases are run through one parser each, and every row is traced by its text so
// that a failure names its input. Servers come first, since the rules and the proxy list are
// checked by printing the servers they hold with ToURI(). The two server parsers share this row
// type, where an invalid or direct result is written as an empty host and port 0. The tests share
// no objects; the one that reads the memory log clears it first.
struct ServerCase {
  const char* text;
  ProxyServer::Scheme default_scheme;
  ProxyServer::Scheme scheme;
  const char* host;
  int port;
  const char* user;
  const char* password;
};

TEST(ProxyServer, FromURICases) {
  const ServerCase cases[] = {
      {"127.0.0.1:8080", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 8080, "", ""},
      {"socks://127.0.0.1", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_SOCKS5, "127.0.0.1", 1080, "", ""},
      {"SOCKS4://127.0.0.1:1", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_SOCKS4, "127.0.0.1", 1, "", ""},
      {"direct://", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_DIRECT, "", 0, "", ""},
      {"direct://127.0.0.1", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"ftp://127.0.0.1:21", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"https://localhost", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTPS, "localhost", 443, "", ""},
      {" \thttp://127.0.0.1 \t", ProxyServer::SCHEME_SOCKS5, ProxyServer::SCHEME_HTTP, "127.0.0.1", 80, "", ""},
      {"127.0.0.1", ProxyServer::SCHEME_SOCKS4, ProxyServer::SCHEME_SOCKS4, "127.0.0.1", 1080, "", ""},
      {"u:p@127.0.0.1:3128", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 3128, "u", "p"},
      {"a@b:c@d@127.0.0.1:1", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 1, "a@b", "c@d"},
      {"onlyuser@127.0.0.1:1", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 1, "onlyuser", ""},
      {"[::1]:3128", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "::1", 3128, "", ""},
      {"socks5://u:p@[::1]", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_SOCKS5, "::1", 1080, "u", "p"},
      {"127.0.0.1:70000", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 4464, "", ""},
      {"127.0.0.1:notaport", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 80, "", ""},
      {"127.0.0.1:81:82", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "127.0.0.1", 81, "", ""},
      {"", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"u:p@", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"http://", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"[h]", ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_HTTP, "h", 80, "", ""},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ProxyServer server = ProxyServer::FromURI(c.text, c.default_scheme);
    EXPECT_EQ(server.scheme(), c.scheme);
    EXPECT_EQ(server.host_port_pair().host(), c.host);
    EXPECT_EQ(server.host_port_pair().port(), c.port);
    // Credentials are stored in a wrapper, so they have to be revealed before they can be compared
    // with plain text.
    EXPECT_EQ(server.user_name().Reveal().str(), c.user);
    EXPECT_EQ(server.user_password().Reveal().str(), c.password);
  }
}

TEST(ProxyServer, FromPacStringCases) {
  // The second column has no effect in this table: FromPacString takes no fallback scheme, so an
  // item without a known keyword is invalid.
  const ServerCase cases[] = {
      {"PROXY 127.0.0.1:80", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_HTTP, "127.0.0.1", 80, "", ""},
      {"SOCKS 127.0.0.1", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_SOCKS4, "127.0.0.1", 1080, "", ""},
      {"socks5\t127.0.0.1:9", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_SOCKS5, "127.0.0.1", 9, "", ""},
      {"  DIRECT  ", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_DIRECT, "", 0, "", ""},
      {"DIRECT 127.0.0.1", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"HTTPS localhost", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_HTTPS, "localhost", 443, "", ""},
      {"FTP 127.0.0.1", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"PROXY", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_INVALID, "", 0, "", ""},
      {"PROXY u:p@127.0.0.1:8", ProxyServer::SCHEME_INVALID, ProxyServer::SCHEME_HTTP, "127.0.0.1", 8, "u", "p"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ProxyServer server = ProxyServer::FromPacString(c.text);
    EXPECT_EQ(server.scheme(), c.scheme);
    EXPECT_EQ(server.host_port_pair().host(), c.host);
    EXPECT_EQ(server.host_port_pair().port(), c.port);
    EXPECT_EQ(server.user_name().Reveal().str(), c.user);
    EXPECT_EQ(server.user_password().Reveal().str(), c.password);
  }
}

// Printing leaves the credentials out, yet reading the text back still gives an equal server,
// because equality does not look at them.
TEST(ProxyServer, TextFormsRoundTripAndHideCredentials) {
  struct Case {
    ProxyServer::Scheme scheme;
    const char* host;
    const char* uri;
    const char* pac;
  };
  // HTTP is the one proxy scheme printed without a prefix in a URI. An IPv6 host gets its brackets
  // back, so "::1" with port 80 prints as "[::1]:80" and the port stays separable.
  const Case cases[] = {
      {ProxyServer::SCHEME_HTTP, "127.0.0.1", "127.0.0.1:80", "PROXY 127.0.0.1:80"},
      {ProxyServer::SCHEME_SOCKS4, "127.0.0.1", "socks4://127.0.0.1:80", "SOCKS 127.0.0.1:80"},
      {ProxyServer::SCHEME_SOCKS5, "127.0.0.1", "socks5://127.0.0.1:80", "SOCKS5 127.0.0.1:80"},
      {ProxyServer::SCHEME_HTTPS, "localhost", "https://localhost:80", "HTTPS localhost:80"},
      {ProxyServer::SCHEME_HTTP, "::1", "[::1]:80", "PROXY [::1]:80"},
      {ProxyServer::SCHEME_DIRECT, "", "direct://", "DIRECT"},
      {ProxyServer::SCHEME_INVALID, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Port 80 is passed for the direct and invalid rows too; their expected texts show that
    // neither prints it.
    const ProxyServer server(c.scheme, HostPortPair(c.host, 80), "secret-user", "secret-pass");
    EXPECT_EQ(server.ToURI(), c.uri);
    EXPECT_EQ(server.ToPacString(), c.pac);
    EXPECT_EQ(server.ToURI().find("secret"), std::string::npos);
    if (c.scheme != ProxyServer::SCHEME_INVALID) {
      EXPECT_TRUE(ProxyServer::FromURI(server.ToURI(), ProxyServer::SCHEME_HTTP) == server);
      EXPECT_TRUE(ProxyServer::FromPacString(server.ToPacString()) == server ||
                  c.scheme == ProxyServer::SCHEME_SOCKS4);  // "SOCKS" reads back as SOCKS4 anyway
    }
  }
}

TEST(ProxyServer, DirectAndInvalidCarryNoHostAndComparisonIgnoresCredentials) {
  // A host and port handed to a direct server are dropped at construction, so two direct servers
  // cannot differ by leftovers.
  const ProxyServer direct(ProxyServer::SCHEME_DIRECT, HostPortPair("127.0.0.1", 8080));
  EXPECT_EQ(direct.host_port_pair().host(), "");
  EXPECT_EQ(direct.host_port_pair().port(), 0);
  const ProxyServer a(ProxyServer::SCHEME_HTTP, HostPortPair("127.0.0.1", 1), "u", "one");
  const ProxyServer b(ProxyServer::SCHEME_HTTP, HostPortPair("127.0.0.1", 1), "u", "two");
  EXPECT_TRUE(a == b);
  // Same host and port as a, so the scheme alone decides the order.
  const ProxyServer https(ProxyServer::SCHEME_HTTPS, HostPortPair("127.0.0.1", 1));
  // The host text sorts before that of a while the port sorts after it (1 < 2), so a < port2 can
  // hold only if the port is compared before the host.
  const ProxyServer port2(ProxyServer::SCHEME_HTTP, HostPortPair("127.0.0.0", 2));
  EXPECT_TRUE(a < https);   // scheme first
  EXPECT_TRUE(a < port2);   // then port, before the host text
  EXPECT_TRUE(ProxyServer().scheme() == ProxyServer::SCHEME_INVALID);
  // The "no default" answer is -1, unlike the port 0 that a direct server reports for itself.
  EXPECT_EQ(ProxyServer::GetDefaultPortForScheme(ProxyServer::SCHEME_DIRECT), -1);
}

// 70000 - 65536 = 4464: the port wraps and the server stays valid.
TEST(ProxyServer, OverlongPortKeepsItsLow16BitsWithAWarning) {
  // Entries left by earlier tests could also mention 70000, so the log is emptied before the call
  // under test.
  ambit::ClearMemoryLog();
  const ProxyServer server = ProxyServer::FromURI("127.0.0.1:70000", ProxyServer::SCHEME_HTTP);
  EXPECT_EQ(server.host_port_pair().port(), 4464);
  bool warned = false;
  for (const auto& entry : ambit::MemoryLogSnapshot()) {
    // The entry has to quote the port as it was written, not the reduced 4464.
    if (entry.level == 2 && entry.message.find("70000") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(ProxyRules, ParseRulesTextCases) {
  struct Case {
    const char* text;
    Rules::Type type;
    const char* single;
    const char* http;
    const char* https;
    const char* ftp;
    const char* fallback;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", Rules::TYPE_SINGLE_PROXY, "127.0.0.1:8080", "", "", "", ""},
      {"http=127.0.0.1:1;https=127.0.0.1:2;socks=127.0.0.1:3", Rules::TYPE_PROXY_PER_SCHEME, "", "127.0.0.1:1",
       "127.0.0.1:2", "", "socks4://127.0.0.1:3"},
      {"http=127.0.0.1:1;127.0.0.1:9", Rules::TYPE_PROXY_PER_SCHEME, "", "127.0.0.1:1", "", "", ""},
      {"gopher=127.0.0.1:1", Rules::TYPE_PROXY_PER_SCHEME, "", "", "", "", ""},
      {" socks5h =127.0.0.1", Rules::TYPE_PROXY_PER_SCHEME, "", "", "", "", "socks5://127.0.0.1:1080"},
      {"ftp=127.0.0.1:21=ignored", Rules::TYPE_PROXY_PER_SCHEME, "", "", "", "127.0.0.1:21", ""},
      {"127.0.0.1:1;http=127.0.0.1:2", Rules::TYPE_SINGLE_PROXY, "127.0.0.1:1", "", "", "", ""},
      {"", Rules::TYPE_NO_RULES, "", "", "", "", ""},
      {"https=direct://", Rules::TYPE_PROXY_PER_SCHEME, "", "", "direct://", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rules rules;
    // Both fields are filled beforehand to show what parsing touches: the old single proxy has to
    // be gone even for empty text, while the bypass rules have to survive.
    rules.bypass_rules = "keep";
    rules.single_proxy = ProxyServer::FromURI("127.0.0.1:5", ProxyServer::SCHEME_HTTP);
    rules.ParseRulesText(c.text);
    EXPECT_EQ(rules.type, c.type);
    EXPECT_EQ(rules.single_proxy.ToURI(), c.single);
    EXPECT_EQ(rules.proxy_for_http.ToURI(), c.http);
    EXPECT_EQ(rules.proxy_for_https.ToURI(), c.https);
    EXPECT_EQ(rules.proxy_for_ftp.ToURI(), c.ftp);
    EXPECT_EQ(rules.fallback_proxy.ToURI(), c.fallback);
    EXPECT_EQ(rules.bypass_rules, "keep");
  }
  Rules rules;
  rules.ParseRulesText("http=127.0.0.1:1");
  // A scheme without a proxy gives a null pointer, so the test stops here rather than dereference
  // one.
  ASSERT_NE(rules.ProxyForScheme("http"), nullptr);
  EXPECT_EQ(rules.ProxyForScheme("http")->ToURI(), "127.0.0.1:1");
  EXPECT_EQ(rules.ProxyForScheme("socks"), nullptr);
}

TEST(ProxyConfig, CopiesLeavePacTextBehindAndEqualsIgnoresIdAndPacText) {
  ProxyConfig source = ProxyConfig::CreateFromCustomPacURL(VorlProxy::GURL("http://127.0.0.1/p.pac"));
  source.setPacContent("function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  source.set_id(7);
  const ProxyConfig copy(source);
  // Copy construction takes the id and the settings but not the script text; Equals still holds
  // because it compares neither id nor script text.
  EXPECT_TRUE(copy.isPacContentEmpty());
  EXPECT_EQ(copy.id(), 7);
  EXPECT_TRUE(copy.Equals(source));
  ProxyConfig target;
  target.setPacContent("kept");
  // Assignment does not clear the target's script text either: "kept" stays instead of being
  // replaced by the source's script.
  target = source;
  EXPECT_EQ(target.getPacContent(), "kept");
  target.set_id(9);
  EXPECT_TRUE(target.Equals(source));
  // The proxy rules do count in Equals, so changing this one flag is enough to make the two
  // differ.
  target.proxy_rules().reverse_bypass = true;
  EXPECT_FALSE(target.Equals(source));
  // reset() drops the automatic settings and validity but leaves the script text; a caller that
  // wants it gone has to replace it separately.
  target.reset();
  EXPECT_EQ(target.getPacContent(), "kept");
  EXPECT_FALSE(target.HasAutomaticSettings());
  EXPECT_FALSE(target.is_valid());
  EXPECT_TRUE(ProxyConfig::CreateAutoDetect().HasAutomaticSettings());
  ProxyConfig automatic = ProxyConfig::CreateAutoDetect();
  automatic.ClearAutomaticSettings();
  EXPECT_TRUE(automatic.Equals(ProxyConfig::CreateDirect()));
}

TEST(ProxyInfo, ListTextKeepsValidServersInOrder) {
  ProxyInfo info;
  // Five pieces go in and three come out: the ftp piece and the empty one are invalid and dropped,
  // and the blanks around the last are trimmed.
  info.SetFromProxyListText("127.0.0.1:1;ftp://127.0.0.1:2;;socks5://127.0.0.1:3; direct:// ");
  ASSERT_EQ(info.servers().size(), 3u);
  EXPECT_EQ(info.ServerAt(0)->ToURI(), "127.0.0.1:1");
  EXPECT_EQ(info.ServerAt(1)->ToURI(), "socks5://127.0.0.1:3");
  EXPECT_TRUE(info.ServerAt(2)->is_direct());
  // An index past the end gives null instead of reading outside the list.
  EXPECT_EQ(info.ServerAt(3), nullptr);
  // Setting an invalid server leaves the list empty; it does not store a server that cannot be
  // used.
  info.SetSingleServer(ProxyServer());
  EXPECT_TRUE(info.is_empty());
  info.SetDirect();
  ASSERT_EQ(info.servers().size(), 1u);
  EXPECT_TRUE(info.ServerAt(0)->is_direct());
  EXPECT_EQ(info.status, -1);
  EXPECT_FALSE(info.no_auto_script);
  info.Clear();
  EXPECT_TRUE(info.is_empty());
}

TEST(ProxyHost, DefaultsAreDirectAndEmpty) {
  const Vek::ProxyHost_s entry;
  EXPECT_EQ(entry.type, ProxyType_Direct);
  EXPECT_EQ(entry.port, 0u);
  EXPECT_TRUE(entry.host.IsEmpty() && entry.user.IsEmpty() && entry.password.IsEmpty());
  const Vek::arrProxysWithRet_s answer;
  EXPECT_TRUE(answer.proxys.empty());
  EXPECT_EQ(answer.result, ProxyResult_NoProxy);
  wNet::VorlProxyConfig_s config;
  config.proxy_ = L"http=127.0.0.1:1";
  wNet::VorlProxyConfig_s assigned;
  assigned = config;
  // Nothing here sets auto_detect_, so 0 is its default, still in place after the assignment.
  EXPECT_EQ(assigned.auto_detect_, 0);
  EXPECT_EQ(assigned.proxy_, config.proxy_);
}

}  // namespace
