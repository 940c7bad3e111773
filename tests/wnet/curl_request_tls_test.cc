// HTTPS through the TLS binding against the loopback server with the test PKI: a leaf whose root
// is trusted succeeds; expired, wrong-host and self-signed leaves, and an untrusted root, fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "test_pki_fixture.h"

namespace wnet_request_test {
namespace {

using wnet_test::CertFiles;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Runs one HTTPS GET to a server presenting `leaf`; answers the request's result and CURLcode.
std::pair<int, int> FetchOver(const CertFiles& leaf) {
  // A fresh server for each call presents the leaf under test, so a case can't reuse a connection
  // or handshake from the one before it.
  LoopbackHttpServer server(leaf.ForServer());
  EXPECT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "secure hello"));
  TestRequest t(server.Url("/tls"));
  // The default settings leave verification on: BadLeavesFail goes through these same two lines
  // and expects a refusal. They have to be handed over before SyncEmitRequest runs the transfer.
  SSLVerifyInfo_s info;
  t.request.InitSSLVerifyInfo(info);
  int status = 0;
  const int result = t.request.SyncEmitRequest(status);
  // The body and the TLS timing are checked only on success. A refused handshake leaves neither a
  // status nor a body, and the callers judge that outcome from the returned pair.
  if (result == 1) {
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Body(t.request), "secure hello");
    EXPECT_TRUE(t.diagnostic.HasTracePoint(wNet::kTraceTlsCost));
  }
  return {result, t.request.GetCurlErrorCode()};
}

using CurlRequestTls = TrustsTestPki;

TEST_F(CurlRequestTls, TrustedLeafSucceeds) {
  const auto [result, code] = FetchOver(pki_.leaf());
  EXPECT_EQ(result, 1) << curl_easy_strerror(static_cast<CURLcode>(code));
  EXPECT_EQ(code, CURLE_OK);
}

// Three different faults in the leaf must all surface as result 0 with the same CURLcode, so
// callers can't tell them apart by the code alone.
TEST_F(CurlRequestTls, BadLeavesFail) {
  // The table holds pointers into pki_, which the fixture owns and which stays alive for the whole
  // loop.
  const std::vector<std::pair<const char*, const CertFiles*>> cases = {
      {"expired", &pki_.expired_leaf()},
      {"wrong host", &pki_.wrong_host_leaf()},
      {"self-signed", &pki_.self_signed_leaf()},
  };
  for (const auto& [name, leaf] : cases) {
    const auto [result, code] = FetchOver(*leaf);
    EXPECT_EQ(result, 0) << name;
    EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION) << name << ": " << curl_easy_strerror(static_cast<CURLcode>(code));
  }
}

TEST_F(CurlRequestTls, UntrustedRootFails) {
  // A null value takes the test root out of the trusted set. The leaf is the one that succeeds in
  // TrustedLeafSucceeds, so only the missing root can explain the failure. This must be set before
  // FetchOver creates its request.
  platform::settings::Set("tls.ca_file", Json::Value());
  const auto [result, code] = FetchOver(pki_.leaf());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
}

// InitSSLVerifyInfo is deliberately not called here. A request that was never given TLS settings
// must refuse a self-signed leaf rather than fall back to no verification.
TEST_F(CurlRequestTls, RequestWithoutTlsSettingsIsStillVerified) {
  LoopbackHttpServer server(pki_.self_signed_leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "never"));
  TestRequest t(server.Url("/tls"));
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlRequestTls, VerifyFieldZeroSkipsAFailedVerification) {
  LoopbackHttpServer server(pki_.expired_leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "skipped"));
  TestRequest t(server.Url("/tls"));
  SSLVerifyInfo_s info;
  // Zero switches verification off for this request. The same expired leaf ends with
  // CURLE_PEER_FAILED_VERIFICATION in BadLeavesFail, so receiving the body shows that this field
  // made the difference.
  info.verify = 0;
  t.request.InitSSLVerifyInfo(info);
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 1);
  EXPECT_EQ(Body(t.request), "skipped");
}

