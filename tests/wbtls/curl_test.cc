/*
 * Runs libcurl transfers through a Curl binding against an OpenSSL s_server on loopback and checks
 * what the binding reports afterwards. The fixture finds the certificates and starts the server,
 * Get performs one request, and the tests then read the last error, the connection info and the
 * certificate summary from the binding. Trust in the test root is a process-wide setting, so a
 * test that needs it sets it before the transfer and TearDown clears it. The test of server names
 * needs no server, since it configures a handle without performing a transfer.
 */
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "cert_fixtures.h"
#include "openssl_server.h"
#include "recording_logger.h"
#include "settings/settings.h"
#include "wbtls/curl.h"

namespace wbtls {
namespace {

using testing::CertsDir;

// libcurl takes a return value other than the number of bytes offered as a write error and aborts.
// Without a callback it would print the body to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

class WbtlsCurl : public ::testing::Test {
 protected:
  // The setting outlives the test object. Left in place, it would make the test root trusted in
  // UnknownIssuerIsRefused as well.
  void TearDown() override { platform::settings::Set("tls.ca_file", Json::Value()); }
  // Needs dir_, so it can be called only once SetUp has run.
  void TrustTestRoot() { platform::settings::Set("tls.ca_file", Json::Value(dir_ + "/root.pem")); }
  void SetUp() override {
    dir_ = CertsDir();
    ASSERT_FALSE(dir_.empty());
    // The server is given the leaf and the intermediate but not the root, so the client has to
    // find the root in its own trust settings.
    server_ = std::make_unique<testing::OpenSSLServer>(std::vector<std::string>{
        "-cert", dir_ + "/server.pem", "-key", dir_ + "/server.key", "-cert_chain", dir_ + "/inter.pem", "-www"});
    ASSERT_NE(server_->Port(), 0) << "s_server did not start";
  }

  // One GET through a configured binding; answers libcurl's result.
  CURLcode Get(Curl& binding, const std::string& host, const TLSConfig& config) {
    std::string url = "https://" + host + ":" + std::to_string(server_->Port()) + "/";
    CURL* easy = curl_easy_init();
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + std::to_string(server_->Port()) + ":127.0.0.1").c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    // Configure must come before the transfer, and it receives the same URL as the handle because
    // the server name may be taken from it.
    binding.Configure(easy, url, config);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // libcurl does not copy the resolve list, so it may be freed only after the handle is done
    // with it.
    curl_slist_free_all(resolve);
    return rc;
  }

  std::string dir_;
  std::unique_ptr<testing::OpenSSLServer> server_;
};

TEST_F(WbtlsCurl, VerifiedAgainstTheSystemTrustStore) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  TLSConfig config;
  config.SetLogger(logger);
  TrustTestRoot();
  Curl binding;
  ASSERT_EQ(Get(binding, "localhost", config), CURLE_OK);
  ConnInfo info = binding.GetConnInfo();
  EXPECT_TRUE(info.IsChainVerified());
  // Leaf, intermediate and root: the third certificate comes from the trust setting, since the
  // server was not given it.
  EXPECT_EQ(info.GetChain().Size(), 3u);
  EXPECT_EQ(info.GetVersion().Value(), "TLSv1.3");
  EXPECT_FALSE(binding.GetLastError());
  auto summary = binding.GetCertificateSummary();
  ASSERT_TRUE(summary.has_value());
  // Searching with the semicolons on both sides matches a whole field, so a longer value such as
  // "localhost2" would not pass.
  EXPECT_NE(summary->find(";Request Host:localhost;"), std::string::npos) << *summary;
  EXPECT_NE(summary->find(";Error:0;"), std::string::npos);
  EXPECT_NE(summary->find(";Subject:localhost;"), std::string::npos);
}

TEST_F(WbtlsCurl, UnknownIssuerIsRefused) {
  // Only the system trust store: the test root is not in it, so libcurl refuses the peer.
  Curl binding;
  EXPECT_EQ(Get(binding, "localhost", TLSConfig()), CURLE_PEER_FAILED_VERIFICATION);
  auto last = binding.GetLastError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code(), 100);
  EXPECT_EQ(binding.GetConnInfo().GetErrorMessage(), "certificate verification failed: 2148204810");
  auto summary = binding.GetCertificateSummary();
  ASSERT_TRUE(summary.has_value());
  // The summary carries libcurl's result, where 60 is CURLE_PEER_FAILED_VERIFICATION, while Code()
  // above is the verifier's own number, 100.
  EXPECT_NE(summary->find(";Error:60;"), std::string::npos);
}

