// A request's proxy list and proxy authentication against real proxies on loopback: tinyproxy with
// Basic authentication (started by the test with its own configuration) and the in-process server
// answering as a proxy. The test drives the request as the worker does: prepare, perform,
// complete, read the predicates, prepare again.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <string>

#include "curl_request_test_util.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "server_process.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "tinyproxy_peer.h"
#include "proxy_detection.h"
#include "wNet/proxy/proxy_provider.h"

namespace wnet_request_test {
namespace {

using VorlProxy::ProxyProvider;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

using wnet_test::kProxyPassword;
using wnet_test::kProxyUser;
using wnet_test::kTinyproxy;
using wnet_test::Tinyproxy;

using wnet_test::PromptSink;

// What one drive of the request ended with. The status and the curl code belong to the last
// attempt, while the two counters add up over the whole loop.
struct Outcome {
  int status = 0;
  int attempts = 0;
  int auth_failures_reported = 0;
  CURLcode code = CURLE_OK;
};

// tinyproxy answers rejected proxy credentials with 401 and "WWW-Authenticate" instead of a 407,
// so its requests run with the strict authentication word clear (any 401 or 407 asks for proxy
// credentials).
void LenientProxyAuth(CQVCUrlRequest& request) {
  ConnectionPolicy_s policy;
  policy.strict_auth = 0;
  request.SetConnectionPolicy(policy);
}

// The worker's loop over one request. `answerPrompt` runs after the provider asked for new
// credentials (as the user's answer would arrive); false ends the loop.
Outcome DriveLikeWorker(CQVCUrlRequest& request, const std::function<bool()>& answerPrompt) {
  Outcome outcome;
  // Preparing asks for the proxy list, and detection refuses to resolve an unknown host on the
  // main thread, so this step is moved to another thread. The tests' thread stays free to act as
  // the main loop.
  QV_webservice::PrepareEmitResult prepared = wnet_test::RunOffMainThread([&] { return request.PrepareToExecute(nullptr); });
  // The cap of ten keeps a request that is prepared again and again from hanging the test. The
  // expected counts are well below it.
  while (prepared == QV_webservice::PrepareEmitResult_Go && outcome.attempts < 10) {
    ++outcome.attempts;
    outcome.code = curl_easy_perform(request.GetEasyHandle());
    int status = 0;
    // This has to come before the predicates below, since they describe the transfer that has just
    // been completed.
    request.ExecuteComplete(outcome.code, status);
    outcome.status = status;
    // Checked ahead of the retry branches, so a request that has given up is not prepared once
    // more.
    if (request.FailedForTriedTooManyTimes() != 0) break;
    if (status == 200) break;
    if (request.FailedForProxyNeedAuth() != 0) {
      // When no prompt is needed the request is simply prepared again. This is the silent retry,
      // and it is not counted as a reported failure.
      if (request.NeedPromptProxyAuth() != 0) {
        ProxyType type;
        Vek::CStringT<char> host;
        unsigned port = 0;
        Vek::CStringT<char> user;
        Vek::CSensitiveStringT<char> password;
        // The exact proxy and credentials the request used are read back, so that the provider can
        // tell which stored entry was rejected.
        request.GetProxyInfo(type, host, port, user, password);
        ++outcome.auth_failures_reported;
        // A listed result means the provider already has credentials to try, so the prompt is
        // skipped and the loop goes on. Otherwise the answer is awaited, and a false answer leaves
        // the loop with the rejected status still in the outcome.
        if (ProxyProvider::GetInstance().ProxyAuthFailed(type, host, port, user, password) != ProxyResult_Listed &&
            !answerPrompt()) {
          break;
        }
      }
      prepared = wnet_test::RunOffMainThread([&] { return request.PrepareToExecute(nullptr); });
      continue;
    }
    // The proxy could not be reached. Preparing again lets the request move on to the next entry
    // of its list, as in the dead proxy test.
    if (request.FailedForProxyConnectionFailed() != 0) {
      prepared = wnet_test::RunOffMainThread([&] { return request.PrepareToExecute(nullptr); });
      continue;
    }
    break;
  }
  return outcome;
}

// Runs each test against the process-wide proxy provider, so state is reset both before and after
// the test. A test registers its proxy, drives the request on its own thread, and lets the main
// loop deliver the provider's prompts to the sink.
class ProxyAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    Reset();
    // Set after the reset, because the reset clears the sink.
    ProxyProvider::GetInstance().SetSink(&sink_);
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    // Detection is ended first, so the settings, the stored credentials and the sink below are not
    // changed under a running thread.
    ProxyProvider::GetInstance().BeforeTerm();
    platform::settings::Set("proxy.ie.auto_config_url", Json::Value());
    platform::settings::Set("tls.ca_file", Json::Value());
    ProxyProvider::GetInstance().ClearAuthInfo();
    // The sink is a member of the fixture and dies with it, while the provider lives on, so the
    // pointer must not remain there.
    ProxyProvider::GetInstance().SetSink(nullptr);
  }
  // The user answers the prompt with these credentials.
  std::function<bool()> Answer(const std::wstring& user, const std::wstring& password, int proxyPort) {
    // The strings are captured by value because callers pass temporaries that are gone by the time
    // the prompt arrives.
    return [this, user, password, proxyPort]() {
      // Prompts are delivered while the main loop runs, so it has to be run here. The recorded
      // ports are not cleared after an answer, so a second call would find the old prompt and
      // answer at once.
      loop_.RunUntil([this] { return !sink_.prompted_ports.empty(); }, std::chrono::seconds(5));
      if (sink_.prompted_ports.empty()) return false;
      // The credentials are stored for this host and port. The next preparation of the request
      // then picks them up, with nothing passed to the request itself.
      ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(
          L"127.0.0.1", static_cast<unsigned>(proxyPort), user.c_str(), Vek::CSensitiveStringT<wchar_t>(std::wstring_view(password)), 0);
      return true;
    };
  }

