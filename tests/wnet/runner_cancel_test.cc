// Cancels through the runner of a request in each place its worker keeps it: running, queued
// behind a busy pass, delayed, parked on the asynchronous proxy answer, and a delayed master/slave
// group. Each is finished once with the cancel recorded, except the slave, whose master carries
// the group's result. (Requests waiting for proxy credentials are cancelled in the proxy test.)
// The same places at shutdown: the runner stops its worker cleanly and leaves them to their owner.
// And when the worker stops on its own: what never started moves to a successor, the rest (and
// everything when no successor can start) is finished as cancelled, so no caller waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "counting_resolve_service.h"
#include "loopback_http_server.h"
#include "runner_test_util.h"
#include "vekbiz/proxy_module.h"
#include "veklib/thread.h"
#include "wNet/request/request_listeners.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(30);

// How the requests' waits end: each is cancelled; the runner shuts down with them in place; or
// their worker stops behind the runner's back and a successor starts, or cannot start.
enum class Ending { kCancel, kShutdown, kWorkerDiedReplaced, kWorkerDiedAlone };

// (mode, ending): mode 1 event-driven, 0 polling.
class RunnerCancels : public testing::TestWithParam<std::tuple<int, Ending>> {
 protected:
  void SetUp() override {
    platform::settings::Set("proxy_module.enabled", true);
    platform::settings::Set("proxy_module.delay_ms", 0);
    ASSERT_TRUE(Vek::VekProxyModuleLoader::DynamicLoadVorlProxyModule(L""));
    service_ = std::make_unique<wnet_test::CountingResolveService>(Vek::VekProxyModuleLoader::GetServiceProvider());
    Vek::VekProxyModuleLoader::InstallForTesting(service_.get(), Vek::VekProxyModuleLoader::GetEnterpriseAdapter());
  }
  void TearDown() override {
    Vek::VekProxyModuleLoader::InstallForTesting(nullptr, nullptr);
    Vek::VekProxyModuleLoader::UnloadVorlProxyModule();
    for (const char* key : {"proxy_module.enabled", "proxy_module.delay_ms"}) {
      platform::settings::Set(key, Json::Value());
    }
  }

  std::unique_ptr<wnet_test::CountingResolveService> service_;
};

