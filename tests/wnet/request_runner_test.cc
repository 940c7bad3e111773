// The request runner and its workers end to end: requests emitted on a host main loop, run on real
// worker threads and multi handles against loopback peers, delivered back on the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "loopback_http_server.h"
#include "nginx_server.h"
#include "test_folder.h"
#include "runner_test_util.h"
#include "veklib/clock.h"
#include "veklib/thread_monitor.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "proxy_detection.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/easy_handle_pool.h"
#include "wNet/request/request_listeners.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {
namespace {

using QV_webservice::httprequest::CQVHttpRequestThread;
using QV_webservice::httprequest::CQVCUrlRequest;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(30);

// The peers of the mixed run.
enum class Peer {
  kInProcess,  // the in-process server: echoes each POST body
  kNginx,      // Debian's nginx: a static file for GETs, a fixed answer naming the POST's length
};

// (mode, peer): 1 event-driven, 0 polling.
class MixedRun : public testing::TestWithParam<std::tuple<int, Peer>> {};

TEST_P(MixedRun, HundredsOfMixedRequestsAreDeliveredOnceOnTheMainLoopWithoutWaitingForIdleTurns) {
  const auto [mode, peer] = GetParam();
  const bool nginx = peer == Peer::kNginx;
  LoopbackHttpServer server;
  std::unique_ptr<wnet_test::TestFolder> folder;
  std::unique_ptr<wnet_test::NginxServer> nginxServer;
  std::function<std::string(const std::string&)> url;
  if (nginx) {
    WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
    folder = std::make_unique<wnet_test::TestFolder>();
    ASSERT_TRUE(folder->ok());
    wnet_test::NginxServer::Options options;
    options.server_directives = "location = /post { return 200 \"POST len=$content_length\"; }\n";
    nginxServer = std::make_unique<wnet_test::NginxServer>(folder->path(), options);
    ASSERT_TRUE(nginxServer->WriteFile("get", "got"));
    ASSERT_TRUE(nginxServer->Start()) << nginxServer->ErrorLog();
    url = [&](const std::string& path) { return nginxServer->Url(path); };
  } else {
    ASSERT_TRUE(server.ok());
    server.SetResponse("/get", ScriptedResponse::Text(200, "got"));
    server.SetHandler("/post", [](const wnet_test::RecordedRequest& r) { return ScriptedResponse::Text(200, r.body); });
    url = [&](const std::string& path) { return server.Url(path); };
  }

  // No heartbeat on idle turns, and idle turns far apart: only the runner's own delivery task can
  // bring the results back in time.
  RunnerHarness h(mode, /*heartbeatOnIdle=*/false);
  h.loop.SetIdleInterval(std::chrono::minutes(10));
  constexpr int kCount = 300;
  // At most this many in flight, topped up as results come back (the in-process server has a
  // small pool of connection threads; nginx takes more).
  const size_t inFlight = nginx ? 64 : 24;
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  for (int i = 0; i < kCount; ++i) {
    const bool post = i % 2 == 1;
    requests.push_back(MakeRequest(url(post ? "/post" : "/get"), L"req-" + std::to_wstring(i), post ? 1 : 0));
    if (post) {
      const std::string body = "n=" + std::to_string(i);
      ASSERT_EQ(requests.back()->AddPostContent(body.data(), static_cast<unsigned>(body.size()), 1,
                                                CQVCUrlRequest::EncodedType_FormUrlEncoded,
                                                CQVCUrlRequest::ContentEncoding_None),
                1);
    }
  }
  size_t emitted = 0;
  bool refused = false;
  auto topUp = [&] {
    while (emitted < requests.size() && emitted < h.sink.delivered.size() + inFlight) {
      if (h.runner->EmitAsyncHttpRequest(requests[emitted++].get(), 0) != 1) refused = true;
    }
  };
  topUp();
  ASSERT_TRUE(h.loop.RunUntil(
      [&] {
        topUp();
        return h.sink.delivered.size() >= kCount;
      },
      kWait))
      << h.sink.delivered.size() << " delivered, " << h.runner->ResponseQueueSize() << " waiting, "
      << h.runner->WorkerAt(0)->GetQueuedCount() << " queued, "
      << dynamic_cast<CQVHttpRequestThread*>(h.runner->WorkerAt(0))->GetThreadStat().Get().running << " running";
  EXPECT_FALSE(refused);
  EXPECT_EQ(h.sink.delivered.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(h.sink.AllOnMainThread());
  EXPECT_GT(h.runner->DeliveryTaskRuns(), 0u);
  if (!nginx) {
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kCount));
  }
  for (int i = 0; i < kCount; ++i) {
    CHttpRequest* r = requests[i].get();
    ASSERT_EQ(h.sink.CountOf(r), 1u) << i;
    EXPECT_EQ(r->GetHttpStatus(), 200) << i;
    const std::string body(r->CurlRequest().GetResponseData(), r->CurlRequest().GetResponseDataLen());
    if (i % 2 == 1) {
      const std::string sent = "n=" + std::to_string(i);
      EXPECT_EQ(body, nginx ? "POST len=" + std::to_string(sent.size()) : sent) << i;
    } else {
      EXPECT_EQ(body, "got") << i;
    }
    // Route: created, queued at the worker, finished by it; lifecycle trace points in order.
    ExpectRunnerRoute(r, QV_webservice::httprequest::kOrdinaryWorkerName);
  }
  ASSERT_EQ(h.runner->WorkerCount(), 1u);
  auto* worker = dynamic_cast<CQVHttpRequestThread*>(h.runner->WorkerAt(0));
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->IsWakeupAvailable(), mode == 1);
  const auto stats = worker->GetThreadStat().Get();
  EXPECT_EQ(stats.finished, kCount);
  EXPECT_EQ(stats.running, 0);
}

