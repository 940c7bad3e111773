// The workers' own paths, through the runner and alone: lane workers delivering to their delegate,
// workers that could not start or stopped being replaced, speed limits, the pausable advanced
// download; and what the runner hands on: the TLS settings of the sink, the heartbeat's telemetry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "raw_socket_peer.h"
#include "runner_test_util.h"
#include "test_folder.h"
#include "veklib/perf_event.h"
#include "veklib/thread.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/request/trace_points.h"

namespace QV_webservice::httprequest {
// The runner's worker choice, asked directly (the emit path asks the same functions).
class RunnerTestPeer {
 public:
  static IQVHttpRequestThread* PickupWorker(CQVHttpRequestRunner& runner) { return runner.PickupWorker(); }
  static IQVHttpRequestThread* PickupWorkerForWebSocket(CQVHttpRequestRunner& runner) {
    return runner.PickupWorkerForWebSocket();
  }
};
}  // namespace QV_webservice::httprequest

namespace wnet_runner_test {
namespace {

using QV_webservice::httprequest::RunnerTestPeer;

using QV_webservice::httprequest::CQVHttpRequestThread;
using QV_webservice::httprequest::IQVHttpRequestThread;
using wnet_test::LoopbackHttpServer;
using wnet_test::RawReply;
using wnet_test::RawSocketPeer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(30);

// What a worker asked of a request's transfer, waited for from the test thread.
class SpyRequest : public CHttpRequest {
 public:
  explicit SpyRequest(const HttpRequestCreateParam_s& param) : CHttpRequest(param) {}

  void SetTransferSpeed(int bytesPerSecond) override {
    Note([&] { speeds_.push_back(bytesPerSecond); });
    CHttpRequest::SetTransferSpeed(bytesPerSecond);
  }
  void SetLimited(int limited) override {
    Note([&] { limited_.push_back(limited); });
    CHttpRequest::SetLimited(limited);
  }
  void ResetLocalFile() override {
    Note([&] { ++resets_; });
    CHttpRequest::ResetLocalFile();
  }
  // The completion code the worker reads, in place of libcurl's (0: libcurl's own).
  void ForceCurlErrorCode(int code) { forced_code_ = code; }
  int GetCurlErrorCode() override {
    const int forced = forced_code_.load();
    return forced != 0 ? forced : CHttpRequest::GetCurlErrorCode();
  }

  std::vector<int> Speeds() {
    std::lock_guard lock(mu_);
    return speeds_;
  }
  bool WaitSpeeds(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return speeds_.size() >= count; });
  }
  bool WaitLimited(int value) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(limited_.begin(), limited_.end(), value) != limited_.end(); });
  }
  bool WaitReset() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return resets_ > 0; });
  }
  int Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  template <typename F>
  void Note(F&& change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> speeds_;
  std::vector<int> limited_;
  int resets_ = 0;
  std::atomic<int> forced_code_{0};
};

std::unique_ptr<SpyRequest> MakeSpy(const std::string& url, const std::wstring& id, int type = 0,
                                    const std::string& downloadTo = std::string()) {
  HttpRequestCreateParam_s param(type, Vek::CStringT<char>(url));
  if (!downloadTo.empty()) {
    param.downloading = 1;
    param.second_text = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(downloadTo));
  }
  auto request = std::make_unique<SpyRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  return request;
}

// ---- Lane workers -------------------------------------------------------------------------------

// The hub's side of a lane worker: records finished requests on the worker's thread.
class RecordingDelegate : public wNet::wHttpThreadDelegate {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    std::lock_guard lock(mu_);
    finished_.push_back(request);
    if (std::this_thread::get_id() == test_thread_) on_test_thread_ = true;
    cv_.notify_all();
  }
  bool WaitFinished(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return finished_.size() >= count; });
  }
  std::vector<IHttpRequest*> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  bool OnTestThread() {
    std::lock_guard lock(mu_);
    return on_test_thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IHttpRequest*> finished_;
  std::thread::id test_thread_ = std::this_thread::get_id();
  bool on_test_thread_ = false;
};

