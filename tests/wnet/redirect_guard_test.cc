// What follows a redirect: credentials only within one origin, and, when the request handles
// redirect proxies, no hop whose target needs another proxy than its origin.
#include <gtest/gtest.h>

#include <string>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "proxy_detection.h"
#include "wNet/proxy/proxy_provider.h"

namespace wnet_request_test {
namespace {

using VorlProxy::ProxyProvider;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Drives real requests against loopback servers and judges them by what the servers received, what
// the memory log says and which redirect URL the request kept. The first test compares the
// Authorization header on both hops. The second sets a manual proxy for https only, so that a
// redirect from http to https changes the proxy. Server objects live through all rounds of a test,
// so their request lists grow, and positions are taken relative to the counts before each round.
TEST(RedirectGuard, CredentialsStayWithTheirOrigin) {
  LoopbackHttpServer origin;
  LoopbackHttpServer other;
  ASSERT_TRUE(origin.ok() && other.ok());
  origin.SetResponse("/away", ScriptedResponse::Redirect(302, other.Url("/landed")));
  origin.SetResponse("/stay", ScriptedResponse::Redirect(302, "/landed"));
  origin.SetResponse("/landed", ScriptedResponse::Text(200, "same origin"));
  other.SetResponse("/landed", ScriptedResponse::Text(200, "other origin"));
  struct Case {
    const char* name;
    bool bearer;
    const char* path;
    bool keeps;
  };
  const Case cases[] = {
      {"basic to another port", false, "/away", false},
      {"bearer to another port", true, "/away", false},
      {"basic within the origin", false, "/stay", true},
      {"bearer within the origin", true, "/stay", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest t(origin.Url(c.path));
    // Following redirects has to work in both directions here: all four cases must end with 200,
    // whether or not the credentials travel along.
    ConnectionPolicy_s policy;
    policy.need_follow_same_origin = 1;
    t.request.SetConnectionPolicy(policy);
    if (c.bearer) {
      t.request.SetAccessToken(Vek::CSensitiveStringT<wchar_t>(L"token-value"));
    } else {
      t.request.SetUsernamePassword(L"user", Vek::CSensitiveStringT<wchar_t>(L"basic-secret"));
    }
    const size_t originBefore = origin.RequestCount();
    const size_t otherBefore = other.RequestCount();
    int status = 0;
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
    EXPECT_EQ(status, 200);
    const auto& requests = c.keeps ? origin.Requests() : other.Requests();
    // For "/stay" the origin sees two requests, the redirect at originBefore and the landing one
    // after it. For "/away" the other server sees only the landing request, at otherBefore.
    const size_t before = c.keeps ? originBefore + 1 : otherBefore;
    // Guards the index below: if the second hop never arrived, the test ends here.
    ASSERT_GT(requests.size(), before);
    const std::string authorization = requests[before].Header("Authorization");
    if (c.keeps) {
      EXPECT_EQ(authorization.rfind(c.bearer ? "Bearer " : "Basic ", 0), 0u) << authorization;
    } else {
      EXPECT_TRUE(authorization.empty()) << authorization;
    }
    // The first hop always carried them.
    EXPECT_FALSE(origin.Requests()[originBefore].Header("Authorization").empty());
  }
}

// The proxy provider is a shared instance, so its teardown runs after each test of this fixture,
// also when an assertion ended the test early.
class RedirectProxyGate : public ::testing::Test {
 protected:
  void TearDown() override { ProxyProvider::GetInstance().BeforeTerm(); }
};

TEST_F(RedirectProxyGate, HopNeedingAnotherProxyIsRefusedOnlyWhenHandled) {
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  // Nothing listens on the target port or on the proxy port, so the request fails in both rounds.
  // The return value therefore cannot tell them apart; the log text and the redirect URL do.
  const std::string target = "https://localhost:" + std::to_string(ClosedPort()) + "/elsewhere";
  origin.SetResponse("/hop", ScriptedResponse::Redirect(302, target));
  // Plain http goes direct; https would go through a proxy.
  wnet_test::ScopedManualProxy manual("https=127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(manual.ok());
  for (int handled : {1, 0}) {
    SCOPED_TRACE(handled);
    // Without this, the refusal logged in the first round would be found again in the second.
    ambit::ClearMemoryLog();
    TestRequest t(origin.Url("/hop"));
    t.request.SetEnableHandleRedirectProxy(handled);
    int status = 0;
    // Proxy questions are answered off the main thread, as on a request worker.
    EXPECT_EQ(wnet_test::RunOffMainThread([&] { return t.request.SyncEmitRequest(status); }), 0);
    // The spelling has to match the logged message letter for letter.
    const bool refused = WholeMemoryLog().find("diffrent proxy for origin and redirect url") != std::string::npos;
    EXPECT_EQ(refused, handled == 1);
    EXPECT_EQ(t.request.GetRedirectUrl().str(), handled == 1 ? target : std::string());
  }
  // Both sides answered alike: no handling needed.
  wnet_test::RunOffMainThread([&] {
    using QV_webservice::httprequest::CQVCUrlRequest;
    // Both URLs are plain http and go direct, so the answer is false even with handling on.
    EXPECT_FALSE(CQVCUrlRequest::CheckIfProxyNeedHandle(origin.Url("/a"), "http://localhost/b", 1));
    EXPECT_TRUE(CQVCUrlRequest::CheckIfProxyNeedHandle(origin.Url("/a"), target, 1));
    // The same pair that needs handling above gives false once the last argument is 0.
    EXPECT_FALSE(CQVCUrlRequest::CheckIfProxyNeedHandle(origin.Url("/a"), target, 0));
  });
}

}  // namespace
}  // namespace wnet_request_test