INSTANTIATE_TEST_SUITE_P(ModesAndPeers, MixedRun,
                         testing::Combine(testing::Values(1, 0), testing::Values(Peer::kInProcess, Peer::kNginx)),
                         [](const testing::TestParamInfo<std::tuple<int, Peer>>& info) {
                           return std::string(std::get<0>(info.param) == 1 ? "EventDriven" : "Polling") +
                                  (std::get<1>(info.param) == Peer::kNginx ? "Nginx" : "InProcess");
                         });

// Both modes: 1 event-driven (curl_multi_poll and wake-ups), 0 polling.
class RunnerModes : public testing::TestWithParam<int> {};

TEST_P(RunnerModes, DelayedRequestsGoOutOnceDueOnThePlatformClock) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/late", ScriptedResponse::Text(200, "late"));
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  {
    RunnerHarness h(GetParam());
    auto soon = MakeRequest(server.Url("/late"), L"soon");
    auto late = MakeRequest(server.Url("/late"), L"late");
    soon->SetDelay(5000);
    late->SetDelay(60000);
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(late.get(), 0), 1);
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(soon.get(), 0), 1);
    h.loop.RunOnce();
    EXPECT_EQ(server.RequestCount(), 0u);
    ASSERT_TRUE(Vek::clock::Advance(5'001'000));
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() >= 1; }, kWait));
    EXPECT_EQ(h.sink.CountOf(soon.get()), 1u);
    EXPECT_EQ(soon->GetHttpStatus(), 200);
    EXPECT_EQ(server.RequestCount(), 1u);
    ASSERT_TRUE(Vek::clock::Advance(60'000'000));
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() >= 2; }, kWait));
    EXPECT_EQ(h.sink.CountOf(late.get()), 1u);
    EXPECT_EQ(server.RequestCount(), 2u);
  }
  Vek::clock::UseRealClock();
}

INSTANTIATE_TEST_SUITE_P(Modes, RunnerModes, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("EventDriven") : std::string("Polling");
                         });

TEST(RequestRunner, ATransferHeldInsideLibcurlPastTheLimitGivesOneFreezeReportAndTheWorkerGoesOn) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/freeze", ScriptedResponse::Text(200, "after the freeze"));
  wNet::WebRequestTelemetryReporter::GetInstance().ClearForTesting();
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  {
    RunnerHarness h;
    HoldingListener listener;
    auto request = MakeRequest(server.Url("/freeze?user=alice@example.com"), L"frozen");
    ASSERT_EQ(request->SetDownloadingProgress(&listener, 0), 1);
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
    ASSERT_TRUE(listener.WaitEntered());
    ASSERT_TRUE(Vek::clock::Advance(6'000'000));
    ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
    ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
    listener.Release();
    ASSERT_TRUE(h.loop.RunUntil(
        [&] {
          return h.sink.delivered.size() == 1 &&
                 !wNet::WebRequestTelemetryReporter::GetInstance().ThreadFreezeReports().empty();
        },
        kWait));
    const auto reports = wNet::WebRequestTelemetryReporter::GetInstance().ThreadFreezeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].worker, QV_webservice::httprequest::kOrdinaryWorkerName);
    EXPECT_EQ(reports[0].function, "Execute");
    EXPECT_EQ(reports[0].line, 140);
    EXPECT_NE(reports[0].url.find("/freeze"), std::string::npos);
    EXPECT_EQ(reports[0].url.find("alice@example.com"), std::string::npos);
    EXPECT_EQ(request->GetHttpStatus(), 200);
    auto* worker = dynamic_cast<CQVHttpRequestThread*>(h.runner->WorkerAt(0));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->GetThreadStat().Get().freeze_count, 1);
    EXPECT_EQ(worker->GetHealthyChecker()->EventCount(), 1);
    // The worker goes on.
    auto next = MakeRequest(server.Url("/freeze"), L"next");
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(next.get(), 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 2; }, kWait));
  }
  Vek::clock::UseRealClock();
}

