// The request hub on real lanes: routing, the delay queue and its re-dispatch, lane health, and
// shutdown with requests everywhere. Peers are the in-process loopback server; time-outs move the
// platform clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "runner_test_util.h"
#include "veklib/clock.h"
#include "veklib/thread_monitor.h"
#include "wNet/RequestHub/http_rate_limiter.h"
#include "wNet/Telemetry/host_telemetry_standin.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/RequestHub/request_hub.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/file_xfer_client_sink.h"
#include "wNet/filexfer/upload_request_client.h"
#include "wNet/filexfer/url_loader_client.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/request/http_request_thread.h"

namespace wnet_runner_test {
namespace {

using QV_webservice::httprequest::CQVHttpRequestThread;
using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// Upper limit, thirty seconds, on the waits below. It is passed with a condition, and the success
// of that condition is what the tests assert, so a stuck request fails a test instead of hanging
// it. Moving the platform clock does not use it up in the waits written out here, which run on the
// standard library's own clocks.
constexpr std::chrono::milliseconds kWait{30000};

// Answers held requests only once opened (at most ScriptedResponse::kMaxHold).
class Gate {
 public:
  // Runs on the server's side for a held request. It counts the arrival before it blocks and wakes
  // the condition variable, because WaitForWaiting sleeps on the same one. waiting_ is never
  // lowered, so it is a running total of arrivals. The result of the timed wait is ignored: after
  // sixty seconds without Open the answer goes out anyway.
  ScriptedResponse Wait(ScriptedResponse answer) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    return answer;
  }
  // There is no way to close the gate again: once open_ is set, later calls to Wait return their
  // answer without blocking.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Since the total includes earlier arrivals, a gate reused for a second round must be given the
  // sum. The shutdown test waits for 3 in its first round and 6 in its second.
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return waiting_ >= count; });
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The runner with the hub experiment on (and optionally the optimised thread model), on the test's
// main loop.
struct HubHarness {
  explicit HubHarness(bool threadOpt = false) {
    platform::settings::Set("experiment.RequestHub", true);
    platform::settings::Set("experiment.OptimizeWNetThreadModel", threadOpt);
    wNet::host_telemetry::TelemetryStandIn::Instance().Install();
    wNet::host_telemetry::TelemetryStandIn::Instance().Reset();
    runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
    loop.SetIdleCallback([this]() {
      // The heartbeat runs from the loop's idle time, so tests have to turn the loop to see
      // deliveries. The null check covers turns of the loop after the destructor has reset the
      // runner, since the callback stays registered.
      if (runner != nullptr) runner->HeartBeat();
    });
  }
  // The runner goes first, while the settings it was started with still hold. The settings are
  // then overwritten with null values so that the next test does not inherit this one's choice.
  ~HubHarness() {
    runner.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
    platform::settings::Set("experiment.OptimizeWNetThreadModel", Json::Value());
  }
  wNet::wHttpRequestHub& hub() { return runner->Hub(); }
  // Keeps the order of the lane walk, and callers compare whole vectors, so a lane that is added,
  // missing or visited in another order fails the comparison.
  std::vector<std::string> LaneNames() {
    std::vector<std::string> names;
    hub().Scheduler().Threads().ForEachThread(
        [&](wNet::wHttpThreadMgr::Lane* lane) { names.emplace_back(lane->GetName().view()); });
    return names;
  }

  // Declared in this order so that destruction runs backwards: the runner holds a pointer to the
  // sink and must not outlive it.
  host::MainLoop loop;
  RecordingSink sink;
  std::unique_ptr<CQVHttpRequestRunner> runner;
};

// The lane-switch reports the host's telemetry got, in order.
struct LaneSwitch {
  int64_t kind = 0;
  int64_t count = 0;
  std::string from;
  std::string to;
  // Holds the report's "value" entry. The test of a frozen high lane expects 1 here beside a count
  // of 3, so it is not another copy of the count.
  int64_t last = 0;
};
// Walks all events since the last Reset, so the result grows during a test. After one moved queue
// and one rerouted request it has two entries, and the newer one is at index 1.
std::vector<LaneSwitch> LaneSwitches() {
  std::vector<LaneSwitch> out;
  for (const auto& event : wNet::host_telemetry::TelemetryStandIn::Instance().Events()) {
    for (const auto& record : event.records) {
      // An event can carry several records, so the filter is applied to each record and not to the
      // event.
      if (record->Kind() != wNet::telemetry_ids::kRecordLaneSwitch) continue;
      LaneSwitch s;
      record->GetInt("switch_kind", s.kind);
      record->GetInt("count", s.count);
      record->GetText("from_lane", s.from);
      record->GetText("to_lane", s.to);
      record->GetInt("value", s.last);
      out.push_back(s);
    }
  }
  return out;
}

// The lanes a request was queued at, in order.
std::vector<std::string> QueuedAt(IHttpRequest* r) {
  // Keeps the route records whose kind is 1, in stored order. A request that was moved shows both
  // stops, such as high then reserve, while a single entry also proves that it was never queued
  // again elsewhere.
  std::vector<std::string> lanes;
  for (const auto& record : r->GetRouteRecords()) {
    if (record.kind == 1) lanes.emplace_back(record.worker.view());
  }
  return lanes;
}

// The kind and the transfer flag travel in the creation parameters and must be set before the
// request is constructed. The caller keeps ownership: the runner is handed the raw pointer, and
// RecordingSink's tests go on reading the request after delivery.
std::unique_ptr<CHttpRequest> MakeKind(const std::string& url, const std::wstring& id, int kind, int transfer = 0) {
  HttpRequestCreateParam_s param(kind, Vek::CStringT<char>(url));
  param.file_transfer_kind = transfer;
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  return request;
}

// ---- Routing ------------------------------------------------------------------------------------