class LaneWorker : public testing::TestWithParam<int> {};

TEST_P(LaneWorker, DeliversToItsDelegateUnderItsNameWithoutAResponseQueue) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/lane", ScriptedResponse::Text(200, "lane"));
  constexpr int kLaneType = 1;
  constexpr int kCount = 20;
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  for (int i = 0; i < kCount; ++i) requests.push_back(MakeRequest(server.Url("/lane"), L"lane-" + std::to_wstring(i)));
  RecordingDelegate delegate;
  {
    CQVHttpRequestThread worker(Vek::CStringT<char>("high"), &delegate, kLaneType);
    worker.SetWakeupUse(GetParam());
    EXPECT_EQ(worker.GetLaneType(), kLaneType);
    EXPECT_EQ(worker.GetThreadPriority(), Vek::VekThread_Priority_High);
    ASSERT_EQ(worker.Start(), 1);
    EXPECT_EQ(worker.IsWakeupAvailable(), GetParam() == 1);
    for (auto& r : requests) worker.AddRequest(r.get());
    ASSERT_TRUE(delegate.WaitFinished(kCount)) << delegate.Finished().size();
    worker.Stop();
    worker.WaitForStop();
    EXPECT_EQ(worker.GetThreadStat().Get().finished, kCount);
  }
  EXPECT_FALSE(delegate.OnTestThread());
  const auto finished = delegate.Finished();
  ASSERT_EQ(finished.size(), static_cast<size_t>(kCount));
  for (auto& r : requests) {
    EXPECT_EQ(std::count(finished.begin(), finished.end(), r.get()), 1);
    EXPECT_EQ(r->GetHttpStatus(), 200);
    std::vector<std::string> route;
    for (const auto& record : r->GetRouteRecords()) route.push_back(std::to_string(record.kind) + record.worker.str());
    EXPECT_EQ(route, (std::vector<std::string>{"0", "1high", "2high"}));
  }
}