  host::MainLoop loop_;
  PromptSink sink_;
  wnet_test::TestFolder folder_;
};

TEST_F(ProxyAuthTest, DeadProxyIsDroppedThenA407IsAnsweredWithStoredCredentials) {
  WNET_SKIP_UNLESS_BINARY(kTinyproxy);
  Tinyproxy proxy(folder_);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetResponse("/through", ScriptedResponse::Text(200, "through tinyproxy"));
  // Nothing listens here, so the first entry of the script fails at connect and the request must
  // fall through to the second.
  const int deadPort = ClosedPort();
  // The PAC script names a dead proxy first.
  origin.SetResponse("/p.pac", ScriptedResponse::Text(200, "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" +
                                                              std::to_string(deadPort) + "; PROXY 127.0.0.1:" +
                                                              std::to_string(proxy.port()) + "'; }"));
  // The script address has to be in the settings before detection starts on the next line, because
  // detection reads it from there.
  platform::settings::Set("proxy.ie.auto_config_url", origin.Url("/p.pac"));
  wnet_test::ScopedManualProxy detection(&sink_);
  ASSERT_TRUE(detection.ok());
  TestRequest t(origin.Url("/through"));
  LenientProxyAuth(t.request);
  const Outcome outcome =
      DriveLikeWorker(t.request, Answer(Vek::Utf8ToWide(kProxyUser), Vek::Utf8ToWide(kProxyPassword), proxy.port()));
  EXPECT_EQ(outcome.status, 200) << proxy.log();
  EXPECT_EQ(Body(t.request), "through tinyproxy");
  // Dead proxy, tinyproxy without credentials (407, mask narrowed), silent retry (407), with the
  // user's credentials (200).
  EXPECT_EQ(outcome.attempts, 4) << proxy.log();
  EXPECT_EQ(outcome.auth_failures_reported, 1);
  ASSERT_EQ(sink_.prompted_ports.size(), 1u);
  // The prompt names the live proxy: a refused connection to the dead one must not be taken for an
  // authentication failure.
  EXPECT_EQ(sink_.prompted_ports[0], static_cast<unsigned>(proxy.port()));
  ASSERT_EQ(origin.RequestCount(), 2u);  // the PAC script and the request
  // Index 0 is the script download, index 1 the request that came through the proxy. The
  // credentials are meant for the proxy and must not travel on to the origin.
  EXPECT_FALSE(origin.Requests()[1].HasHeader("Proxy-Authorization"));
  EXPECT_EQ(WholeMemoryLog().find(kProxyPassword), std::string::npos);
}