struct RouteRow {
  const char* name;
  std::string path;  // path and query
  int priority;
  // Passed to SetPersistentTransfer. Rows with 1 expect the normal lane and a final priority of 0,
  // even when the request started at priority 2.
  int exempt;
  int kind;
  int transfer;          // a file-transfer request
  const char* lane;      // with the full lane set
  const char* optLane;   // under the optimised thread model
  // Priority read back after delivery, to show that routing rewrites it: an ordinary request goes
  // in at 0 and comes out at 1, and one made urgent by its path goes from 0 to 2.
  int priorityAfter;     // -1: not checked
};

// All rows are emitted together, then awaited together, once for each thread model. For example
// "/q?next=xmpp/ping" starts at priority 0, is recognised by its query, and must end on high with
// priority 2, while the same address with CONF in upper case stays ordinary.
TEST(RequestHub, RoutesEachKindOfRequestToItsLaneAndDeliversItOnce) {
  const std::vector<RouteRow> rows = {
      {"ordinary", "/plain", 0, 0, 0, 0, "low", "normal", 1},
      {"urgent by priority", "/p2", 2, 0, 0, 0, "high", "high", 2},
      {"urgent by a word in the path", "/api/conf/join", 0, 0, 0, 0, "high", "high", 2},
      {"urgent by a word only in the query", "/q?next=xmpp/ping", 0, 0, 0, 0, "high", "high", 2},
      {"the word in upper case is not urgent", "/q?next=CONF/x", 0, 0, 0, 0, "low", "normal", 1},
      {"user/getwak", "/user/getwak", 0, 0, 0, 0, "high", "high", 2},
      {"exempt", "/exempt", 0, 1, 0, 0, "normal", "normal", 0},
      {"urgent and exempt goes as exempt", "/xms/exempt", 2, 1, 0, 0, "normal", "normal", 0},
      {"download engine transfer", "/transfer", 0, 0, wNet::wHttpRequestScheduler::kKindDownloadEngine, 1, "w_xfer",
       "normal", -1},
      // An urgent file transfer skips the urgent rule: the transfer lane for the download engine's
      // kind, otherwise the limiter's lane at the admitted priority.
      {"urgent download engine transfer", "/conf/transfer", 2, 0, wNet::wHttpRequestScheduler::kKindDownloadEngine, 1,
       "w_xfer", "normal", -1},
      {"urgent file transfer of another kind", "/conf/upload", 2, 0, 0, 1, "low", "normal", 1},
  };
  // Shared by both thread models, so its request count carries over from the first pass to the
  // second.
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  for (bool threadOpt : {false, true}) {
    SCOPED_TRACE(threadOpt ? "optimised thread model" : "full lane set");
    HubHarness h(threadOpt);
    const std::vector<std::string> lanes = h.LaneNames();
    // Checked before anything is emitted, so this is the starting set of lanes. The optimised
    // model begins with two; a freeze test further down shows reserve being added to them later.
    EXPECT_EQ(lanes, threadOpt ? (std::vector<std::string>{"high", "normal"})
                               : (std::vector<std::string>{"high", "low", "normal", "reserve", "w_xfer"}));
    std::vector<std::unique_ptr<CHttpRequest>> requests;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto r = MakeKind(server.Url(rows[i].path), L"route-" + std::to_wstring(i), rows[i].kind, rows[i].transfer);
      r->SetPriority(rows[i].priority);
      r->SetPersistentTransfer(rows[i].exempt);
      ASSERT_EQ(h.runner->EmitAsyncHttpRequest(r.get(), 0), 1) << rows[i].name;
      requests.push_back(std::move(r));
    }
    // The condition uses >= so that a duplicate delivery ends the wait instead of stepping past
    // the target and timing out.
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() >= rows.size(); }, kWait));
    // One more turn gives a late second delivery the chance to appear before the exact count is
    // checked.
    h.loop.RunOnce();
    EXPECT_EQ(h.sink.delivered.size(), rows.size());
    EXPECT_TRUE(h.sink.AllOnMainThread());
    for (size_t i = 0; i < rows.size(); ++i) {
      IHttpRequest* r = requests[i].get();
      EXPECT_EQ(h.sink.CountOf(r), 1u) << rows[i].name;
      // Comparing with a one-element vector checks two things: the right lane, and that the
      // request was not queued a second time.
      EXPECT_EQ(QueuedAt(r), std::vector<std::string>{threadOpt ? rows[i].optLane : rows[i].lane}) << rows[i].name;
      EXPECT_EQ(r->GetHttpStatus(), 200) << rows[i].name;
      if (rows[i].priorityAfter >= 0) {
        EXPECT_EQ(r->GetPriority(), rows[i].priorityAfter) << rows[i].name;
      }
    }
    // Lane statistics agree: every request started on exactly one lane.
    int64_t started = 0;
    h.hub().Scheduler().Threads().ForEachThread([&](wNet::wHttpThreadMgr::Lane* lane) {
      const auto stats = lane->GetThreadStat().Get();
      // Summed over the lanes, because a request started on two of them would look normal on each
      // lane alone and show only in the total.
      started += stats.started;
      EXPECT_EQ(stats.running, 0) << lane->GetName().view();
    });
    EXPECT_EQ(started, static_cast<int64_t>(rows.size()));
    // The server's count is cumulative: 11 rows give 11 after the first model and 22 after the
    // second.
    EXPECT_EQ(server.RequestCount(), rows.size() * (threadOpt ? 2 : 1));
  }
}