TEST(LaneWorkers, ATransferLaneFreesThePooledTransferBuffersWhenItEnds) {
  wXfer::XferBufferPool& pool = wXfer::XferBufferPool::Instance();
  RecordingDelegate delegate;
  for (bool transferLane : {false, true}) {
    SCOPED_TRACE(transferLane ? "transfer lane" : "other lane");
    pool.Release(pool.Acquire());
    ASSERT_GE(pool.free_count(), 1u);
    CQVHttpRequestThread worker(Vek::CStringT<char>(transferLane ? "transfer" : "low"), &delegate, 3);
    if (transferLane) worker.SetAsTransferLane();
    ASSERT_EQ(worker.Start(), 1);
    worker.Stop();
    worker.WaitForStop();
    EXPECT_EQ(pool.free_count() == 0, transferLane);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LaneWorker, testing::Values(1, 0), [](const testing::TestParamInfo<int>& info) {
  return info.param == 1 ? std::string("EventDriven") : std::string("Polling");
});

// ---- Dead workers -------------------------------------------------------------------------------

TEST(RunnerWorkers, AWorkerThatCouldNotStartOrHasStoppedIsNeverGivenARequest) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/w", ScriptedResponse::Text(200, "w"));
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  auto next = [&](const std::wstring& id) {
    requests.push_back(MakeRequest(server.Url("/w"), id));
    return requests.back().get();
  };
  RunnerHarness h;
  auto finishedBy = [&](size_t index) {
    return dynamic_cast<CQVHttpRequestThread*>(h.runner->WorkerAt(index))->GetThreadStat().Get().finished;
  };

  // No thread for the first worker: the emit answers 0 and the caller keeps its request.
  Vek::FailThreadStartsForTesting(1);
  IHttpRequest* refused = next(L"no-thread");
  EXPECT_EQ(h.runner->EmitAsyncHttpRequest(refused, 0), 0);
  EXPECT_EQ(Lifecycle(refused), CQVHttpRequestRunner::kLifecycleNoWorker);
  EXPECT_EQ(h.runner->WorkerCount(), 0u);

  // The next emit makes a worker.
  IHttpRequest* first = next(L"first");
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(first, 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(first) == 1; }, kWait));
  ASSERT_EQ(h.runner->WorkerCount(), 1u);
  EXPECT_EQ(finishedBy(0), 1);

  // A worker whose thread was stopped behind the runner's back is replaced, not given the request.
  h.runner->WorkerAt(0)->Stop();
  IHttpRequest* second = next(L"second");
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(second, 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(second) == 1; }, kWait));
  ASSERT_EQ(h.runner->WorkerCount(), 1u);
  EXPECT_EQ(finishedBy(0), 1);  // a new worker ran it
  EXPECT_EQ(second->GetHttpStatus(), 200);

  // Stopped, and no thread for its replacement: the emit answers 0. (A stopped worker that still
  // holds requests asks for a successor first; this one holds none.)
  h.runner->WorkerAt(0)->Stop();
  Vek::FailThreadStartsForTesting(1);
  IHttpRequest* orphan = next(L"orphan");
  EXPECT_EQ(h.runner->EmitAsyncHttpRequest(orphan, 0), 0);
  EXPECT_EQ(Lifecycle(orphan), CQVHttpRequestRunner::kLifecycleNoWorker);
  EXPECT_EQ(h.runner->WorkerCount(), 0u);
  Vek::FailThreadStartsForTesting(0);

  h.loop.RunOnce();
  EXPECT_EQ(h.sink.CountOf(refused), 0u);
  EXPECT_EQ(h.sink.CountOf(orphan), 0u);
  EXPECT_EQ(server.RequestCount(), 2u);
}

// Which worker a request is given, by the runner's maximum and the order workers were made in. The
// maximum bounds the ordinary workers only (the WebSocket worker is made outside it): with a
// maximum of 1 and a WebSocket request first, the first ordinary request still gets an ordinary
// worker of its own; once the maximum is reached and no ordinary worker is idle, the first worker
// of the list takes it, whatever its name.
TEST(RunnerWorkers, TheMaximumCountsOrdinaryWorkersAndABusyListFallsBackToItsFirstWorker) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/hold", ScriptedResponse::Silence());
  // 'w' asks for the WebSocket worker, 'o' for an ordinary one; 'b' keeps the worker the last 'o'
  // answered busy (a request the server never answers). Each pick names the list index it must
  // answer and the list size after it.
  struct Pick {
    char what;
    size_t index;
    size_t workers;
  };
  struct Row {
    const char* name;
    unsigned maximum;
    std::vector<Pick> picks;
    std::vector<std::string> names;  // the workers at the end, in list order
  };
  const std::string ws = QV_webservice::httprequest::kWebSocketWorkerName;
  const std::string ord = QV_webservice::httprequest::kOrdinaryWorkerName;
  const std::vector<Row> rows = {
      {"max 1, WebSocket first", 1, {{'w', 0, 1}, {'o', 1, 2}, {'b', 1, 2}, {'o', 0, 2}, {'w', 0, 2}}, {ws, ord}},
      {"max 1, ordinary first", 1, {{'o', 0, 1}, {'w', 1, 2}, {'b', 0, 2}, {'o', 0, 2}}, {ord, ws}},
      {"max 1, idle ordinary reused", 1, {{'o', 0, 1}, {'o', 0, 1}, {'b', 0, 1}, {'o', 0, 1}}, {ord}},
      {"max 2, WebSocket first", 2,
       {{'w', 0, 1}, {'o', 1, 2}, {'b', 1, 2}, {'o', 2, 3}, {'b', 2, 3}, {'o', 0, 3}}, {ws, ord, ord}},
      {"max 2, idle one of two", 2, {{'o', 0, 1}, {'b', 0, 1}, {'o', 1, 2}, {'o', 1, 2}}, {ord, ord}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<CHttpRequest>> holds;  // outlive the runner's workers
    platform::settings::Set("experiment.RequestHub", false);
    host::MainLoop loop;
    RecordingSink sink;
    CQVHttpRequestRunner runner(&sink, row.maximum);
    IQVHttpRequestThread* last = nullptr;
    size_t reached = server.RequestCount();
    for (const Pick& pick : row.picks) {
      if (pick.what == 'b') {
        ASSERT_NE(last, nullptr);
        holds.push_back(MakeRequest(server.Url("/hold"), L"hold-" + std::to_wstring(holds.size())));
        last->AddRequest(holds.back().get());
        // Running at the silent server: the worker reports work until the end of the row.
        ASSERT_TRUE(server.WaitForRequests(++reached, kWait));
      } else {
        IQVHttpRequestThread* picked = pick.what == 'w' ? RunnerTestPeer::PickupWorkerForWebSocket(runner)
                                                        : RunnerTestPeer::PickupWorker(runner);
        ASSERT_NE(picked, nullptr);
        EXPECT_EQ(runner.WorkerCount(), pick.workers);
        EXPECT_EQ(picked, runner.WorkerAt(pick.index));
        if (pick.what == 'o') last = picked;
      }
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < runner.WorkerCount(); ++i) names.emplace_back(runner.WorkerAt(i)->GetName().view());
    EXPECT_EQ(names, row.names);
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }
  server.Stop();
}

