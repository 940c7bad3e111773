// Facts the request reads from libcurl's verbose text: the IPv6 attempt ("Trying [") and the
// verified peer certificate of a certificate-testing request ("SSL certificate verify ok").
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "test_pki_fixture.h"
#include "wNet/request/curl_request_driver.h"

namespace wnet_request_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// A port on ::1 where nothing listens (bound a moment ago, then closed); 0 without IPv6 loopback.
int ClosedIpv6Port() {
  // SOCK_CLOEXEC keeps the descriptor from leaking into a child process started by another test.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof(address);
  int port = 0;
  // The port in the address is still zero from the initialization, so the kernel picks a free one
  // and getsockname reads it back. If either call fails, port stays 0 and the caller skips.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin6_port);
  }
  ::close(fd);
  return port;
}

TEST(CurlRequestDebugText, IPv6AttemptIsReadFromTheTryingLine) {
  const int ipv6Port = ClosedIpv6Port();
  if (ipv6Port == 0) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    std::string url;
    bool ipv6;
  };
  // Both rows fail to connect, which is enough: the attempt is announced in the verbose text
  // before its outcome is known.
  const std::vector<Case> cases = {
      {"http://[::1]:" + std::to_string(ipv6Port) + "/x", true},
      {ClosedPortUrl("/x"), false},
  };
  for (const Case& c : cases) {
    TestRequest t(c.url);
    int status = 0;
    EXPECT_EQ(t.request.SyncEmitRequest(status), 0) << c.url;
    EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_COULDNT_CONNECT) << c.url;
    EXPECT_EQ(t.request.UseIPv6(), c.ipv6) << c.url;
  }
}

// A driver that records the cancellations asked of it (the request itself runs on).
class RecordingDriver : public QV_webservice::QVCUrlRequestDriver {
 public:
  void WakeUp() override {}
  // Notes the request and stops nothing, so the transfer can still finish and the test can see
  // both the result and the cancellation.
  void CancelRequest(const Vek::CStringT<wchar_t>& requestId, FS_CancelReason reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.emplace_back(requestId, reason);
  }
  // Returns a copy made under the lock, so the caller can inspect it while further cancellations
  // are being recorded.
  std::vector<std::pair<Vek::CStringT<wchar_t>, FS_CancelReason>> cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Vek::CStringT<wchar_t>, FS_CancelReason>> cancels_;
};

using CurlRequestCertTesting = TrustsTestPki;

TEST_F(CurlRequestCertTesting, VerifiedCertificateEndsOnlyACertificateTestingRequest) {
  LoopbackHttpServer server(pki_.leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "secure hello"));
  // The same server and settings serve both rounds; the flag alone decides whether a verified
  // certificate leads to a cancellation.
  for (const int certTesting : {1, 0}) {
    TestRequest t(server.Url("/tls"));
    SSLVerifyInfo_s info;
    t.request.InitSSLVerifyInfo(info);
    t.request.SetAsCertTestingRequest(certTesting);
    RecordingDriver driver;
    t.request.AttachDriver(&driver);
    int status = 0;
    EXPECT_EQ(t.request.SyncEmitRequest(status), 1) << certTesting;
    // The driver is declared after the request and so is destroyed first; detaching it keeps the
    // request from holding a dangling pointer.
    t.request.AttachDriver(nullptr);
    const auto cancels = driver.cancels();
    if (certTesting == 0) {
      EXPECT_TRUE(cancels.empty());
      continue;
    }
    // Exactly one cancellation is expected, so reading the certificate line must not ask twice.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].first, L"request-under-test");
    EXPECT_EQ(cancels[0].second, FS_CancelReason_Default);
  }
}

}  // namespace
}  // namespace wnet_request_test