// A WebSocket request runs on "normal" at priority 0 in both thread models; the hub's pre-check lets
// it through without counting it against its URL. It stays on its lane until cancelled, and is then
// delivered once.
TEST(RequestHub, AWebSocketRequestRunsOnNormalAndIsNotCountedByTheLimiter) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "no upgrade"));
  for (bool threadOpt : {false, true}) {
    SCOPED_TRACE(threadOpt ? "optimised thread model" : "full lane set");
    HubHarness h(threadOpt);
    HttpRequestCreateParam_s param(5, Vek::CStringT<char>(server.Url("/chat")));
    // Set on the creation parameters, before the request is built from them.
    param.web_socket = 1;
    auto ws = std::make_unique<CHttpRequest>(param);
    ws->SetRequestID(Vek::CStringT<wchar_t>(L"ws"));
    // Starts at 1 so that the drop to 0 checked after emission is a visible change and not just
    // the starting value.
    ws->SetPriority(1);
    // Twelve is more than the ten requests for one URL that the delay queue tests see placed
    // before the rest are held. Had these pre-checks been counted, the URL would already be full
    // for the checks that follow.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(h.hub().CheckRequest(ws.get()), 1);
    // Twelve pre-checks left the URL's count alone: ten more ordinary ones still have room.
    for (int i = 0; i < 10; ++i) {
      auto same = MakeRequest(server.Url("/chat"), L"same" + std::to_wstring(i));
      EXPECT_TRUE(h.hub().Scheduler().Limiter().CheckOnly(same.get())) << i;
    }
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(ws.get(), 0), 1);
    EXPECT_EQ(ws->GetPriority(), 0);
    h.runner->CancelRequest(Vek::CStringT<wchar_t>(L"ws"), FS_CancelReason_Default);
    // The cancel is what ends this request, so the wait is for its delivery and no HTTP status is
    // checked.
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(ws.get()) == 1; }, kWait));
    h.loop.RunOnce();
    EXPECT_EQ(h.sink.delivered.size(), 1u);
    EXPECT_EQ(QueuedAt(ws.get()), std::vector<std::string>{"normal"});
  }
}

TEST(RequestHub, InitTwiceStartsOnceAndClearAllThenInitStartsAgain) {
  HubHarness h;
  // Kept for its address: finding the same pointer after the repeated start shows that the lanes
  // were left alone and not rebuilt.
  auto* high = h.hub().Scheduler().Threads().Find("high");
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(h.hub().Init(h.runner.get()), 1);
  h.runner->NotifyAfterInit();
  EXPECT_EQ(h.hub().Scheduler().Threads().Find("high"), high);
  EXPECT_EQ(h.LaneNames().size(), 5u);
  // From here the pointer in high must not be followed, as the lanes are gone. The checks after
  // the restart look the lane up afresh.
  h.hub().ClearAll();
  EXPECT_FALSE(h.hub().IsInitialised());
  EXPECT_TRUE(h.LaneNames().empty());
  auto refused = MakeRequest("http://127.0.0.1:9/never", L"after-clear");
  // A cleared hub turns the request down with 0 and does not keep it for a later Init. The request
  // remains the test's, and nothing is sent to its address.
  EXPECT_EQ(h.hub().AddRequest(refused.get()), 0);
  EXPECT_EQ(h.hub().Scheduler().CancelRequest(L"after-clear", FS_CancelReason_Default), 0);
  h.hub().OnNetworkStateChanged();  // walks the empty lane map
  EXPECT_EQ(h.hub().Init(h.runner.get()), 1);
  EXPECT_EQ(h.LaneNames().size(), 5u);
  ASSERT_NE(h.hub().Scheduler().Threads().Find("high"), nullptr);
  // Finding the lane in the map is not enough after a restart; it must be running as well.
  EXPECT_EQ(h.hub().Scheduler().Threads().Find("high")->IsRunning(), 1);
}

// The runner's heartbeat thread drains and walks the lanes while the owner's thread clears and
// restarts the hub.
class LockedSink : public IQVHttpRequestRunnerSink {
 public:
  // Can be called on the heartbeat thread while the test's thread polls Total, so the map is
  // guarded by the mutex in each method that uses it. Requests are counted by address and not
  // freed; the test owns them.
  void OnHttpRequestFinished(IHttpRequest* request) override {
    std::lock_guard lock(mu_);
    ++count_[request];
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  // Adds up deliveries, not distinct requests: one request delivered twice counts as 2. That is
  // why the test also checks each request by itself.
  size_t Total() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [r, c] : count_) n += static_cast<size_t>(c);
    return n;
  }
  int CountOf(IHttpRequest* r) {
    std::lock_guard lock(mu_);
    // Indexing inserts a zero entry for a request that was not delivered, which leaves Total
    // unchanged.
    return count_[r];
  }

 private:
  std::mutex mu_;
  std::map<IHttpRequest*, int> count_;
};

// Built without HubHarness, whose idle callback would also send heartbeats from the loop's thread.
// Here the test's heartbeats come from the second thread alone, against AddRequest, ClearAll and
// Init on the owner's.
TEST(RequestHub, HeartBeatOnAnotherThreadCannotRaceClearAll) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  platform::settings::Set("experiment.RequestHub", true);
  {
    // The loop and the sink are declared before the runner and so outlive it, and the setting is
    // put back once this scope has closed.
    host::MainLoop loop;
    LockedSink sink;
    CQVHttpRequestRunner runner(&sink, 1);
    std::atomic<bool> stop{false};
    std::thread beat([&] {
      while (!stop.load()) runner.Hub().HeartBeat();
    });
    std::vector<std::unique_ptr<CHttpRequest>> requests;
    // Each round clears the hub right after adding a request, so the request may be anywhere on
    // its way when its lane disappears. Whichever point that is, it must still be delivered,
    // possibly by a hub that has since been started again.
    for (int round = 0; round < 5; ++round) {
      requests.push_back(MakeRequest(server.Url("/r/" + std::to_string(round)), L"r" + std::to_wstring(round)));
      ASSERT_EQ(runner.Hub().AddRequest(requests.back().get()), 1);
      runner.Hub().ClearAll();
      EXPECT_EQ(runner.Hub().Init(&runner), 1);
    }
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Total() == requests.size(); }, kWait));
    stop.store(true);
    // Joined before the counts are read, so no heartbeat from that thread can still add a
    // delivery, and before the runner it refers to goes out of scope.
    beat.join();
    for (const auto& r : requests) EXPECT_EQ(sink.CountOf(r.get()), 1);
  }
  platform::settings::Set("experiment.RequestHub", Json::Value());
}

// ---- Urgent among many ------------------------------------------------------------------------------

