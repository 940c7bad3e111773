// The commuter engine behind the request runner: commuter-bound requests run as plain sessions on
// the process's engine and come back once, whole, on the main thread through the runner's own
// delivery task; a runner's ClearAll ends every session, with one runner and with two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commuter_test_util.h"
#include "loopback_http_server.h"
#include "nginx_server.h"
#include "runner_test_util.h"
#include "server_process.h"
#include "test_folder.h"

namespace commuter_test {
namespace {

using QV_webservice::httprequest::CQVCUrlRequest;
using wnet_runner_test::CHttpRequest;
using wnet_runner_test::HttpRequestCreateParam_s;
using wnet_runner_test::RunnerHarness;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr int kAlwaysCommuterKind = 81;
constexpr int64_t kCommuterModeOption = 0x4;

std::unique_ptr<CHttpRequest> MakeCommuterRequest(const std::string& url, const std::wstring& id,
                                                  const std::string& post_body = std::string()) {
  HttpRequestCreateParam_s param(kAlwaysCommuterKind, Vek::CStringT<char>(url));
  param.method = post_body.empty() ? 0 : 1;
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  if (!post_body.empty()) {
    EXPECT_EQ(request->AddPostContent(post_body.data(), static_cast<unsigned>(post_body.size()), 1,
                                      CQVCUrlRequest::EncodedType_None, CQVCUrlRequest::ContentEncoding_None),
              1);
  }
  return request;
}

std::string BodyOf(CHttpRequest* request) {
  const char* data = request->GetResponseData();
  return data != nullptr ? std::string(data, request->GetResponseDataLen()) : std::string();
}

TEST(CommuterThroughTheRunner, MixedRequestsComeBackOnceWholeOnTheMainThreadWithoutIdleHeartbeat) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder;
  wnet_test::NginxServer nginx(folder.path());
  constexpr int kEach = 100;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(nginx.WriteFile("files/f" + std::to_string(i) + ".txt", "nginx-" + std::to_string(i) + std::string(i * 37, 'n')));
  }
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetHandler("/get", [](const wnet_test::RecordedRequest& r) { return ScriptedResponse::Text(200, "get:" + r.query); });
  server.SetHandler("/echo", [](const wnet_test::RecordedRequest& r) { return ScriptedResponse::Text(200, "echo:" + r.body); });

  RunnerHarness h(1, false);  // delivery only through the runner's task, never on an idle turn
  h.runner->SetOpClientOptions(kCommuterModeOption);
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 3 * kEach; ++i) {
    const int n = i / 3;
    const std::wstring id = L"mixed-" + std::to_wstring(i);
    if (i % 3 == 0) {
      requests.push_back(MakeCommuterRequest(nginx.Url("/files/f" + std::to_string(n) + ".txt"), id));
      expected.push_back("nginx-" + std::to_string(n) + std::string(n * 37, 'n'));
    } else if (i % 3 == 1) {
      requests.push_back(MakeCommuterRequest(server.Url("/get?n=" + std::to_string(n)), id));
      expected.push_back("get:n=" + std::to_string(n));
    } else {
      const std::string body = "post-" + std::to_string(n) + std::string(n * 11, 'p');
      requests.push_back(MakeCommuterRequest(server.Url("/echo"), id, body));
      expected.push_back("echo:" + body);
    }
  }
  for (auto& request : requests) ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() >= requests.size(); }, std::chrono::seconds(120)))
      << h.sink.delivered.size() << " of " << requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.sink.CountOf(requests[i].get()), 1u);
    EXPECT_EQ(requests[i]->GetHttpStatus(), 200);
    EXPECT_EQ(requests[i]->GetCurlErrorCode(), 0);
    EXPECT_EQ(BodyOf(requests[i].get()), expected[i]);
    EXPECT_EQ(requests[i]->CurlRequest().IsCommuterSession(), 1);
  }
  EXPECT_EQ(h.sink.delivered.size(), requests.size());
  EXPECT_TRUE(h.sink.AllOnMainThread());
  EXPECT_GT(h.runner->DeliveryTaskRuns(), 0u);
  EXPECT_EQ(h.runner->WorkerCount(), 0u);  // none of them needed a worker
  EXPECT_EQ(server.RequestCount(), static_cast<size_t>(2 * kEach));
  auto engine = commuter::GetProcessCommuterEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->stats().running_handles, 0);
  EXPECT_EQ(engine->stats().running, 0u);
}

