// With the host policy that retries over IPv4 after a TLS connect error, a request whose IPv6
// connection fails its TLS handshake is run again over IPv4. The IPv6 side is a listener on ::1
// that answers the handshake with plain text; the IPv4 side is the in-process TLS server on the
// same port of 127.0.0.1; "localhost" names both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "loopback_http_server.h"
#include "runner_test_util.h"
#include "wNet/request/ipv4_retry_switch.h"
#include "test_pki_fixture.h"

namespace wnet_runner_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(30);

// Accepts on [::1]:port and answers every connection with text that is no TLS record.
class BrokenTlsOnIpv6 {
 public:
  explicit BrokenTlsOnIpv6(int port) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        accepted_.fetch_add(1);
        static constexpr char kText[] = "HTTP/1.1 400 Not TLS\r\nContent-Length: 0\r\n\r\n";
        (void)!write(client, kText, sizeof(kText) - 1);
        close(client);
      }
    });
  }
  ~BrokenTlsOnIpv6() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return fd_ >= 0; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

class RunnerIpv4Retry : public wnet_request_test::TrustsTestPki {
 protected:
  void TearDown() override {
    wNet::SetIpv4RetryForV6TlsError(false);
    curl_slist_free_all(resolve_);
    TrustsTestPki::TearDown();
  }
  // "localhost" on this port names ::1 first, then 127.0.0.1 (libcurl tries the first family first).
  std::unique_ptr<CHttpRequest> MakeLocalhostRequest(int port, const std::wstring& id) {
    auto request = MakeRequest("https://localhost:" + std::to_string(port) + "/v4", id);
    const std::string entry = "localhost:" + std::to_string(port) + ":[::1],127.0.0.1";
    resolve_ = curl_slist_append(resolve_, entry.c_str());
    curl_easy_setopt(request->CurlRequest().GetEasyHandle(), CURLOPT_RESOLVE, resolve_);
    return request;
  }
  curl_slist* resolve_ = nullptr;
};

TEST_F(RunnerIpv4Retry, ATlsConnectErrorOverIpv6IsRetriedOverIpv4) {
  LoopbackHttpServer server(pki_.leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/v4", ScriptedResponse::Text(200, "over IPv4"));
  BrokenTlsOnIpv6 broken(server.port());
  if (!broken.ok()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine, or its port is taken";
  wNet::SetIpv4RetryForV6TlsError(true);  // what the client sets from policy 49 at start-up

  RunnerHarness h;
  h.sink.fill_tls = true;
  auto request = MakeLocalhostRequest(server.port(), L"v6-then-v4");
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait));
  if (broken.accepted() == 0) GTEST_SKIP() << "libcurl connected over IPv4 first; nothing to retry";
  EXPECT_EQ(request->GetHttpStatus(), 200) << request->CurlRequest().GetCurlErrorMessage();
  EXPECT_EQ(request->CurlRequest().GetPrimaryIP(), "127.0.0.1");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(RunnerIpv4Retry, WithoutThePolicyTheTlsConnectErrorIsFinal) {
  LoopbackHttpServer server(pki_.leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/v4", ScriptedResponse::Text(200, "over IPv4"));
  BrokenTlsOnIpv6 broken(server.port());
  if (!broken.ok()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine, or its port is taken";

  RunnerHarness h;
  h.sink.fill_tls = true;
  auto request = MakeLocalhostRequest(server.port(), L"v6-only");
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait));
  if (broken.accepted() == 0) GTEST_SKIP() << "libcurl connected over IPv4 first; nothing to retry";
  EXPECT_EQ(request->GetCurlErrorCode(), CURLE_SSL_CONNECT_ERROR);
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace wnet_runner_test