TEST_F(CurlRequestTls, NamesMappedByTheCustomResolver) {
  LoopbackHttpServer server(pki_.leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "mapped"));
  const auto port = static_cast<uint16_t>(server.port());
  // "localhost" would resolve anyway; the entry sends it to the one address given.
  TestRequest t("https://localhost:" + std::to_string(port) + "/tls");
  custom_resolve_add_para para;
  para.host = "localhost";
  // The port has to equal the one in the URL, because libcurl looks up a resolve entry by host and
  // port together. With another port the entry would be ignored.
  para.port = port;
  // The leading empty address must be dropped when the entry text is built, as the first case of
  // ResolveTexts shows.
  para.addresses = {"", "127.0.0.1"};
  t.request.add_custom_resolver(para);
  SSLVerifyInfo_s info;
  t.request.InitSSLVerifyInfo(info);
  // The version is taken from libcurl's log text during the handshake, so parsing has to be asked
  // for before the request is sent.
  t.request.SetAsNeedParseSSLVersion();
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorCode();
  EXPECT_EQ(Body(t.request), "mapped");
  // Mapping the name changes only the address connected to. The Host header still carries the name
  // and port from the URL.
  EXPECT_EQ(server.Requests()[0].Header("Host"), "localhost:" + std::to_string(port));
  // The loopback server speaks TLS 1.3: any version other than 1.0 to 1.2.
  EXPECT_EQ(t.request.GetTLSVersion(), wNet::TLSVersion_Other);
}

// Checks the text handed to libcurl for a resolve entry. A leading "+" lets the entry expire like
// an ordinary DNS cache entry, and a permanent entry has none. Host, port and at least one
// non-empty address are required, otherwise the conversion answers false.
TEST(CurlRequestTlsSettings, ResolveTexts) {
  struct Case {
    const char* name;
    custom_resolve_add_para para;
    bool ok;
    const char* text;
  };
  auto para = [](std::string host, uint16_t port, std::vector<std::string> addresses, uint8_t permanent) {
    custom_resolve_add_para p;
    p.host = std::move(host);
    p.port = port;
    p.addresses = std::move(addresses);
    p.permanent = permanent;
    return p;
  };
  const Case cases[] = {
      {"one address after an empty one", para("h", 443, {"", "1.2.3.4"}, 0), true, "+h:443:1.2.3.4"},
      {"permanent, two addresses", para("h", 8443, {"127.0.0.1", "::1"}, 1), true, "h:8443:127.0.0.1,::1"},
      {"only empty addresses", para("h", 443, {"", ""}, 0), false, ""},
      {"no addresses", para("h", 443, {}, 0), false, ""},
      {"no host", para("", 443, {"1.2.3.4"}, 0), false, ""},
      {"no port", para("h", 0, {"1.2.3.4"}, 0), false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(CQVCUrlRequest::custom_resolve_add_para_to_string(c.para, out), c.ok) << c.name;
    // The text is compared only after a successful conversion; nothing is promised about it after
    // a refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.text) << c.name;
    }
  }
}