// The runner's credential notices reach handles parked for proxy credentials with the runner's
// values: 2 when the user cancelled the input, 1 otherwise; the parked handle then runs again.
TEST(CommuterThroughTheRunner, CredentialNoticesReachParkedTransfersWithTheRunnersValues) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(407, "who are you"));
  RunnerHarness h(1, false);
  auto engine = commuter::GetProcessCommuterEngine();
  ASSERT_NE(engine, nullptr);
  RecordingSink sink;
  std::atomic<bool> park{true};
  sink.failed_answer = [&park](void*, int) { return park.load() ? commuter::kDecisionPark : commuter::kDecisionFail; };
  Transfer transfer(server.Url("/auth"));
  commuter::commuter_session_attr_t attr(L"parked-auth", commuter::kKindPlain, L"", commuter::kSessionNoSpeedLimit, 0);
  ASSERT_EQ(engine->commuter_add_session(&sink, transfer.easy, &attr, &transfer), 0);
  struct Case {
    int cancelled;  // the runner's notice
    int status;     // what the parked handle's sink hears
  };
  const Case cases[] = {{1, commuter::kCommuterProxyAuthCancelled}, {0, commuter::kCommuterProxyAuthAskStore}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cancelled);
    ASSERT_TRUE(WaitFor([&] { return engine->stats().parked == 1; }));
    if (i + 1 == std::size(cases)) park.store(false);  // the last try fails for good
    h.runner->NotifyProxyAuthInfoUpdated(cases[i].cancelled);
    ASSERT_TRUE(WaitFor([&] { return sink.Count("proxy_auth_changed", &transfer) == static_cast<int>(i + 1); }));
    EXPECT_EQ(sink.Value("proxy_auth_changed", &transfer), cases[i].status);
  }
  ASSERT_TRUE(h.loop.RunUntil([&] { return sink.DidCalls(&transfer) == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(sink.Value("did_completed", &transfer), 407);
  EXPECT_EQ(server.RequestCount(), std::size(cases) + 1);
}

// One runner's requests in every state when a ClearAll comes.
struct InFlight {
  std::unique_ptr<CHttpRequest> running;    // the server holds its answer
  std::unique_ptr<CHttpRequest> paused;     // the advanced download, paused
  std::unique_ptr<CHttpRequest> finished;   // done, its result not yet delivered
  std::unique_ptr<CHttpRequest> cancelled;  // a cancel queued, not yet applied
  std::vector<CHttpRequest*> All() const { return {running.get(), paused.get(), finished.get(), cancelled.get()}; }
};

InFlight Emit(RunnerHarness& h, LoopbackHttpServer& server, const std::wstring& prefix) {
  InFlight f;
  f.running = MakeCommuterRequest(server.Url("/held"), prefix + L"-running");
  f.paused = MakeCommuterRequest(server.Url("/held"), prefix + L"-paused");
  f.paused->SetPersistentTransfer(1);
  f.finished = MakeCommuterRequest(server.Url("/quick"), prefix + L"-finished");
  f.cancelled = MakeCommuterRequest(server.Url("/held"), prefix + L"-cancelled");
  for (CHttpRequest* r : f.All()) EXPECT_EQ(h.runner->EmitAsyncHttpRequest(r, 0), 1);
  return f;
}

TEST(CommuterThroughTheRunner, ClearAllEndsEverySessionOfOneRunnerAndHandsTheOthersBackCancelled) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/held", ScriptedResponse::Silence());
  server.SetResponse("/quick", ScriptedResponse::Text(200, "quick"));
  auto a = std::make_unique<RunnerHarness>(1, false);
  // A second runner of the same host; it shares the process's engine.
  wnet_runner_test::RecordingSink b_sink;
  auto b = std::make_unique<QV_webservice::httprequest::CQVHttpRequestRunner>(&b_sink, 1);
  a->runner->SetOpClientOptions(kCommuterModeOption);
  b->SetOpClientOptions(kCommuterModeOption);
  RunnerHarness& h = *a;
  InFlight mine = Emit(h, server, L"a");
  // B's requests go through B.
  InFlight theirs;
  theirs.running = MakeCommuterRequest(server.Url("/held"), L"b-running");
  theirs.paused = MakeCommuterRequest(server.Url("/held"), L"b-paused");
  theirs.paused->SetPersistentTransfer(1);
  theirs.finished = MakeCommuterRequest(server.Url("/quick"), L"b-finished");
  theirs.cancelled = MakeCommuterRequest(server.Url("/held"), L"b-cancelled");
  for (CHttpRequest* r : theirs.All()) ASSERT_EQ(b->EmitAsyncHttpRequest(r, 0), 1);
  auto engine = commuter::GetProcessCommuterEngine();
  ASSERT_NE(engine, nullptr);
  // Both held requests of each runner reached the server; the quick ones finished; nothing was
  // delivered yet (the main loop has not turned).
  ASSERT_TRUE(WaitFor([&] { return server.RequestCount() == 8 && engine->stats().results_waiting == 2; }, 20s));
  h.runner->PauseAdvancedDownloading();
  b->PauseAdvancedDownloading();
  h.runner->CancelRequest(Vek::CStringT<wchar_t>(L"a-cancelled"), FS_CancelReason_Default);
  b->CancelRequest(Vek::CStringT<wchar_t>(L"b-cancelled"), FS_CancelReason_Default);
  engine.reset();

  // A's ClearAll stops the engine: A hears nothing more, B gets each of its requests back once.
  h.runner->NotifyBeforeTerm();
  EXPECT_EQ(ThreadsNamed("commuter-"), 0);
  EXPECT_EQ(commuter::GetProcessCommuterEngine(), nullptr);
  ASSERT_TRUE(h.loop.RunUntil([&] { return b_sink.delivered.size() >= 4; }, std::chrono::seconds(10)));
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(h.sink.delivered.empty());
  for (CHttpRequest* r : theirs.All()) EXPECT_EQ(b_sink.CountOf(r), 1u);
  EXPECT_EQ(b_sink.delivered.size(), 4u);
  EXPECT_EQ(theirs.finished->GetHttpStatus(), 200);
  EXPECT_EQ(BodyOf(theirs.finished.get()), "quick");
  // The ones that were still held come back as cancelled.
  EXPECT_EQ(theirs.running->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceCancelled), 1);
  EXPECT_EQ(theirs.running->CurlRequest().GetCancelReason(), FS_CancelReason_Signoff);
  b->NotifyBeforeTerm();
  b.reset();
  a.reset();
  EXPECT_TRUE(b_sink.AllOnMainThread());
}

TEST(CommuterThroughTheRunner, ClearAllOfTheOnlyRunnerDeliversNothingAndLeavesNoThread) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/held", ScriptedResponse::Silence());
  server.SetResponse("/quick", ScriptedResponse::Text(200, "quick"));
  InFlight flight;
  {
    RunnerHarness h(1, false);
    h.runner->SetOpClientOptions(kCommuterModeOption);
    flight = Emit(h, server, L"only");
    ASSERT_TRUE(server.WaitForRequests(4, std::chrono::seconds(20)));
    h.runner->PauseAdvancedDownloading();
    h.runner->NotifyBeforeTerm();
    h.loop.RunFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.sink.delivered.empty());
    EXPECT_EQ(ThreadsNamed("commuter-"), 0);
  }
  // The requests outlive the runner untouched by anything that ran.
  for (CHttpRequest* r : flight.All()) EXPECT_EQ(r->CurlRequest().IsCommuterSession(), 1);
}

}  // namespace
}  // namespace commuter_test
