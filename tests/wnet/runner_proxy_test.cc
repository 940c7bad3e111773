// The runner's proxy-credential path against tinyproxy with Basic authentication: a dead first
// proxy is dropped, the 407 parks the request and prompts the provider's sink on the main thread,
// entered credentials bring the answer through the proxy, cancelled input moves the request on
// to the rest of its proxy list (here DIRECT), a cancel finishes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "loopback_port.h"
#include "runner_test_util.h"
#include "tinyproxy_peer.h"
#include "proxy_detection.h"
#include "ambit/log.h"
#include "squid.h"
#include "wait_bounds.h"
#include "veklib/utf8.h"
#include "vekbiz/app_prop_store.h"
#include "wNet/proxy/proxy_credential_storage.h"
#include "wnetutils/vorl_crypto_util.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {
namespace {

using VorlProxy::ProxyProvider;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = wnet_test::WaitBound(std::chrono::seconds(30));

using wnet_test::PromptSink;

// The origin's requests for one path (the PAC script comes from the same server).
std::vector<wnet_test::RecordedRequest> Requests(const LoopbackHttpServer& server, const std::string& path) {
  std::vector<wnet_test::RecordedRequest> out;
  for (const auto& request : server.Requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

// What the user does once prompted.
enum class Answer {
  kCredentials,  // enters the right credentials
  kCancelInput,  // cancels the prompt
  kCancelRequest,  // the caller cancels the waiting request
};

class RunnerProxyTest : public testing::TestWithParam<Answer> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ProxyProvider::GetInstance().ClearAuthInfo();
    ProxyProvider::GetInstance().SetSink(&sink_);
  }
  void TearDown() override {
    ProxyProvider::GetInstance().BeforeTerm();
    platform::settings::Set("proxy.ie.auto_config_url", Json::Value());
    ProxyProvider::GetInstance().ClearAuthInfo();
    ProxyProvider::GetInstance().SetSink(nullptr);
  }

  PromptSink sink_;
  wnet_test::TestFolder folder_;
};

TEST_P(RunnerProxyTest, A407ParksTheRequestPromptsOnTheMainThreadAndTheAnswerMovesItOn) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  wnet_test::Tinyproxy proxy(folder_);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetResponse("/through", ScriptedResponse::Text(200, "through tinyproxy"));
  // The settings name a PAC URL whose script answers a dead proxy, tinyproxy, then DIRECT.
  wnet_test::RefusingLoopbackPort dead;
  ASSERT_GT(dead.port(), 0);
  origin.SetResponse("/p.pac", ScriptedResponse::Text(
                                   200, "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" +
                                            std::to_string(dead.port()) + "; PROXY 127.0.0.1:" +
                                            std::to_string(proxy.port()) + "; DIRECT'; }"));
  platform::settings::Set("proxy.ie.auto_config_url", origin.Url("/p.pac"));
  wnet_test::ScopedManualProxy detection(&sink_);
  ASSERT_TRUE(detection.ok());
  RunnerHarness h;
  auto request = MakeRequest(origin.Url("/through"), L"proxied");
  // tinyproxy answers rejected credentials with 401 instead of 407: any 401 or 407 counts.
  ConnectionPolicy_s policy;
  policy.strict_auth = 0;
  request->SetConnectionPolicy(policy);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return !sink_.prompted_ports.empty(); }, kWait)) << proxy.log();
  EXPECT_TRUE(sink_.OnOwnerThread());
  EXPECT_EQ(sink_.prompted_ports.front(), static_cast<unsigned>(proxy.port()));
  EXPECT_TRUE(h.sink.delivered.empty());

  switch (GetParam()) {
    case Answer::kCredentials:
      ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(
          L"127.0.0.1", static_cast<unsigned>(proxy.port()), Vek::CStringT<wchar_t>(L"proxyuser"),
          Vek::CSensitiveStringT<wchar_t>(std::wstring_view(L"proxy-secret")), 0);
      h.runner->NotifyProxyAuthInfoUpdated(0);
      break;
    case Answer::kCancelInput:
      ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(
          L"127.0.0.1", static_cast<unsigned>(proxy.port()), Vek::CStringT<wchar_t>(), Vek::CSensitiveStringT<wchar_t>(), 1);
      h.runner->NotifyProxyAuthInfoUpdated(1);
      break;
    case Answer::kCancelRequest:
      h.runner->CancelRequest(L"proxied", FS_CancelReason_Default);
      break;
  }
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait)) << proxy.log();
  switch (GetParam()) {
    case Answer::kCredentials:
      EXPECT_EQ(request->GetHttpStatus(), 200);
      ASSERT_EQ(Requests(origin, "/through").size(), 1u);
      EXPECT_TRUE(Requests(origin, "/through")[0].HasHeader("Via"));  // through tinyproxy
      break;
    case Answer::kCancelInput:
      // The request moves on to the rest of its proxy list: the provider's list ends with DIRECT.
      EXPECT_EQ(request->GetHttpStatus(), 200);
      ASSERT_EQ(Requests(origin, "/through").size(), 1u);
      EXPECT_FALSE(Requests(origin, "/through")[0].HasHeader("Via"));
      break;
    case Answer::kCancelRequest:
      EXPECT_EQ(request->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceCancelled), 1);
      EXPECT_EQ(Requests(origin, "/through").size(), 0u);
      break;
  }
}