TEST(CurlRequestTlsSettings, ParseSSLVersionTexts) {
  struct Case {
    const char* name;
    std::string text;
    curl_infotype type;
    int expected;
  };
  // Not a version value: it marks the cases whose text must leave the recorded version as it was.
  const int untouched = -1;
  const Case cases[] = {
      {"TLS 1.2", "SSL connection using TLSv1.2 / ECDHE-RSA-AES128-GCM-SHA256\n", CURLINFO_TEXT, wNet::TLSVersion_1_2},
      {"TLS 1.0", "SSL connection using TLSv1.0 / AES128-SHA\n", CURLINFO_TEXT, wNet::TLSVersion_1_0},
      {"TLS 1.1", "SSL connection using TLSv1.1 / AES128-SHA\n", CURLINFO_TEXT, wNet::TLSVersion_1_1},
      {"TLS 1.3", "SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384\n", CURLINFO_TEXT, wNet::TLSVersion_Other},
      {"no slash", "SSL connection using TLSv1.2\n", CURLINFO_TEXT, untouched},
      {"a slash only before the version", "a/b SSL connection using TLSv1.2\n", CURLINFO_TEXT, untouched},
      {"not a text", "SSL connection using TLSv1.2 / X\n", CURLINFO_HEADER_IN, untouched},
      {"other text", "Connected to localhost\n", CURLINFO_TEXT, untouched},
      {"marker at the very end", "SSL connection using", CURLINFO_TEXT, untouched},
  };
  for (const auto& c : cases) {
    TestRequest t("http://127.0.0.1:1/");
    t.request.SetAsNeedParseSSLVersion();
    // A known starting value that no case writes.
    t.request.ParseSSLVersion(CURLINFO_TEXT, "SSL connection using TLSv1.0 / X", 32);
    ASSERT_EQ(t.request.GetTLSVersion(), wNet::TLSVersion_1_0);
    t.request.ParseSSLVersion(CURLINFO_TEXT, "SSL connection using TLSv1.1 / X", 32);
    // Read back rather than assumed, so an untouched case compares with whatever the previous call
    // left.
    const int before = t.request.GetTLSVersion();
    // The text is not terminated: bytes after `size` must never be read.
    std::vector<char> unterminated(c.text.begin(), c.text.end());
    // The size excludes any terminator. In the case with the marker at the very end all 20 bytes
    // are the marker, so a parser that looks for the version behind it must stop at the size.
    t.request.ParseSSLVersion(c.type, unterminated.data(), static_cast<unsigned>(unterminated.size()));
    EXPECT_EQ(t.request.GetTLSVersion(), c.expected == untouched ? before : c.expected) << c.name;
  }
  // Without the parse flag nothing is recorded.
  TestRequest quiet("http://127.0.0.1:1/");
  // The text names TLS 1.2, so reading TLSVersion_Other afterwards shows that it was ignored.
  quiet.request.ParseSSLVersion(CURLINFO_TEXT, "SSL connection using TLSv1.2 / X", 32);
  EXPECT_EQ(quiet.request.GetTLSVersion(), wNet::TLSVersion_Other);
}


// The limited flag hands libcurl 64 KiB/s only when it changes; an explicit speed in between stays
// until the flag changes again. A limited request still receives its body whole.
TEST(CurlRequestTlsSettings, LimitedSwitchesTheReceiveLimitOnlyWhenItChanges) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/limited", ScriptedResponse::Text(200, std::string(4096, 'l')));
  TestRequest t(server.Url("/limited"));
  struct Step {
    const char* name;
    int limited;      // -1: SetTransferSpeed(speed) instead
    int speed;
    curl_off_t expected;
  };
  const Step steps[] = {
      {"not limited at first: nothing changes", 0, 0, 0},
      {"limited", 1, 0, 65536},
      {"an explicit speed", -1, 1000, 1000},
      {"limited again: no change, the speed stays", 1, 0, 1000},
      {"unlimited", 0, 0, 0},
      {"a negative speed is widened with its sign", -1, -5, -5},
      {"limited after it", 1, 0, 65536},
  };
  // The steps share one request and depend on their order. Setting limited to 1 a second time
  // keeps the 1000, while the same call after a 0 brings back 65536. The -5 must stay -5 in the
  // 64-bit limit; widened without its sign it would become 4294967291.
  for (const Step& step : steps) {
    if (step.limited < 0) {
      t.request.SetTransferSpeed(step.speed);
    } else {
      t.request.SetLimited(step.limited);
    }
    EXPECT_EQ(t.request.GetReceiveSpeedLimit(), step.expected) << step.name;
  }
  int status = 0;
  // The last step left the limit at 65536 bytes a second, so this transfer runs limited. Its 4096
  // bytes are a sixteenth of one second's allowance, which keeps the test quick.
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Body(t.request), std::string(4096, 'l'));
}

}  // namespace
}  // namespace wnet_request_test