TEST(RequestHub, AnUrgentRequestArrivesWhileHundredsOfOrdinaryOnesStillWait) {
  constexpr int kOrdinary = 200;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  Gate gate;
  server.SetDefaultResponse(ScriptedResponse::Text(200, "slow"));
  for (int i = 0; i < kOrdinary; ++i) {
    // One handler for each path, all parked on the same gate, so no ordinary request can be
    // answered before the gate opens.
    server.SetHandler("/slow/" + std::to_string(i),
                      [&](const RecordedRequest&) { return gate.Wait(ScriptedResponse::Text(200, "slow")); });
  }
  server.SetResponse("/conf/urgent", ScriptedResponse::Text(200, "urgent"));
  HubHarness h;
  std::vector<std::unique_ptr<CHttpRequest>> ordinary;
  for (int i = 0; i < kOrdinary; ++i) {
    // Distinct paths: the limiter counts each on its own key and lets it through (query values are
    // masked out of the key).
    ordinary.push_back(MakeRequest(server.Url("/slow/" + std::to_string(i)), L"o" + std::to_wstring(i)));
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(ordinary.back().get(), 0), 1);
  }
  // A hundred requests parked at the server show that the low lane is really occupied. The test
  // does not wait for all 200, because the others may still be queued behind them.
  ASSERT_TRUE(gate.WaitForWaiting(kOrdinary / 2));
  auto urgent = MakeRequest(server.Url("/conf/urgent"), L"urgent");
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(urgent.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(urgent.get()) == 1; }, kWait));
  EXPECT_EQ(urgent->GetHttpStatus(), 200);
  EXPECT_EQ(QueuedAt(urgent.get()), std::vector<std::string>{"high"});
  // A count of exactly one means that the urgent request is the sole delivery so far; the gate is
  // still closed, so the 200 others are outstanding.
  EXPECT_EQ(h.sink.delivered.size(), 1u) << "ordinary requests overtook the urgent one";
  gate.Open();
  // 201 deliveries: the 200 ordinary requests and the urgent one that has already arrived.
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == kOrdinary + 1u; }, kWait));
  for (const auto& r : ordinary) {
    EXPECT_EQ(h.sink.CountOf(r.get()), 1u);
    EXPECT_EQ(QueuedAt(r.get()), std::vector<std::string>{"low"});
  }
}

// ---- Delay queue and re-dispatch -------------------------------------------------------------------

// A sink that owns what it gets: it deletes each delivered request (as the request client does).
class OwningSink : public IQVHttpRequestRunnerSink {
 public:
  // The id and the cancel reason are read before the delete, and ids are stored as strings, so the
  // records stay valid when the request is gone. Requests given to a runner with this sink must
  // come from new and must not be touched after delivery.
  void OnHttpRequestFinished(IHttpRequest* request) override {
    std::lock_guard lock(mu_);
    ids.insert(std::string(Vek::WideToUtf8(request->GetRequestID().view())));
    ++count[std::string(Vek::WideToUtf8(request->GetRequestID().view()))];
    if (request->GetCancelReason() != FS_CancelReason_None) ++cancelled;
    delete request;
  }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  // Sums the counts for all ids, so a repeated delivery raises the total even though the set of
  // ids stays the same.
  size_t Delivered() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [id, c] : count) n += c;
    return n;
  }
  std::mutex mu_;
  std::set<std::string> ids;
  std::map<std::string, int> count;
  int cancelled = 0;
};

// Counts live requests so a test can tell nothing leaked and nothing was deleted twice.
std::atomic<int> g_live{0};
class CountedRequest : public CHttpRequest {
 public:
  // Counts up here and down in the destructor. A total of 0 at the end of a test means that each
  // request was freed; a leak leaves it above 0, and a second run of the destructor would pull it
  // below.
  explicit CountedRequest(const HttpRequestCreateParam_s& param) : CHttpRequest(param) { ++g_live; }
  ~CountedRequest() override { --g_live; }
};

// Returns an owning raw pointer. It passes through the runner to OwningSink, which deletes it on
// delivery; what is never delivered has to be freed by the test.
IHttpRequest* NewCounted(const std::string& url, const std::string& id) {
  HttpRequestCreateParam_s param(0, Vek::CStringT<char>(url));
  auto* r = new CountedRequest(param);
  r->SetRequestID(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(id)));
  return r;
}

// Follows 25 requests for one URL, r0 to r24. Ten are placed and fifteen held; one held request is
// cancelled, ten return at the first tick and the last four at the second, so deliveries step
// through 10, 11, 21 and 25.
TEST(RequestHub, HeldRequestsComeBackEverySecondLastFirstAndACancelledOneCompletesAtOnce) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  // The platform clock now stands still until Advance, so held requests cannot come due while the
  // test is still looking at them. It is set before the runner exists, so the runner sees one
  // clock throughout.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  {
    OwningSink sink;
    host::MainLoop loop;
    platform::settings::Set("experiment.RequestHub", true);
    auto runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
    loop.SetIdleCallback([&] { runner->HeartBeat(); });
    constexpr int kCount = 25;
    for (int i = 0; i < kCount; ++i) {
      // Every one is taken: placed, or held to come back later.
      ASSERT_EQ(runner->EmitAsyncHttpRequest(NewCounted(server.Url("/same"), std::string("r").append(std::to_string(i))), 0), 1);
    }
    // 25 emitted less the ten placed leaves r10 to r24 waiting.
    EXPECT_EQ(runner->Hub().Scheduler().Limiter().DelayedCount(), 15u);
    EXPECT_TRUE(runner->Hub().Scheduler().DelayTaskPosted());
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Delivered() == 10; }, kWait));
    EXPECT_EQ(server.RequestCount(), 10u);
    // The last held one is cancelled while it waits: it completes through the hub at once.
    runner->CancelRequest(Vek::CStringT<wchar_t>(L"r24"), FS_CancelReason_Default);
    // Delivered without any Advance in between, so the completion comes from the cancel and not
    // from the delay task.
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Delivered() == 11; }, kWait));
    EXPECT_EQ(sink.cancelled, 1);
    EXPECT_EQ(sink.count["r24"], 1);
    // The clock counts in microseconds, so this is 1.001 seconds, just past the one-second delay.
    ASSERT_TRUE(Vek::clock::Advance(1'001'000));
    // Eleven were delivered before, and one tick lets ten more through: 11 + 10 = 21.
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Delivered() == 21; }, kWait));
    // Ten came back (r10..r19); the remaining four wait for the next task.
    EXPECT_EQ(runner->Hub().Scheduler().Limiter().DelayedCount(), 4u);
    for (int i = 10; i < 20; ++i) EXPECT_EQ(sink.count[std::string("r").append(std::to_string(i))], 1) << i;
    // The lookup creates a zero entry for r20. Its later delivery raises that to 1, so the check
    // of all counts at the end still holds.
    EXPECT_EQ(sink.count["r20"], 0);
    ASSERT_TRUE(Vek::clock::Advance(1'001'000));
    ASSERT_TRUE(loop.RunUntil([&] { return sink.Delivered() == kCount; }, kWait));
    // The server sees 24 of the 25: r24 was cancelled while held and was never sent.
    EXPECT_EQ(server.RequestCount(), kCount - 1u);
    EXPECT_EQ(sink.cancelled, 1);
    for (const auto& [id, c] : sink.count) EXPECT_EQ(c, 1) << id;
    // No loop turn may follow this reset inside the scope: the idle callback here calls through
    // runner without the null check that HubHarness has.
    runner.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }
  Vek::clock::UseRealClock();
  EXPECT_EQ(g_live.load(), 0);
}

