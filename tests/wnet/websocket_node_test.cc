// The WebSocket transport against a well-kept server, node's "ws", plain, over TLS on the test PKI
// and through tinyproxy: echoes of every size up to 64 MiB, sends from several threads, closes both
// ways and a dropped connection.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "node_ws_server.h"
#include "runner_test_util.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "tinyproxy_peer.h"
#include "websocket_recorder.h"
#include "proxy_detection.h"
#include "wNet/proxy/proxy_provider.h"

namespace wnet_websocket_test {
namespace {

using VorlProxy::ProxyProvider;

enum class Route { kPlain, kTls, kProxy };

// gtest appends these names to the test names, so they must be unique and made of letters, digits
// or underscores.
std::string RouteName(const testing::TestParamInfo<Route>& info) {
  switch (info.param) {
    case Route::kPlain:
      return "Plain";
    case Route::kTls:
      return "Tls";
    case Route::kProxy:
      return "ThroughTinyproxy";
  }
  return "Unknown";
}

// Each test gets a fresh server, and a proxy where the route needs one. The member order matters:
// pki_ is built from folder_.path(), so folder_ comes before it, and prompts_ comes before
// manual_, which is given its address and is destroyed first.
class WebSocketNode : public testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (!wnet_test::NodeWsAvailable()) GTEST_SKIP() << "node and its ws package are not installed";
    ASSERT_TRUE(folder_.ok());
    // The client has to trust the test's own CA before it connects, so the setting is made here,
    // ahead of any request.
    if (GetParam() == Route::kTls) {
      ASSERT_TRUE(pki_.ok()) << pki_.error();
      platform::settings::Set("tls.ca_file", Json::Value(pki_.ca_bundle_file()));
      server_ = std::make_unique<wnet_test::NodeWsServer>(folder_.File("node.log"), pki_.leaf().chain_file,
                                                          pki_.leaf().key_file);
    } else {
      server_ = std::make_unique<wnet_test::NodeWsServer>(folder_.File("node.log"));
    }
    ASSERT_TRUE(server_->ok()) << server_->log();
    if (GetParam() == Route::kProxy) {
      WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
      proxy_ = std::make_unique<wnet_test::Tinyproxy>(folder_, wnet_test::Tinyproxy::Auth::kNone);
      ASSERT_TRUE(proxy_->ok()) << proxy_->log();
      manual_ = std::make_unique<wnet_test::ScopedManualProxy>("127.0.0.1:" + std::to_string(proxy_->port()),
                                                               &prompts_);
      ASSERT_TRUE(manual_->ok());
    }
  }
  // gtest runs this after a skipped or failed SetUp too, so manual_ may still be null, which
  // reset() accepts. The CA setting and the provider's sink outlive the fixture and would
  // otherwise carry over into later tests.
  void TearDown() override {
    platform::settings::Set("tls.ca_file", Json::Value());
    manual_.reset();
    ProxyProvider::GetInstance().SetSink(nullptr);
  }

  void Open(Connection& c, const std::string& path) {
    c.h.sink.fill_tls = true;
    c.Start(server_->Url(path));
    // Waiting for "good" means that the upgrade is done, so a test can send as soon as this
    // returns.
    ASSERT_TRUE(c.callback.WaitForEvent("good")) << testing::PrintToString(c.callback.Events()) << server_->log();
  }
  // Bounded wait for a line in the server's log.
  bool WaitForServerLine(const std::string& line) {
    // The server is a separate process that writes its log in its own time, so nothing here can be
    // notified and the log is read again until the line shows up or kWait is over.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->log().find(line) != std::string::npos) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void ExpectThroughProxy() {
    if (GetParam() == Route::kProxy) {
      // A CONNECT in the proxy's log proves that the echoes went through the tunnel; a client that
      // ignored the proxy would get the same echoes directly.
      EXPECT_NE(proxy_->log().find("CONNECT"), std::string::npos) << proxy_->log();
    }
  }

  wnet_test::TestFolder folder_;
  wnet_test::TestPki pki_{folder_.path()};
  std::unique_ptr<wnet_test::NodeWsServer> server_;
  std::unique_ptr<wnet_test::Tinyproxy> proxy_;
  wnet_test::PromptSink prompts_;
  std::unique_ptr<wnet_test::ScopedManualProxy> manual_;
};