TEST_P(RunnerCancels, EveryPlaceARequestWaitsIsFinishedOnceOnCancelAndLeftToItsOwnerOnShutdown) {
  const auto [mode, ending] = GetParam();
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/hold", ScriptedResponse::Silence());

  struct Row {
    const char* name;
    std::wstring id;
    bool delivered;
  };
  // Ids sort the slave before its master: the cancels of one pass run in id order.
  const std::vector<Row> rows = {
      {"running", L"running", true}, {"queued", L"queued", true},   {"delayed", L"delayed", true},
      {"parked", L"parked", true},   {"delayed master", L"master", true}, {"delayed slave", L"a-slave", false},
  };
  // Declared before the runner: its workers are gone before the requests and the hold are.
  std::map<std::wstring, std::unique_ptr<CHttpRequest>> requests;
  for (const Row& row : rows) requests[row.id] = MakeRequest(server.Url("/hold"), row.id);
  std::unique_ptr<CHttpRequest> marker;
  // Armed later: the worker then waits inside libcurl, and whatever is given to it meanwhile waits
  // in its incoming queue, every cancel for the same next pass.
  HoldingListener hold(/*armed=*/false);
  RunnerHarness h(mode);
  ASSERT_EQ(requests[L"running"]->SetDownloadingProgress(&hold, 0), 1);
  // Told of progress on every pass, also while the silent server sends nothing.
  ContentPolicy_s policy = requests[L"running"]->GetContentPolicy();
  policy.progress_without_totals = 1;
  requests[L"running"]->SetContentPolicy(policy);
  for (const wchar_t* id : {L"delayed", L"master", L"a-slave"}) requests[id]->SetDelay(600000);
  requests[L"master"]->SetMasterSlaveInfo(L"master", 0);
  requests[L"a-slave"]->SetMasterSlaveInfo(L"master", 0);

  // Running: its proxy answer comes at once and it reaches the silent server.
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(requests[L"running"].get(), 0), 1);
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  for (const wchar_t* id : {L"delayed", L"master", L"a-slave"}) {
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(requests[id].get(), 0), 1);
  }
  // Parked: its proxy answer does not come.
  platform::settings::Set("proxy_module.delay_ms", 600000);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(requests[L"parked"].get(), 0), 1);
  ASSERT_TRUE(service_->WaitResolves(2, kWait));
  // Queued: the worker is held inside libcurl (a pass after the one that parked), so the request
  // waits in its incoming queue when the cancels come.
  hold.Arm();
  ASSERT_TRUE(hold.WaitEntered());
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(requests[L"queued"].get(), 0), 1);
  EXPECT_EQ(h.runner->WorkerAt(0)->GetQueuedCount(), 1u);
  if (ending == Ending::kShutdown) {
    // Shutdown with requests running, queued, delayed, parked and in a group: the worker is
    // stopped and joined without delivering or freeing any of them.
    hold.Release();
    h.runner->NotifyBeforeTerm();
    h.loop.RunOnce();
    EXPECT_TRUE(h.sink.delivered.empty());
    marker = MakeRequest(server.Url("/hold"), L"after-shutdown");
    EXPECT_EQ(h.runner->EmitAsyncHttpRequest(marker.get(), 0), 0);
    EXPECT_EQ(server.RequestCount(), 1u);
    server.Stop();
    return;  // their owner frees them (ASan checks the rest)
  }
  if (ending == Ending::kWorkerDiedReplaced || ending == Ending::kWorkerDiedAlone) {
    const bool alone = ending == Ending::kWorkerDiedAlone;
    h.runner->WorkerAt(0)->Stop();
    hold.Release();
    // Alone: no thread for the successor of the held requests, nor for the marker's own worker.
    if (alone) Vek::FailThreadStartsForTesting(2);
    marker = MakeRequest(server.Url("/hold"), L"zz-marker");
    marker->SetDelay(600000);
    EXPECT_EQ(h.runner->EmitAsyncHttpRequest(marker.get(), 0), alone ? 0 : 1);
    Vek::FailThreadStartsForTesting(0);
    EXPECT_EQ(h.runner->WorkerCount(), alone ? 0u : 1u);
    // What never started went to the successor: cancelled there, they end as any cancel does.
    std::map<std::wstring, FS_CancelReason> reasons;
    for (const Row& row : rows) reasons[row.id] = CQVHttpRequestRunner::kNoWorkerCancelReason;
    if (!alone) {
      for (const wchar_t* id : {L"queued", L"delayed", L"master", L"a-slave", L"zz-marker"}) {
        reasons[id] = FS_CancelReason_Default;
        h.runner->CancelRequest(id, FS_CancelReason_Default);
      }
    }
    const size_t expected = alone ? 5u : 6u;
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() >= expected; }, kWait)) << h.sink.delivered.size();
    h.loop.RunOnce();
    EXPECT_EQ(h.sink.delivered.size(), expected);
    EXPECT_EQ(h.sink.CountOf(marker.get()), alone ? 0u : 1u);
    for (const Row& row : rows) {
      IHttpRequest* r = requests[row.id].get();
      EXPECT_EQ(h.sink.CountOf(r), row.delivered ? 1u : 0u) << row.name;
      EXPECT_EQ(r->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceCancelled), 1) << row.name;
      EXPECT_EQ(r->CurlRequest().GetCancelReason(), reasons[row.id]) << row.name;
      EXPECT_EQ(r->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceLifecycleState),
                RequestLifecycle_PushedToResponseQueue)
          << row.name;
    }
    EXPECT_TRUE(h.sink.AllOnMainThread());
    EXPECT_EQ(server.RequestCount(), 1u);
    server.Stop();
    return;
  }
  for (const Row& row : rows) h.runner->CancelRequest(row.id, FS_CancelReason_Default);
  hold.Release();

  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() >= 5; }, kWait)) << h.sink.delivered.size();
  // One more turn through a pass and the loop: nothing else arrives.
  marker = MakeRequest(server.Url("/hold"), L"zz-marker");
  marker->SetDelay(600000);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(marker.get(), 0), 1);
  h.runner->CancelRequest(L"zz-marker", FS_CancelReason_Default);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(marker.get()) == 1; }, kWait));
  EXPECT_EQ(h.sink.delivered.size(), 6u);
  for (const Row& row : rows) {
    IHttpRequest* r = requests[row.id].get();
    EXPECT_EQ(h.sink.CountOf(r), row.delivered ? 1u : 0u) << row.name;
    EXPECT_EQ(r->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceCancelled), 1) << row.name;
    EXPECT_EQ(r->CurlRequest().GetCancelReason(), FS_CancelReason_Default) << row.name;
    EXPECT_EQ(r->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceLifecycleState),
              RequestLifecycle_PushedToResponseQueue)
        << row.name;
  }
  EXPECT_TRUE(h.sink.AllOnMainThread());
  // Only the running request reached the server; the parked one never went out.
  EXPECT_EQ(server.RequestCount(), 1u);
  server.Stop();
}

std::string ParamName(const testing::TestParamInfo<std::tuple<int, Ending>>& info) {
  static const char* const kEndings[] = {"Cancel", "Shutdown", "WorkerDiedReplaced", "WorkerDiedAlone"};
  return std::string(std::get<0>(info.param) == 1 ? "EventDriven" : "Polling") +
         kEndings[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(ModesAndEndings, RunnerCancels,
                         testing::Combine(testing::Values(1, 0),
                                          testing::Values(Ending::kCancel, Ending::kShutdown,
                                                          Ending::kWorkerDiedReplaced, Ending::kWorkerDiedAlone)),
                         ParamName);

}  // namespace
}  // namespace wnet_runner_test
