// Shared pieces of the runner tests: a sink that records deliveries on the main-loop thread, and
// request makers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "settings/settings.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_listeners.h"
#include "wNet/request/request_runner.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {

using ::SSLVerifyInfo_s;
using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using QV_webservice::httprequest::IQVHttpRequestRunnerSink;

class RecordingSink : public IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override {
    if (std::this_thread::get_id() != main_thread_) off_main_thread_ = true;
    delivered.push_back(request);
  }
  // Fills nothing (the request keeps its own TLS defaults) unless fill_tls is set; then gives
  // tls_fill.
  int FillSSLVerifyInfo(SSLVerifyInfo_s& info) override {
    if (!fill_tls) return 0;
    info = tls_fill;
    return 1;
  }
  bool fill_tls = false;
  SSLVerifyInfo_s tls_fill;

  bool AllOnMainThread() const { return !off_main_thread_; }
  size_t CountOf(IHttpRequest* request) const {
    return static_cast<size_t>(std::count(delivered.begin(), delivered.end(), request));
  }

  std::vector<IHttpRequest*> delivered;

 private:
  std::thread::id main_thread_ = std::this_thread::get_id();
  bool off_main_thread_ = false;
};

inline std::unique_ptr<CHttpRequest> MakeRequest(const std::string& url, const std::wstring& id, int method = 0) {
  HttpRequestCreateParam_s param(0, Vek::CStringT<char>(url));
  param.method = method;
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  return request;
}

inline int Lifecycle(IHttpRequest* request) {
  return request->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceLifecycleState);
}

// A progress listener that holds the worker inside libcurl (inside curl_multi_perform) once armed,
// until released or for at most 30 s.
class HoldingListener : public QV_webservice::IWPAdvDownloadingProgress {
 public:
  explicit HoldingListener(bool armed = true) : armed_(armed) {}
  void OnDownloadingProgress(const Vek::CStringT<wchar_t>& /*id*/, double /*total*/, double /*now*/) override {
    std::unique_lock lock(mu_);
    if (!armed_ || released_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kHoldAtMost, [&] { return released_; });
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHoldAtMost, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kHoldAtMost{30};
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_;
  bool entered_ = false;
  bool released_ = false;
};

// A request a runner worker finished: routed created, queued at `worker`, finished by it, in time
// order; queued before it joined the transfer; its send time and final lifecycle recorded.
inline void ExpectRunnerRoute(IHttpRequest* r, const char* worker) {
  std::vector<int> kinds;
  Vek::Time last;
  for (const auto& record : r->GetRouteRecords()) {
    kinds.push_back(record.kind);
    EXPECT_LE(last, record.time);
    last = record.time;
    if (record.kind != 0) {
      EXPECT_EQ(record.worker, worker);
    }
  }
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2}));
  const wNet::RequestDiagnosticInfo& d = r->GetDiagnosticRecord();
  EXPECT_EQ(d.GetTraceNumber(wNet::kTraceLifecycleState), RequestLifecycle_PushedToResponseQueue);
  EXPECT_LE(d.GetTraceTime(wNet::kTraceQueuedTime), d.GetTraceTime(wNet::kTraceAddedToMultiTime));
  EXPECT_TRUE(d.HasTracePoint(wNet::kTraceSendTime));
}

// The runner on its own workers (the hub experiment off), owned by the test's main loop.
struct RunnerHarness {
  explicit RunnerHarness(int wakeupUse = 1, bool heartbeatOnIdle = true) {
    platform::settings::Set("experiment.RequestHub", false);
    runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
    runner->SetWorkerWakeupUse(wakeupUse);
    if (heartbeatOnIdle) loop.SetIdleCallback([this]() { runner->HeartBeat(); });
  }
  ~RunnerHarness() {
    runner.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }

  host::MainLoop loop;
  RecordingSink sink;
  std::unique_ptr<CQVHttpRequestRunner> runner;
};

}  // namespace wnet_runner_test