// A finished request's libcurl handle serves the next request only when nothing of its transfer
// can reach that request: one plain-HTTP exchange that ended well (any status). A redirect or a
// transfer that failed frees it. The request that gets a handle back sends what a fresh one sends.
TEST(RequestRunner, OnlyTheHandleOfOneFinishedPlainExchangeServesTheNextRequest) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ok", ScriptedResponse::Text(200, "ok"));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "missing"));
  server.SetResponse("/moved", ScriptedResponse::Redirect(302, server.Url("/ok")));
  server.SetResponse("/cut", ScriptedResponse::Text(200, std::string(4096, 'x')).DropAfter(100));
  struct Case {
    const char* path;
    bool reused;
  };
  const Case cases[] = {{"/ok", true}, {"/missing", true}, {"/moved", false}, {"/cut", false}, {"/ok", true}};
  RunnerHarness h;
  for (const Case& c : cases) {
    auto finished = MakeRequest(server.Url(c.path), L"finished");
    const size_t finishedBefore = h.sink.CountOf(finished.get());  // an earlier request's address
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(finished.get(), 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(finished.get()) == finishedBefore + 1; }, kWait))
        << c.path;
    // Idle handles that earlier requests left go to these first: the next request can only get
    // the finished one's, or a new one.
    std::vector<std::unique_ptr<CHttpRequest>> takers;
    for (size_t i = 0; i < QV_webservice::httprequest::kMaxIdleEasyHandles; ++i) {
      takers.push_back(MakeRequest(server.Url("/ok"), L"taker"));
    }
    finished.reset();
    const uint64_t made = QV_webservice::httprequest::EasyHandlesMadeForTesting();
    auto next = MakeRequest(server.Url("/ok?after=1"), L"next");
    EXPECT_EQ(QV_webservice::httprequest::EasyHandlesMadeForTesting() == made, c.reused) << c.path;
    const size_t before = server.Requests().size();
    // The sink counts deliveries by address, and `next` may sit where `finished` was.
    const size_t delivered = h.sink.CountOf(next.get());
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(next.get(), 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(next.get()) == delivered + 1; }, kWait)) << c.path;
    EXPECT_EQ(next->GetHttpStatus(), 200) << c.path;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1) << c.path;
    EXPECT_EQ(requests.back().target, "/ok?after=1") << c.path;
    EXPECT_FALSE(requests.back().Header("QX-CAP").empty()) << c.path;
    EXPECT_FALSE(requests.back().Header("User-Agent").empty()) << c.path;
  }
}

// While the worker is busy (here held inside libcurl), changes coming in from the owner need no
// wake-up each: the first one since the worker's last wait sends one, and the pass after it takes
// every queued request and cancel.
TEST(RequestRunner, ABurstOfRequestsAndCancelsWhileTheWorkerIsBusySendsOneWakeUp) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/busy", ScriptedResponse::Text(200, "busy"));
  server.SetResponse("/burst", ScriptedResponse::Text(200, "burst"));
  RunnerHarness h;
  HoldingListener listener;
  auto held = MakeRequest(server.Url("/busy"), L"held");
  ASSERT_EQ(held->SetDownloadingProgress(&listener, 0), 1);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(held.get(), 0), 1);
  ASSERT_TRUE(listener.WaitEntered());
  auto* worker = dynamic_cast<CQVHttpRequestThread*>(h.runner->WorkerAt(0));
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(worker->IsWakeupAvailable());
  const size_t before = worker->WakeupsSent();
  constexpr int kBurst = 40;
  std::vector<std::unique_ptr<CHttpRequest>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(MakeRequest(server.Url("/burst"), L"burst-" + std::to_wstring(i)));
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(burst.back().get(), 0), 1);
  }
  h.runner->CancelRequest(Vek::CStringT<wchar_t>(L"burst-0"), FS_CancelReason_Default);
  EXPECT_LE(worker->WakeupsSent() - before, 1u);
  listener.Release();
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == kBurst + 1; }, kWait));
  EXPECT_EQ(h.sink.CountOf(held.get()), 1u);
  EXPECT_EQ(held->GetHttpStatus(), 200);
  int ok = 0;
  for (const auto& request : burst) {
    EXPECT_EQ(h.sink.CountOf(request.get()), 1u);
    if (request->GetHttpStatus() == 200) ++ok;
  }
  // The cancel reached the worker in the same pass as the request it names, before it was sent.
  EXPECT_NE(burst[0]->GetHttpStatus(), 200);
  EXPECT_EQ(ok, kBurst - 1);
  EXPECT_TRUE(h.sink.AllOnMainThread());
}