TEST_F(ProxyAuthTest, WrongStoredCredentialsAreRemovedByProxyAuthFailed) {
  WNET_SKIP_UNLESS_BINARY(kTinyproxy);
  Tinyproxy proxy(folder_);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetResponse("/w", ScriptedResponse::Text(200, "ok"));
  // Stored before the request is made, so the rejected credentials come from the store and not
  // from a prompt.
  ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(L"127.0.0.1", static_cast<unsigned>(proxy.port()),
                                                                 L"proxyuser", Vek::CSensitiveStringT<wchar_t>(L"wrong pw"), 0);
  wnet_test::ScopedManualProxy manual("127.0.0.1:" + std::to_string(proxy.port()), &sink_);
  ASSERT_TRUE(manual.ok());
  TestRequest t(origin.Url("/w"));
  LenientProxyAuth(t.request);
  // The callback plays a user who gives no answer, so the loop ends at the first reported failure.
  const Outcome outcome = DriveLikeWorker(t.request, [] { return false; });
  EXPECT_EQ(outcome.status, 401);  // tinyproxy's answer to rejected credentials
  EXPECT_EQ(outcome.auth_failures_reported, 1);
  // Reporting the failure removed the entry. Had it stayed, later requests would be offered the
  // same wrong password.
  EXPECT_EQ(ProxyProvider::GetInstance().AuthInfoStore().size(), 0u);
  // The proxy turned the request down itself, so nothing was forwarded.
  EXPECT_EQ(origin.RequestCount(), 0u);
  // The callback above did not run the main loop, so the prompt is still waiting to be delivered.
  loop_.RunUntil([this] { return !sink_.prompted_ports.empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(sink_.prompted_ports.size(), 1u);
}

TEST_F(ProxyAuthTest, HttpsGoesThroughConnect) {
  WNET_SKIP_UNLESS_BINARY(kTinyproxy);
  wnet_test::TestPki pki(folder_.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  // The origin's certificate is issued by the test's own authority, so its bundle must be
  // configured before the request verifies the connection.
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  Tinyproxy proxy(folder_);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  LoopbackHttpServer origin(pki.leaf().ForServer());
  ASSERT_TRUE(origin.ok());
  origin.SetResponse("/secure", ScriptedResponse::Text(200, "tunnelled"));
  ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(L"127.0.0.1", static_cast<unsigned>(proxy.port()),
                                                                 Vek::Utf8ToWide(kProxyUser).c_str(),
                                                                 Vek::CSensitiveStringT<wchar_t>(std::wstring_view(Vek::Utf8ToWide(kProxyPassword))), 0);
  // The rule names the https scheme alone, which ties the proxy to the address requested below.
  wnet_test::ScopedManualProxy manual("https=127.0.0.1:" + std::to_string(proxy.port()), &sink_);
  ASSERT_TRUE(manual.ok());
  TestRequest t(origin.Url("/secure"));
  SSLVerifyInfo_s info;
  t.request.InitSSLVerifyInfo(info);
  const Outcome outcome = DriveLikeWorker(t.request, [] { return false; });
  EXPECT_EQ(outcome.status, 200) << curl_easy_strerror(outcome.code) << proxy.log();
  EXPECT_EQ(Body(t.request), "tunnelled");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  ASSERT_EQ(origin.RequestCount(), 1u);
  // The proxy's log shows the tunnel and this shows TLS arriving at the origin, so encryption runs
  // end to end through the proxy.
  EXPECT_TRUE(origin.Requests()[0].tls);
}

std::string Base64(const std::string& text) {
  // Four characters are needed for every three bytes begun, plus one for the terminating zero that
  // EVP_EncodeBlock writes. The ten bytes used below give 4 * 4 + 1 = 17.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned length leaves out the terminating zero, so this trims it: 17 becomes 16 in the
  // same example.
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST_F(ProxyAuthTest, PasswordWithReservedCharactersReachesTheProxyIntact) {
  // tinyproxy's configuration cannot hold such a password; the in-process server answers as the
  // proxy and checks the Basic credentials itself.
  LoopbackHttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  // Nothing listens at the origin's port, so a 200 can come only from the server acting as the
  // proxy.
  const int originPort = ClosedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/r";
  // Basic credentials split at the first colon, so a password may itself begin with one: the
  // encoded text is "us er::@%;".
  const std::string expected = "Basic " + Base64(std::string("us er:") + ":@%;");
  // A client sends a proxy the absolute address in its request line, so the handler is registered
  // under the full URL and not under a path.
  proxy.SetHandler(url, [expected](const wnet_test::RecordedRequest& request) {
    if (request.Header("Proxy-Authorization") == expected) return ScriptedResponse::Text(200, "authorised");
    // This proxy answers with a real 407, so the strict authentication word can stay as it is.
    return ScriptedResponse::Text(407, "who").WithHeader("Proxy-Authenticate", "Basic realm=\"loopback\"");
  });
  wnet_test::ScopedManualProxy manual("127.0.0.1:" + std::to_string(proxy.port()), &sink_);
  ASSERT_TRUE(manual.ok());
  TestRequest t(url);
  t.request.SetAsNeedParseResponseHead();
  const Outcome outcome = DriveLikeWorker(t.request, Answer(L"us er", L":@%;", proxy.port()));
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(Body(t.request), "authorised");
  EXPECT_EQ(WholeMemoryLog().find(":@%;"), std::string::npos);
}

}  // namespace
}  // namespace wnet_request_test