// Code 998 (an aborted transfer in the build used with the system; stock libcurl has no such code)
// is final: the request is finished and delivered, not left listed outside the multi handle.
TEST(RunnerWorkers, ARequestEndingWithCode998IsFinishedLikeAnyFailure) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/998", ScriptedResponse::Text(200, "ignored"));
  auto request = MakeSpy(server.Url("/998"), L"aborted");
  request->ForceCurlErrorCode(CQVHttpRequestThread::kCurlStrandedCode);
  RunnerHarness h;
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(request.get()) == 1; }, kWait));
  EXPECT_EQ(Lifecycle(request.get()), RequestLifecycle_PushedToResponseQueue);
  const auto stats = dynamic_cast<CQVHttpRequestThread*>(h.runner->WorkerAt(0))->GetThreadStat().Get();
  EXPECT_EQ(stats.running, 0);
  EXPECT_EQ(stats.finished, 1);
}

// ---- Speed limits and the advanced download -------------------------------------------------------

TEST(RunnerWorkers, SpeedLimitsReachTheDownloadsThatHaveASpeedOfTheirOwn) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/slow", ScriptedResponse::Silence());
  struct Row {
    const char* name;
    bool download;
    int max_speed;
    std::vector<int> on_off;  // speeds given when a limit goes on, then off
  };
  // Rows that get nothing come first, so they are walked before the ones waited for.
  const std::vector<Row> rows = {
      {"download without a speed", true, 0, {}},
      {"not a download", false, 5000, {}},
      {"download with a speed", true, 5000, {5000, 0}},
      {"download with a negative speed", true, -1, {65536, 0}},
  };
  std::vector<std::unique_ptr<SpyRequest>> requests;
  for (size_t i = 0; i < rows.size(); ++i) {
    requests.push_back(MakeSpy(server.Url("/slow"), L"speed-" + std::to_wstring(i), 0,
                               rows[i].download ? folder.File(std::string("f").append(std::to_string(i))) : std::string()));
    requests.back()->SetMaxSpeed(rows[i].max_speed);
  }
  auto joining = MakeSpy(server.Url("/slow"), L"joins-limited", 0, folder.File("joining"));
  joining->SetMaxSpeed(5000);
  RunnerHarness h;
  for (auto& r : requests) ASSERT_EQ(h.runner->EmitAsyncHttpRequest(r.get(), 0), 1);
  ASSERT_TRUE(server.WaitForRequests(rows.size(), kWait));

  for (auto limitOn : {+[](CQVHttpRequestRunner& r, int on) { r.SetNetSpeedLimit(on); },
                       +[](CQVHttpRequestRunner& r, int on) { r.SetAdvDownloadSpeedLimit(on); }}) {
    const size_t before = requests[2]->Speeds().size();
    limitOn(*h.runner, 1);
    ASSERT_TRUE(requests[2]->WaitSpeeds(before + 1));
    ASSERT_TRUE(requests[3]->WaitSpeeds(before + 1));
    limitOn(*h.runner, 0);
    ASSERT_TRUE(requests[2]->WaitSpeeds(before + 2));
    ASSERT_TRUE(requests[3]->WaitSpeeds(before + 2));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<int> expected;
    for (int round = 0; round < 2; ++round) expected.insert(expected.end(), rows[i].on_off.begin(), rows[i].on_off.end());
    EXPECT_EQ(requests[i]->Speeds(), expected) << rows[i].name;
  }
  // With the advanced-download limit on, a download that joins gets the default limit at once.
  h.runner->SetAdvDownloadSpeedLimit(1);
  ASSERT_TRUE(requests[2]->WaitSpeeds(5));
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(joining.get(), 0), 1);
  ASSERT_TRUE(joining->WaitSpeeds(1));
  EXPECT_EQ(joining->Speeds(), (std::vector<int>{CQVHttpRequestThread::kDefaultLimitedSpeed}));
  for (auto& r : requests) h.runner->CancelRequest(r->GetRequestID(), FS_CancelReason_Default);
  h.runner->CancelRequest(joining->GetRequestID(), FS_CancelReason_Default);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == rows.size() + 1; }, kWait));
  server.Stop();
}