// Text stays within 'a' to 'z', so it is valid UTF-8. The second term shifts the pattern as it
// goes, so that a lost or moved block is noticed: in text, i = 1000 gives (7000 + 1) % 26 = 7, an
// 'h', where the plain cycle would give 'g'. In binary, the bytes repeat every 256 but move up by
// one every 2048.
std::string Pattern(size_t size, bool text) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] = text ? static_cast<char>('a' + (i * 7 + i / 1000) % 26) : static_cast<char>(i * 131 + (i >> 11));
  }
  return out;
}

TEST_P(WebSocketNode, EchoesOfEverySizeComeBackByteIdentical) {
  Connection c;
  Open(c, "/echo");
  // The sizes sit on both sides of the frame length forms: up to 125 fits the 7-bit field, 126 to
  // 65535 takes 16 bits, and 65536 and above takes 64 bits.
  const size_t sizes[] = {1, 125, 126, 65535, 65536, 1024 * 1024 + 3, 64 * 1024 * 1024};
  size_t expected = 0;
  for (bool text : {true, false}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (text ? " text" : " binary"));
      const std::string payload = Pattern(size, text);
      ASSERT_EQ(c.callback.Send(text ? 1 : 2, payload), 1);
      // The count runs on through both passes, so the newest message is at expected - 1.
      ASSERT_TRUE(c.callback.WaitForMessages(++expected)) << server_->log();
      const auto message = c.callback.TakeMessage(expected - 1);
      EXPECT_EQ(message.first, text ? 1 : 2);
      // EXPECT_TRUE on the comparison keeps a failure from printing up to 64 MiB of payload.
      EXPECT_TRUE(message.second == payload);
    }
  }
  ExpectThroughProxy();
}

TEST_P(WebSocketNode, SendsFromSeveralThreadsComeBackWholeEachThreadInOrder) {
  Connection c;
  Open(c, "/echo");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(c.callback.Send(2, std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i * 97, 'z')), 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(c.callback.WaitForMessages(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  // Messages of different threads may interleave, so order is checked per thread. For
  // "2:10:zzz..." the colons are at 1 and 4, which gives thread 2 and index 10, and 10 * 97 = 970
  // characters must follow the second colon.
  for (const auto& [opcode, payload] : c.callback.Messages()) {
    const size_t first = payload.find(':');
    const size_t second = payload.find(':', first + 1);
    const int t = std::stoi(payload.substr(0, first));
    const int i = std::stoi(payload.substr(first + 1, second - first - 1));
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(payload.size() - second - 1, static_cast<size_t>(i * 97));
  }
}

TEST_P(WebSocketNode, ALocalCloseReachesTheServerCleanWithItsCode) {
  Connection c;
  Open(c, "/echo");
  ASSERT_EQ(c.callback.Send(1, "before the close"), 1);
  // The echo is awaited first, so no message is still under way when the close goes out.
  ASSERT_TRUE(c.callback.WaitForMessages(1));
  c.callback.Close(4001);
  ASSERT_TRUE(c.Delivered());
  EXPECT_TRUE(WaitForServerLine("closed 4001")) << server_->log();
}

TEST_P(WebSocketNode, AServerCloseIsEchoedAndEndsTheConnection) {
  Connection c;
  Open(c, "/close/4002");
  ASSERT_TRUE(c.callback.WaitForEvent("peer close 4002"));
  ASSERT_TRUE(c.Delivered());
  // The server's log covers the way back: it shows that the server saw its close completed with
  // the same code.
  EXPECT_TRUE(WaitForServerLine("closed 4002")) << server_->log();
}

TEST_P(WebSocketNode, ADroppedConnectionIsIndicated) {
  Connection c;
  Open(c, "/drop");
  // Just the prefix is matched, so the test asks for an indication and leaves its code open.
  ASSERT_TRUE(c.callback.WaitForEventPrefix("closed "));
  ASSERT_TRUE(c.Delivered());
}

INSTANTIATE_TEST_SUITE_P(Routes, WebSocketNode, testing::Values(Route::kPlain, Route::kTls, Route::kProxy), RouteName);

}  // namespace
}  // namespace wnet_websocket_test
