// Self-tests of the nginx launcher.
#include "curl_fetch.h"
#include "nginx_server.h"
#include "test_folder.h"
#include "test_pki.h"

#include <gtest/gtest.h>

namespace wnet_test {
namespace {

TEST(NginxServer, ServesTheDocumentRootOverPlainHttp) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  TestFolder folder;
  NginxServer nginx(folder.path());
  std::string content;
  // The pattern repeats every 251 bytes, which doesn't divide common buffer sizes, so misplaced
  // blocks change the body: offset 4096 holds 80, not 0.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i % 251);
  ASSERT_TRUE(nginx.WriteFile("files/data.bin", content));
  // Refused for its ".." before anything is written.
  EXPECT_FALSE(nginx.WriteFile("../escape.txt", "x"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  EXPECT_EQ(nginx.BaseUrl(), "http://127.0.0.1:" + std::to_string(nginx.port()));

  FetchResult whole = Fetch(nginx.Url("/files/data.bin"));
  ASSERT_EQ(whole.code, CURLE_OK) << whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);

  FetchOptions range;
  // Both ends of an HTTP byte range are inclusive, so 10-19 is ten bytes, matching substr(10, 10)
  // below.
  range.headers = {"Range: bytes=10-19"};
  FetchResult part = Fetch(nginx.Url("/files/data.bin"), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(10, 10));

  EXPECT_EQ(Fetch(nginx.Url("/missing")).status, 404);
}

TEST(NginxServer, ServesHttpsWithTheTestPkiAndStopsOnRequest) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  TestFolder folder;
  TestPki pki(folder.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  NginxServer::Options options;
  options.tls = true;
  options.tls_files = pki.leaf().ForServer();
  options.http2 = true;
  // Certificates and server files get sibling subfolders of the one test folder, so neither writes
  // into the other's tree.
  NginxServer nginx(folder.File("nginx"), options);
  ASSERT_TRUE(nginx.WriteFile("index.html", "<p>tls</p>"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();

  FetchOptions fetch;
  fetch.ca_file = pki.ca_bundle_file();
  FetchResult result = Fetch(nginx.Url("/index.html"), fetch);
  ASSERT_EQ(result.code, CURLE_OK) << result.error;
  EXPECT_EQ(result.body, "<p>tls</p>");
  // The type comes from the html entry in the generated types block; exact equality also means no
  // charset suffix was added.
  EXPECT_EQ(FindHeader(result.headers, "Content-Type"), "text/html");

  // Saved first because Stop() resets the port to -1, after which Url() would no longer name the
  // old listener.
  int port = nginx.port();
  nginx.Stop();
  FetchOptions quick;
  quick.timeout_ms = 2000;
  quick.ca_file = pki.ca_bundle_file();
  // With the listener gone, the connect itself must fail, which is a different result from a TLS
  // error or a timeout.
  EXPECT_EQ(Fetch("https://127.0.0.1:" + std::to_string(port) + "/", quick).code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace wnet_test