class AdvancedDownload : public testing::TestWithParam<bool> {};

// Pausing takes the advanced download out of its transfer and its file starts over; resuming
// runs it again from the start, and the file holds the body once. Its limit follows the worker's.
TEST_P(AdvancedDownload, APausedDownloadStartsOverWhenResumedAndFollowsItsLimit) {
  const bool byKind = GetParam();
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string body = "0123456789abcdefghij";
  peer.SetReplies({RawReply::Hold("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nfirst-"),
                   RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + body)});
  const std::string target = folder.File("advanced.bin");
  auto request = MakeSpy(peer.BaseUrl() + "/advanced", L"advanced",
                         byKind ? QV_webservice::httprequest::kRequestTypePersistentTransfer : 0, target);
  if (!byKind) request->SetPersistentTransfer(1);
  RunnerHarness h;
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(peer.WaitForRequests(1, kWait));
  IQVHttpRequestThread* worker = h.runner->WorkerAt(0);
  ASSERT_NE(worker, nullptr);

  worker->SetAdvDownloadLimit(7);
  ASSERT_TRUE(request->WaitLimited(1));
  worker->SetAdvDownloadLimit(0);
  ASSERT_TRUE(request->WaitLimited(0));

  worker->PauseAdvancedDownload();
  ASSERT_TRUE(request->WaitReset());
  worker->ResumeAdvancedDownload();
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(request.get()) == 1; }, kWait));
  EXPECT_EQ(request->GetHttpStatus(), 200);
  EXPECT_EQ(request->Resets(), 1);
  EXPECT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(wnet_test::ReadWholeFile(target), body);
}

INSTANTIATE_TEST_SUITE_P(Marks, AdvancedDownload, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Kind24") : std::string("PersistentFlag");
                         });

// ---- What the runner hands on ---------------------------------------------------------------------