// A request held in the delay queue ends as cancelled, delivered once, on the owner thread: when
// lanes can no longer take it (they were told to stop) at its re-dispatch, and when it is cancelled
// from another thread. The hub's scheduler and limiter are the owner thread's: that cancel leaves
// the held request where it is until the owner's loop turns, and is carried out there.
TEST(RequestHub, AHeldRequestEndsAsCancelledOnTheOwnerThread) {
  for (const bool cancelFromAnotherThread : {false, true}) {
    SCOPED_TRACE(cancelFromAnotherThread ? "cancelled from another thread" : "lanes stopped");
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    {
      OwningSink sink;
      host::MainLoop loop;
      platform::settings::Set("experiment.RequestHub", true);
      auto runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
      loop.SetIdleCallback([&] { runner->HeartBeat(); });
      LoopbackHttpServer server;
      ASSERT_TRUE(server.ok());
      server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
      for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(runner->EmitAsyncHttpRequest(NewCounted(server.Url("/one"), std::string("n").append(std::to_string(i))), 0), 1);
      }
      ASSERT_TRUE(loop.RunUntil([&] { return sink.Delivered() == 10; }, kWait));
      EXPECT_EQ(runner->Hub().Scheduler().Limiter().DelayedCount(), 1u);
      if (cancelFromAnotherThread) {
        std::thread other([&] { runner->CancelRequest(Vek::CStringT<wchar_t>(L"n10"), FS_CancelReason_Default); });
        // Joining first means that the cancel call has returned. The count still being 1
        // afterwards shows that the call left the work to the owner's loop.
        other.join();
        EXPECT_EQ(runner->Hub().Scheduler().Limiter().DelayedCount(), 1u) << "the cancel ran on the other thread";
      } else {
        // The stop comes after the first ten were delivered, so it can affect n10 alone. The clock
        // then has to move, because n10 meets the stopped lanes when its delay ends.
        runner->NotifyStopThread();
        ASSERT_TRUE(Vek::clock::Advance(1'001'000));
      }
      ASSERT_TRUE(loop.RunUntil([&] { return sink.Delivered() == 11; }, kWait));
      EXPECT_EQ(runner->Hub().Scheduler().Limiter().DelayedCount(), 0u);
      EXPECT_EQ(sink.cancelled, 1);
      EXPECT_EQ(sink.count["n10"], 1);
      // Ten, not eleven: in neither case does n10 reach the server.
      EXPECT_EQ(server.RequestCount(), 10u);
      runner.reset();
      platform::settings::Set("experiment.RequestHub", Json::Value());
    }
    Vek::clock::UseRealClock();
    EXPECT_EQ(g_live.load(), 0);
  }
}

// ---- Shutdown ---------------------------------------------------------------------------------------

TEST(RequestHub, ShutdownWithRequestsOnLanesHeldAndAwaitingDeliveryCompletesEachOnce) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  Gate gate;
  server.SetHandler("/held", [&](const RecordedRequest&) { return gate.Wait(ScriptedResponse::Text(200, "late")); });
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  for (bool term : {true, false}) {
    SCOPED_TRACE(term ? "terminated first" : "destroyed without termination");
    // Declared outside the inner scope because its counts are read after the runner and the loop
    // have been destroyed.
    OwningSink sink;
    // Every request made, by id: what the runner did not deliver stays the test's to free.
    std::map<std::string, IHttpRequest*> made;
    const auto counted = [&made](const std::string& url, const std::string& id) {
      return made[id] = NewCounted(url, id);
    };
    {
      host::MainLoop loop;
      platform::settings::Set("experiment.RequestHub", true);
      auto runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
      // On lanes, held at the server.
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(runner->EmitAsyncHttpRequest(counted(server.Url("/held?i=" + std::to_string(i)), "lane" + std::to_string(i)), 0), 1);
      }
      // Finished and waiting for delivery (no loop turn delivers them).
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(runner->EmitAsyncHttpRequest(counted(server.Url("/fast?i=" + std::to_string(i)), "done" + std::to_string(i)), 0), 1);
      }
      // Held in the delay queue.
      for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(runner->EmitAsyncHttpRequest(counted(server.Url("/same"), "same" + std::to_string(i)), 0), 1);
      }
      EXPECT_EQ(runner->Hub().Scheduler().Limiter().DelayedCount(), 2u);
      // The gate is not opened between the rounds and its total keeps growing, so the second round
      // waits for 3 + 3 = 6.
      ASSERT_TRUE(gate.WaitForWaiting(3 * (term ? 1 : 2)));
      const auto start = std::chrono::steady_clock::now();
      // Polls without turning the loop, since the aim is to have finished requests pile up
      // undelivered. The limit is measured on the steady clock.
      while (runner->Hub().HasResponses() < 13 && std::chrono::steady_clock::now() - start < kWait) {
        std::this_thread::yield();
      }
      EXPECT_EQ(runner->Hub().HasResponses(), 13u);
      if (term) {
        runner->NotifyBeforeTerm();
        // All 18 are delivered by the time NotifyBeforeTerm returns; no loop turn helps it. The 13
        // finished ones keep their result, which is why the cancelled count is 5.
        EXPECT_EQ(sink.Delivered(), 18u);
        EXPECT_EQ(sink.cancelled, 5);  // three on lanes, two held
      }
      runner.reset();
      platform::settings::Set("experiment.RequestHub", Json::Value());
    }
    if (!term) {
      // Destroyed without termination, as the runner's own workers leave them: nothing delivered,
      // nothing freed; every request is still its owner's.
      EXPECT_EQ(sink.Delivered(), 0u);
      EXPECT_EQ(g_live.load(), 18);
    }
    for (const auto& [id, request] : made) {
      // Requests the sink received are already deleted, and their pointers in made are dangling.
      // The test looks them up by id, without touching the pointer, and frees just the undelivered
      // ones.
      if (sink.count.count(id) == 0) delete request;
    }
    for (const auto& [id, c] : sink.count) EXPECT_EQ(c, 1) << id;
    EXPECT_EQ(g_live.load(), 0) << "a request leaked";
  }
}