// Each way a request can fail to be taken or to complete ends with its caller knowing.
TEST(RequestRunner, StoppedWorkersAndAHubRefusalLeaveTheRequestWithItsCaller) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/a", ScriptedResponse::Text(200, "a"));
  {
    RunnerHarness h;
    auto first = MakeRequest(server.Url("/a"), L"first");
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(first.get(), 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait));
    h.runner->NotifyStopThread();
    auto after = MakeRequest(server.Url("/a"), L"after-stop");
    EXPECT_EQ(h.runner->EmitAsyncHttpRequest(after.get(), 0), 0);
    EXPECT_EQ(Lifecycle(after.get()), CQVHttpRequestRunner::kLifecycleNoWorker);
    h.loop.RunOnce();
    EXPECT_EQ(h.sink.CountOf(after.get()), 0u);
  }
  {
    // With the hub: once its lanes were told to stop it takes nothing more.
    RunnerHarness h;
    platform::settings::Set("experiment.RequestHub", true);
    CQVHttpRequestRunner runner(&h.sink, 1);
    runner.NotifyStopThread();
    auto refused = MakeRequest(server.Url("/a"), L"refused");
    EXPECT_EQ(runner.EmitAsyncHttpRequest(refused.get(), 0), 0);
    EXPECT_EQ(runner.WorkerCount(), 0u);
  }
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(RequestRunner, AProxyAskingForCredentialsWithNobodyToPromptFinishesWithIts407) {
  LoopbackHttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.SetDefaultResponse(
      ScriptedResponse::Text(407, "credentials").WithHeader("Proxy-Authenticate", "Basic realm=\"loopback\""));
  wnet_test::ScopedManualProxy manual("127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(manual.ok());
  {
    RunnerHarness h;
    auto request = MakeRequest("http://127.0.0.1:9/through-proxy", L"needs-credentials");
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait));
    EXPECT_EQ(request->GetHttpStatus(), 407);
    EXPECT_GE(proxy.RequestCount(), 1u);
  }
}

TEST(RequestRunner, AfterANetworkChangeTheServerSeesOnlyNewConnections) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/n", ScriptedResponse::Text(200, "n"));
  RunnerHarness h;
  auto runOne = [&](const std::wstring& id) {
    auto request = MakeRequest(server.Url("/n"), id);
    const size_t before = h.sink.delivered.size();
    EXPECT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
    EXPECT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() > before; }, kWait));
    EXPECT_EQ(request->GetHttpStatus(), 200);
  };
  runOne(L"a");
  runOne(L"b");
  std::vector<wnet_test::RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].remote_port, seen[1].remote_port);  // kept alive and reused before the change
  h.runner->OnNetworkStateChanged();
  h.runner->OnNetworkStateChanged();
  runOne(L"c");
  runOne(L"d");
  seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[2].remote_port, seen[0].remote_port);
  EXPECT_NE(seen[3].remote_port, seen[0].remote_port);
}

TEST(RequestRunner, ShutdownWithRequestsInEveryStateIsCleanAndLeavesThemWithTheirOwner) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/hold", ScriptedResponse::Silence());
  server.SetResponse("/done", ScriptedResponse::Text(200, "done"));
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  {
    RunnerHarness h;
    requests.push_back(MakeRequest(server.Url("/hold"), L"running"));
    requests.push_back(MakeRequest(server.Url("/done"), L"delayed"));
    requests.back()->SetDelay(600000);
    requests.push_back(MakeRequest(server.Url("/done"), L"finished"));
    for (auto& r : requests) ASSERT_EQ(h.runner->EmitAsyncHttpRequest(r.get(), 0), 1);
    ASSERT_TRUE(server.WaitForRequests(2, kWait));
    // "finished" sits in the response queue or is delivered; the others are held by the worker.
    h.runner->NotifyBeforeTerm();
    auto late = MakeRequest(server.Url("/done"), L"late");
    EXPECT_EQ(h.runner->EmitAsyncHttpRequest(late.get(), 0), 0);
  }
  server.Stop();
  // The requests outlive the runner and are freed by their owner here (ASan checks the rest).
  requests.clear();
}

}  // namespace
}  // namespace wnet_runner_test