TEST(RunnerTls, OutsideServersKeepTheTls12MinimumWithoutOcspOrOwnStoreAndFipsIsPassedOn) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/tls", ScriptedResponse::Text(200, "tls"));
  struct Row {
    const char* name;
    bool fill;
    int fips;
    bool sync;
    wbtls::VerificationMode mode;
    wbtls::OCSPMode ocsp;
    bool fips_on;
  };
  const Row rows[] = {
      {"sink fills nothing", false, 1, false, wbtls::VerificationMode::System, wbtls::OCSPMode::AllAvailable, false},
      {"filled", true, 0, false, wbtls::VerificationMode::System, wbtls::OCSPMode::Disabled, false},
      {"filled, FIPS", true, 1, false, wbtls::VerificationMode::System, wbtls::OCSPMode::Disabled, true},
      // The caller's-thread path makes no maker-service distinction: the sink's settings stand.
      {"filled, FIPS, run on the caller's thread", true, 1, true, wbtls::VerificationMode::Bundled,
       wbtls::OCSPMode::AllAvailable, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = MakeRequest(server.Url("/tls"), L"tls");
    request->SetFIPSRequired(static_cast<uint8_t>(row.fips));
    RunnerHarness h;
    h.sink.fill_tls = row.fill;
    h.sink.tls_fill.own_trust_store = 1;
    h.sink.tls_fill.ocsp = 1;
    if (row.sync) {
      ASSERT_EQ(h.runner->EmitSyncHttpRequest(request.get()), 1);
    } else {
      ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
      ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(request.get()) == 1; }, kWait));
    }
    EXPECT_EQ(request->GetHttpStatus(), 200);
    const wbtls::TLSConfig& tls = request->CurlRequest().GetTLSSettings();
    EXPECT_EQ(tls.MinTLSVersion(), 0x0303);
    EXPECT_EQ(tls.IsFIPS(), row.fips_on);
    EXPECT_EQ(tls.OCSPMode(), row.ocsp);
    EXPECT_EQ(tls.VerificationMode(), row.mode);
  }
}

TEST(RunnerHeartBeat, EachHeartBeatWithASinkReportsHowManyFinishedRequestsWait) {
  Vek::CVekPerfTelemetryEventWStack::ResetTotals();
  RunnerHarness h(1, /*heartbeatOnIdle=*/false);
  h.runner->HeartBeat();
  auto total = Vek::CVekPerfTelemetryEventWStack::TotalOf(CQVHttpRequestRunner::kHeartBeatPerfEvent);
  EXPECT_EQ(total.count, 1u);
  EXPECT_EQ(total.last_int_params, (std::map<int, int64_t>{{CQVHttpRequestRunner::kHeartBeatPerfKeyWaiting, 0}}));
  EXPECT_TRUE(total.last_text_params.empty());
  EXPECT_TRUE(total.last_text.empty());

  std::vector<std::unique_ptr<CHttpRequest>> finished;
  for (int i = 0; i < 3; ++i) {
    finished.push_back(MakeRequest("http://127.0.0.1:9/", L"finished-" + std::to_wstring(i)));
    h.runner->sink_commuter_session_did_completed(nullptr, 0, finished.back().get());
  }
  h.runner->HeartBeat();
  total = Vek::CVekPerfTelemetryEventWStack::TotalOf(CQVHttpRequestRunner::kHeartBeatPerfEvent);
  EXPECT_EQ(total.count, 2u);
  EXPECT_EQ(total.last_int_params.at(CQVHttpRequestRunner::kHeartBeatPerfKeyWaiting), 3);
  EXPECT_EQ(h.sink.delivered.size(), 3u);

  // Without a sink nothing is delivered and no event is opened.
  h.runner->SetSink(nullptr);
  h.runner->HeartBeat();
  EXPECT_EQ(Vek::CVekPerfTelemetryEventWStack::TotalOf(CQVHttpRequestRunner::kHeartBeatPerfEvent).count, 2u);
}

}  // namespace
}  // namespace wnet_runner_test