// ---- Lane health ------------------------------------------------------------------------------------

TEST(LaneHealth, AFrozenHighLaneMovesItsQueueToReserveWithOneReportAndKeepsItsTransfer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  {
    HubHarness h;
    HoldingListener listener;
    auto held = MakeRequest(server.Url("/conf/held"), L"held");
    ASSERT_EQ(held->SetDownloadingProgress(&listener, 0), 1);
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(held.get(), 0), 1);
    // The worker must be inside the callback before anything else is emitted; otherwise the next
    // requests could start and the queue would not hold all three.
    ASSERT_TRUE(listener.WaitEntered());
    std::vector<std::unique_ptr<CHttpRequest>> queued;
    for (int i = 0; i < 3; ++i) {
      queued.push_back(MakeRequest(server.Url("/conf/q" + std::to_string(i)), L"q" + std::to_wstring(i)));
      ASSERT_EQ(h.runner->EmitAsyncHttpRequest(queued.back().get(), 0), 1);
    }
    auto* high = h.hub().Scheduler().Threads().Find("high");
    ASSERT_NE(high, nullptr);
    // The running transfer is not part of this count, so it is 3 and not 4.
    EXPECT_EQ(high->GetQueuedCount(), 3u);
    // Six seconds in microseconds, which takes the blocked transfer past the freeze limit without
    // real waiting.
    ASSERT_TRUE(Vek::clock::Advance(6'000'000));
    ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
    ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
    ASSERT_TRUE(high->GetHealthyChecker()->IsFrozen());
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 3; }, kWait));
    const auto reports = LaneSwitches();
    // One report covers the whole queue, with the number moved in its count; there is not one
    // report for each request.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, wNet::wHttpRequestScheduler::kLaneSwitchMovedQueue);
    EXPECT_EQ(reports[0].count, 3);
    EXPECT_EQ(reports[0].from, "high");
    EXPECT_EQ(reports[0].to, "reserve");
    EXPECT_EQ(reports[0].last, 1);
    for (const auto& r : queued) EXPECT_EQ(QueuedAt(r.get()), (std::vector<std::string>{"high", "reserve"}));
    EXPECT_EQ(h.sink.CountOf(held.get()), 0u) << "the running transfer stays on high";
    // While high is frozen a new urgent request goes to reserve directly (reported as one switch).
    auto around = MakeRequest(server.Url("/conf/around"), L"around");
    ASSERT_EQ(h.runner->EmitAsyncHttpRequest(around.get(), 0), 1);
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(around.get()) == 1; }, kWait));
    EXPECT_EQ(QueuedAt(around.get()), std::vector<std::string>{"reserve"});
    // Read again from the start, so index 0 is still the moved queue and the newly routed request
    // is at index 1.
    const auto after = LaneSwitches();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].kind, wNet::wHttpRequestScheduler::kLaneSwitchRouted);
    listener.Release();
    ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(held.get()) == 1; }, kWait));
    EXPECT_EQ(QueuedAt(held.get()), std::vector<std::string>{"high"});
    EXPECT_EQ(held->GetHttpStatus(), 200);
  }
  Vek::clock::UseRealClock();
}

// Freezes of each lane, in both thread models. Each frozen lane is held inside a transfer (so its
// worker cannot clear the mark); two requests of one kind wait queued; the platform clock passes
// the freeze limit. Only "high" and "low" have a health callback: a frozen one moves its queue to
// its fallback with one report, unless the fallback is frozen too; a freeze anywhere else moves
// nothing. A new request of the same kind is then routed around the frozen lane when it can be.
struct FreezeRow {
  const char* name;
  bool threadOpt;
  // The order matters: the blocked transfers are created in this order, and the final check pairs
  // them with the names by index.
  std::vector<std::string> frozen;  // lanes held inside a transfer and frozen
  const char* kind;                 // "urgent", "ordinary" or "exempt": the queued requests
  const char* queuedAt;             // where they wait when the freeze is seen
  // An empty string is detected by its first character and switches the row to the checks that
  // nothing was reported and nothing left the queue.
  const char* movedTo;              // "": they stay
  const char* newLane;              // where a later request of the kind goes
  // True where the frozen lane has a healthy fallback. It adds one report to the one for the moved
  // queue, so such a row ends with two.
  bool newSwitchReported;           // that later request's lane switch is reported
};