// Credentials saved by one life of the provider are read back by the next and answer the proxy's
// 407 without a prompt: tinyproxy behind a PAC script that names a dead proxy first, and squid with
// a password holding ";", "@" and ":".
class RunnerSavedCredentials : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    platform::settings::Set("paths.wnetutils", folder_.File("keys"));
    props_ = std::make_unique<Vek::CVorlAppPropStore>(Vek::FilePath(folder_.File("props")));
    storage_ = std::make_unique<VorlProxy::AppPropCredentialStorage>(props_.get());
    sink_.storage = static_cast<VorlProxy::IProxyCredentialStorage*>(storage_.get());
    ProxyProvider::GetInstance().ClearAuthInfo();
  }
  void TearDown() override {
    ProxyProvider::GetInstance().BeforeTerm();
    ProxyProvider::GetInstance().ClearAuthInfo();
    platform::settings::ClearOverrides();
  }
  // Stores and saves the credentials, then forgets them in memory.
  void Save(int port, const std::wstring& user, const std::wstring& password) {
    ProxyProvider& provider = ProxyProvider::GetInstance();
    provider.SetSink(&sink_);
    provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", static_cast<unsigned>(port), user.c_str(),
                                               Vek::CSensitiveStringT<wchar_t>(std::wstring_view(password)), 0);
    provider.WriteAuthInfoToLocal();
    provider.BeforeTerm();
    provider.ClearAuthInfo();
  }

  QV_webservice::WNetCryptoUtilImp crypto_;
  wnet_test::TestFolder folder_;
  std::unique_ptr<Vek::CVorlAppPropStore> props_;
  std::unique_ptr<VorlProxy::AppPropCredentialStorage> storage_;
  PromptSink sink_;
};

TEST_P(RunnerSavedCredentials, SavedCredentialsAnswerThe407) {
  const bool squid = GetParam();
  if (squid) {
    WNET_SKIP_UNLESS_BINARY(wnet_test::kSquid);
  } else {
    WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  }
  const std::wstring user = squid ? L"squid user" : L"proxyuser";
  const std::string password = squid ? "pa;ss@wo:rd" : "proxy-secret";
  std::unique_ptr<wnet_test::Squid> squidProxy;
  std::unique_ptr<wnet_test::Tinyproxy> tiny;
  int port = 0;
  if (squid) {
    squidProxy = std::make_unique<wnet_test::Squid>(folder_, "squid user", password);
    ASSERT_TRUE(squidProxy->ok()) << squidProxy->log();
    port = squidProxy->port();
  } else {
    tiny = std::make_unique<wnet_test::Tinyproxy>(folder_);
    ASSERT_TRUE(tiny->ok()) << tiny->log();
    port = tiny->port();
  }
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  // The script's first proxy refuses at once; the saved credentials then answer the real one's 407.
  wnet_test::RefusingLoopbackPort refusing;
  ASSERT_GT(refusing.port(), 0);
  origin.SetResponse("/through", ScriptedResponse::Text(200, "through the proxy"));
  origin.SetResponse("/p.pac", ScriptedResponse::Text(
                                   200, "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" +
                                            std::to_string(refusing.port()) + "; PROXY 127.0.0.1:" +
                                            std::to_string(port) + "; DIRECT'; }"));
  Save(port, user, std::wstring(password.begin(), password.end()));
  // The saved value holds neither the user name nor the password in the clear.
  Vek::CStringT<wchar_t> saved;
  ASSERT_EQ(storage_->Read(ProxyProvider::kAuthInfoKey, saved), 1);
  const std::string savedText = Vek::WideToUtf8(saved.view());
  EXPECT_EQ(savedText.find(password), std::string::npos);
  EXPECT_EQ(savedText.find("user"), std::string::npos);

  platform::settings::Set("proxy.ie.auto_config_url", origin.Url("/p.pac"));
  wnet_test::ScopedManualProxy detection(&sink_);  // AfterInit reads the saved credentials back
  ASSERT_TRUE(detection.ok());
  RunnerHarness h;
  auto request = MakeRequest(origin.Url("/through"), L"saved");
  ConnectionPolicy_s policy;
  policy.strict_auth = 0;
  request->SetConnectionPolicy(policy);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait));
  EXPECT_EQ(request->GetHttpStatus(), 200) << (squid ? squidProxy->log() : tiny->log());
  const auto through = Requests(origin, "/through");
  ASSERT_EQ(through.size(), 1u);
  EXPECT_TRUE(through[0].HasHeader("Via"));
  EXPECT_TRUE(sink_.prompted_ports.empty());
  std::string log;
  for (const auto& entry : ambit::MemoryLogSnapshot()) log += entry.message + "\n";
  EXPECT_EQ(log.find(password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Proxies, RunnerSavedCredentials, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Squid" : "Tinyproxy"; });

INSTANTIATE_TEST_SUITE_P(Answers, RunnerProxyTest,
                         testing::Values(Answer::kCredentials, Answer::kCancelInput, Answer::kCancelRequest),
                         [](const testing::TestParamInfo<Answer>& info) {
                           switch (info.param) {
                             case Answer::kCredentials:
                               return std::string("Credentials");
                             case Answer::kCancelInput:
                               return std::string("CancelledInput");
                             case Answer::kCancelRequest:
                               return std::string("CancelledRequest");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace wnet_runner_test
