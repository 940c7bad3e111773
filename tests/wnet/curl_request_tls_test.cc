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
  LoopbackHttpServer server(leaf.ForServer());
  EXPECT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "secure hello"));
  TestRequest t(server.Url("/tls"));
  SSLVerifyInfo_s info;
  t.request.InitSSLVerifyInfo(info);
  int status = 0;
  const int result = t.request.SyncEmitRequest(status);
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

TEST_F(CurlRequestTls, BadLeavesFail) {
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
  platform::settings::Set("tls.ca_file", Json::Value());
  const auto [result, code] = FetchOver(pki_.leaf());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlRequestTls, RequestWithoutTlsSettingsIsStillVerified) {
  LoopbackHttpServer server(pki_.self_signed_leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "never"));
  TestRequest t(server.Url("/tls"));
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlRequestTls, HostAskingToSkipVerificationIsStillVerified) {
  LoopbackHttpServer server(pki_.expired_leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "never"));
  TestRequest t(server.Url("/tls"));
  SSLVerifyInfo_s info;
  info.verify = 0;
  t.request.InitSSLVerifyInfo(info);
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace wnet_request_test