// Each row sets up its own harness and clock. With low frozen, for instance, two queued requests
// move to normal with one report and a third is routed there with a second; with normal frozen
// too, all three stay on low and nothing is reported.
TEST(LaneHealth, FreezesOfEachLaneMoveOnlyWhereAHealthyFallbackExists) {
  const std::vector<FreezeRow> rows = {
      {"high and reserve frozen", false, {"high", "reserve"}, "urgent", "high", "", "high", false},
      {"low frozen, normal healthy", false, {"low"}, "ordinary", "low", "normal", "normal", true},
      {"low and normal frozen", false, {"low", "normal"}, "ordinary", "low", "", "low", false},
      {"normal, reserve and w_xfer frozen", false, {"normal", "reserve", "w_xfer"}, "exempt", "normal", "", "normal",
       false},
      {"optimised: the first health task of high makes reserve", true, {"high"}, "urgent", "high", "reserve",
       "reserve", true},
      {"optimised: normal frozen", true, {"normal"}, "ordinary", "normal", "", "normal", false},
  };
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  for (const FreezeRow& row : rows) {
    SCOPED_TRACE(row.name);
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    {
      HubHarness h(row.threadOpt);
      // Taken before any freeze, so that a lane made by the health task shows up as a difference.
      const std::vector<std::string> lanesBefore = h.LaneNames();
      std::vector<std::unique_ptr<HoldingListener>> listeners;
      std::vector<std::unique_ptr<CHttpRequest>> held;
      for (const std::string& name : row.frozen) {
        auto* lane = h.hub().Scheduler().Threads().Find(name.c_str());
        ASSERT_NE(lane, nullptr) << name;
        listeners.push_back(std::make_unique<HoldingListener>());
        held.push_back(MakeRequest(server.Url("/hold/" + name), Vek::Utf8ToWide("hold-" + name)));
        ASSERT_EQ(held.back()->SetDownloadingProgress(listeners.back().get(), 0), 1);
        // Added to the lane directly, past the hub's routing, so that any lane can be blocked,
        // including reserve, which routing picks as a way round a frozen high.
        lane->AddRequest(held.back().get());
        ASSERT_TRUE(listeners.back()->WaitEntered()) << name;
      }
      // Produces a request of the row's kind: the word in "/conf/" makes it urgent, the persistent
      // transfer flag makes it exempt, and neither leaves it ordinary.
      auto make = [&](const std::string& id) {
        auto r = MakeRequest(server.Url(std::string(row.kind) == "urgent" ? "/conf/" + id : "/" + id),
                             Vek::Utf8ToWide(id));
        if (std::string(row.kind) == "exempt") r->SetPersistentTransfer(1);
        return r;
      };
      std::vector<std::unique_ptr<CHttpRequest>> queued;
      for (int i = 0; i < 2; ++i) {
        queued.push_back(make("q" + std::to_string(i)));
        ASSERT_EQ(h.runner->EmitAsyncHttpRequest(queued.back().get(), 0), 1);
      }
      auto* queuedLane = h.hub().Scheduler().Threads().Find(row.queuedAt);
      ASSERT_NE(queuedLane, nullptr);
      // The two wait behind the blocked transfer, which is running and not counted.
      EXPECT_EQ(queuedLane->GetQueuedCount(), 2u);

      ASSERT_TRUE(Vek::clock::Advance(6'000'000));
      ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
      ASSERT_TRUE(Vek::FreezeMonitorSyncForTesting());
      for (const std::string& name : row.frozen) {
        EXPECT_TRUE(h.hub().Scheduler().Threads().Find(name.c_str())->GetHealthyChecker()->IsFrozen()) << name;
      }
      // The health tasks were posted before the sync returned; a marker posted now runs after them.
      bool marker = false;
      ASSERT_TRUE(vorltask::GetQXTManager()->PostTask(vorltask::kMainThreadRunner,
                                                      vorltask::CreateVorlTask({}, [&marker] { marker = true; })));
      // Once the marker has run, the health tasks have run too. Without it, a row that expects no
      // reports could pass merely because the tasks were still pending.
      ASSERT_TRUE(h.loop.RunUntil([&] { return marker; }, kWait));

      const auto reports = LaneSwitches();
      if (*row.movedTo != '\0') {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, wNet::wHttpRequestScheduler::kLaneSwitchMovedQueue);
        EXPECT_EQ(reports[0].count, 2);
        EXPECT_EQ(reports[0].from, row.queuedAt);
        EXPECT_EQ(reports[0].to, row.movedTo);
        // The blocked transfers have not been released yet, so these two deliveries prove that the
        // queue really ran on the fallback lane.
        ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 2; }, kWait));
      } else {
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(queuedLane->GetQueuedCount(), 2u) << "nothing moved";
      }
      if (row.threadOpt) {
        std::vector<std::string> expected = lanesBefore;
        // Under the optimised model a frozen high lane brings reserve into being; a frozen normal
        // lane leaves the set of lanes as it was.
        if (std::string(row.movedTo) == "reserve") expected = {"high", "normal", "reserve"};
        EXPECT_EQ(h.LaneNames(), expected);
      }

      auto later = make("later");
      ASSERT_EQ(h.runner->EmitAsyncHttpRequest(later.get(), 0), 1);
      // Reports add up over the row: 1 + 1 = 2 when the queue moved and the later request was
      // rerouted, 0 when neither happened.
      const size_t expectedReports = (*row.movedTo != '\0' ? 1u : 0u) + (row.newSwitchReported ? 1u : 0u);
      EXPECT_EQ(LaneSwitches().size(), expectedReports);
      if (row.newSwitchReported) {
        EXPECT_EQ(LaneSwitches().back().kind, wNet::wHttpRequestScheduler::kLaneSwitchRouted);
        EXPECT_EQ(LaneSwitches().back().to, row.newLane);
      }

      // Everything still queued behind a blocked transfer can run from here on, which the rows
      // without a move need in order to finish.
      for (auto& listener : listeners) listener->Release();
      // The blocked transfers, the two queued requests and the later one: 1 + 2 + 1 = 4 with one
      // lane frozen, 6 with three.
      const size_t total = held.size() + queued.size() + 1;
      ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == total; }, kWait));
      h.loop.RunOnce();
      EXPECT_EQ(h.sink.delivered.size(), total);
      for (const auto& r : queued) {
        const std::vector<std::string> expected =
            *row.movedTo != '\0' ? std::vector<std::string>{row.queuedAt, row.movedTo}
                                  : std::vector<std::string>{row.queuedAt};
        EXPECT_EQ(QueuedAt(r.get()), expected);
        EXPECT_EQ(r->GetHttpStatus(), 200);
      }
      EXPECT_EQ(QueuedAt(later.get()), std::vector<std::string>{row.newLane});
      for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(QueuedAt(held[i].get()), std::vector<std::string>{row.frozen[i]}) << "a running transfer stays";
        EXPECT_EQ(h.sink.CountOf(held[i].get()), 1u);
      }
      // With the optimised model no "low" ever exists, so no callback for it either.
      if (row.threadOpt) {
        EXPECT_EQ(h.hub().Scheduler().Threads().Find("low"), nullptr);
      }
    }
    // Put back after the inner scope, so the harness is torn down while the manual clock still
    // applies.
    Vek::clock::UseRealClock();
  }
}