// The root is trusted here, so only the name is left as a reason to refuse: the certificate is for
// localhost.
TEST_F(WbtlsCurl, HostNameIsStillChecked) {
  TLSConfig config;
  TrustTestRoot();
  Curl binding;
  EXPECT_EQ(Get(binding, "wrong.example.test", config), CURLE_PEER_FAILED_VERIFICATION);
}

TEST(WbtlsCurlBinding, ServerNameFromTheURL) {
  EXPECT_EQ(Curl::hostFromURL("https://host.example.test:8443/path?q=1"), "host.example.test");
  EXPECT_EQ(Curl::hostFromURL("not a url"), "");
  EXPECT_EQ(Curl::hostFromURL("https://[::1]:443/"), "[::1]");
  CURL* easy = curl_easy_init();
  {
    auto logger = std::make_shared<testing::RecordingLogger>();
    TLSConfig config;
    config.SetLogger(logger);
    Curl binding;
    binding.Configure(easy, "https://host.example.test:8443/x", config);
    // The configuring line is written before the caller's configuration (and logger) is taken.
    EXPECT_FALSE(logger->Contains("Configure: configuring CURL object"));
    // This call also writes the "err: <nullptr>" line expected below, so it has to come before
    // that check.
    EXPECT_FALSE(binding.GetLastError());
    EXPECT_TRUE(logger->Contains("wbtls(test," + config.LogTag() + "): curl.cc:"));  // the caller's tag is kept
    EXPECT_TRUE(logger->Contains("GetLastError: err: <nullptr>"));
  }
  {
    TLSConfig config;
    config.SetServerName("named.example.test");
    Curl binding;
    binding.Configure(easy, "https://host.example.test/", config);
    // A name set by the caller wins over the host in the URL; the next block shows the URL's host
    // filling in when none is set.
    EXPECT_EQ(binding.Config().ServerName(), "named.example.test");
  }
  {
    Curl binding;
    binding.Configure(easy, "https://host.example.test:8443/path", TLSConfig());
    EXPECT_EQ(binding.Config().ServerName(), "host.example.test");
  }
  curl_easy_cleanup(easy);
}

// The root is trusted and the host is right, so the QUIC connection type is what makes the
// verifier's setup fail. The result is CURLE_FAILED_INIT and no verification error is stored,
// because the failure comes before any certificate is judged.
TEST_F(WbtlsCurl, ASetupFailureFailsTheConnection) {
  TrustTestRoot();
  auto logger = std::make_shared<testing::RecordingLogger>();
  TLSConfig config;
  config.SetLogger(logger).SetConnectionType(ConnectionType::QUIC).SetALPNProtocols({"h3"});
  Curl binding;
  EXPECT_EQ(Get(binding, "localhost", config), CURLE_FAILED_INIT);
  EXPECT_TRUE(logger->Contains("sslCtxFunction: failed to setup verifier: " + std::string(kQUICUnsupported)));
  EXPECT_FALSE(binding.GetLastError());
}

TEST_F(WbtlsCurl, LibcurlsOwnChecksAreOff) {
  // A wrong host accepted through insecure skip reaches the transfer: libcurl judges nothing itself.
  TrustTestRoot();
  TLSConfig config;
  config.SetInsecureSkipVerify(true);
  Curl binding;
  EXPECT_EQ(Get(binding, "wrong.example.test", config), CURLE_OK);
  // The mismatch is still reported as error 1 although the transfer succeeded; the summary's Error
  // field holds libcurl's result and is therefore 0.
  ASSERT_TRUE(binding.GetLastError());
  EXPECT_EQ(binding.GetLastError()->Code(), 1);
  EXPECT_EQ(binding.GetConnInfo().GetErrorMessage(), "hostname mismatch (skipped)");
  ASSERT_TRUE(binding.GetCertificateSummary().has_value());
  EXPECT_NE(binding.GetCertificateSummary()->find(";Error:0;"), std::string::npos);
}

}  // namespace
}  // namespace wbtls