// Posts a health event for each of the five lanes and removes the lanes before the loop has run.
// The loop is then turned with no lanes left, and the late tasks must neither fail nor report a
// switch.
TEST(LaneHealth, AHealthTaskPostedBeforeClearAllDoesNothingOnceItsLaneIsGone) {
  HubHarness h;
  for (const char* name : {"high", "low", "normal", "reserve", "w_xfer"}) {
    auto* lane = h.hub().Scheduler().Threads().Find(name);
    ASSERT_NE(lane, nullptr) << name;
    lane->GetHealthyChecker()->TriggerEvent();
  }
  h.hub().ClearAll();
  h.loop.RunOnce();
  h.loop.RunOnce();
  EXPECT_TRUE(LaneSwitches().empty());
}

// Drives the counters directly with unbalanced calls. A start from the delay queue with nothing
// recorded as delayed leaves delayed at 0 instead of -1, and a second leave for a single start
// keeps running at 0.
TEST(LaneHealth, StatisticsCountEachStartedRequestLeavingOnceAndNeverBelowZero) {
  wNet::wHttpThreadStat stat;
  stat.OnRequestStarted(true);
  EXPECT_EQ(stat.Get().delayed, 0);
  EXPECT_EQ(stat.Get().started_from_delay, 1);
  stat.OnRunningLeft();
  stat.OnRunningLeft();
  EXPECT_EQ(stat.Get().running, 0);
  // One request is delayed but two come due: 1, then 0, then still 0.
  stat.OnDelayed();
  stat.OnDelayDue();
  stat.OnDelayDue();
  EXPECT_EQ(stat.Get().delayed, 0);
  // A negative lifetime adds nothing to the total, so it cannot lower the sum.
  stat.OnFinished(-5);
  EXPECT_EQ(stat.Get().total_life_ms, 0);
  // The checker is given a pointer to the statistics and shows their frozen mark, so both later
  // changes made through stat are visible without telling the checker.
  wNet::wHealthyChecker checker(&stat);
  EXPECT_FALSE(checker.IsFrozen());
  stat.OnFrozen(Vek::Time::Now());
  EXPECT_TRUE(checker.IsFrozen());
  stat.ClearFrozen();
  EXPECT_FALSE(checker.IsFrozen());
}

// ---- Delivery -----------------------------------------------------------------------------------------

class NullLoader : public wXfer::URLLoaderClient {
 public:
  // The bodies do nothing because the delivery test needs just the presence of a loader client on
  // the request.
  void OnReceiveResponse(const wXfer::URLResponseHead& /*head*/) override {}
  std::shared_ptr<wXfer::DownloadStreamHandle> GetDownloadStreamHandle() override { return nullptr; }
  std::string GetIdentity() const override { return "loader"; }
  bool IsRangeRequest() const override { return false; }
};

// Attached next to the loader client, so that the test covers a request which carries both kinds
// of client.
class NullUploader : public wXfer::UploadRequestClient {
 public:
  void OnResponse(IHttpRequest* /*request*/, const std::shared_ptr<wXfer::UploadResponseEntity>& /*entity*/) override {}
  void Detach() override {}
  bool WantsResponseHeaders() override { return false; }
  bool IsPartRequest() override { return false; }
  size_t ReadBody(char* /*buffer*/, size_t /*length*/) override { return 0; }
  bool SeekBody(int64_t /*offset*/, int /*origin*/) override { return false; }
  int OnUploadProgress(int64_t /*sent*/, int64_t /*total*/) override { return 0; }
};

class CountingXferSink : public wXfer::IFileXferClientSink {
 public:
  bool IsUpload() const override { return false; }
  // Records the pointer without freeing it; the request still belongs to the test's unique_ptr.
  bool OnRequestCompleted(IHttpRequest* request) override {
    taken.push_back(request);
    return true;
  }
  std::vector<IHttpRequest*> taken;
};

TEST(RequestHub, AFinishedRequestWithALoaderClientGoesToTheDownloadFactory) {
  // Declared before the harness and so destroyed after it, because the hub is given its address.
  CountingXferSink downloads;
  HubHarness h;
  h.hub().SetDownloadSink(&downloads);
  auto plain = MakeRequest("http://127.0.0.1:9/plain", L"plain");
  auto loader = MakeRequest("http://127.0.0.1:9/loader", L"loader");
  loader->setURLLoaderClient(std::make_shared<NullLoader>());
  // With both clients set, the loader client must decide: the request is expected at the download
  // sink and not at the runner's.
  loader->setResUploaderClient(std::make_shared<NullUploader>());
  // Hands finished requests to the hub directly, so no lane or server takes part and the test
  // looks at the delivery choice alone.
  h.hub().OnRequestFinished(plain.get());
  h.hub().OnRequestFinished(loader.get());
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1 && downloads.taken.size() == 1; }, kWait));
  EXPECT_EQ(h.sink.CountOf(plain.get()), 1u);
  EXPECT_EQ(downloads.taken[0], loader.get());
  // Takes the pointer to the local sink out of the hub before the test ends.
  h.hub().SetDownloadSink(nullptr);
}

}  // namespace
}  // namespace wnet_runner_test
