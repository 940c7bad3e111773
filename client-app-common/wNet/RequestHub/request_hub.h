// The request hub as the request runner embeds it: `wHttpRequestHubSink` (the runner's face that
// receives what the hub delivers) and `wHttpRequestHub`, the front door of the hub's lanes.
//
// The hub marks urgent requests, runs the outgoing-request compliance check and hands each request
// to its scheduler (lanes "high", "low", "reserve", "normal", "w_xfer"). Lanes give finished
// requests back through OnRequestFinished into a locked response queue; the hub's wake-up handle
// (a loop of kind 4: "main.thread.runner") and the runner's heartbeat drain it, each request once,
// to the download factory's sink, the upload factory's sink or the runner.
//
// Threads: OnRequestFinished from any thread; HeartBeat, HasResponses and DrainResponses from the
// owner's thread or the runner's heartbeat thread; everything else on the owner's thread
// ("main.thread.runner"). A request handed to AddRequest that the hub took (answer 1) comes back
// at most once through the sink, and exactly once while the hub lives and is drained; the hub never
// deletes a request (one still undelivered when the hub is destroyed stays its owner's).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/safty_deque.h"
#include "wNet/RequestHub/http_thread_stat.h"
#include "wNet/RequestHub/request_scheduler.h"
#include "wNet/client/regulatory_checker.h"
#include "wNet/request/request_types.h"

struct ml_loop_s;
struct ml_async_s;

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {
class IFileXferClientSink;
}

namespace wNet {

class wHttpRequestHubSink {
 public:
  virtual ~wHttpRequestHubSink() = default;
  // A finished request the hub delivers; answers 1.
  virtual int NotifyRequestHandled(QV_webservice::httprequest::IHttpRequest* request) = 0;
  virtual void ReviseHTTPProtocolVersionIfNecessary(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

// An empty placeholder the hub carries.
class wExternalStatusCollector {
 public:
  virtual ~wExternalStatusCollector() = default;
};

class wHttpRequestHub : public wHttpThreadDelegate {
 public:
  // A drain pass yields (re-posts its wake-up) after this long.
  static constexpr int64_t kDrainSliceNs = 1'001'000'000;
  // The loop kind the hub's wake-up handle runs on ("main.thread.runner").
  static constexpr int kLoopKind = 4;

  wHttpRequestHub();
  ~wHttpRequestHub() override;
  wHttpRequestHub(const wHttpRequestHub&) = delete;
  wHttpRequestHub& operator=(const wHttpRequestHub&) = delete;

  // Queues a finished request and wakes the hub's loop. Any thread.
  virtual void OnRequestFinished(QV_webservice::httprequest::IHttpRequest* request);
  void OnHttpRequestFinished(QV_webservice::httprequest::IHttpRequest* request) override { OnRequestFinished(request); }
  // Remembers the sink and starts the lanes once; nothing while initialised. Answers 1.
  virtual int Init(wHttpRequestHubSink* sink);
  // 1 when the request may go: exempt, transfer and WebSocket requests always; others as the hub
  // limiter would answer now (nothing is held).
  virtual int CheckRequest(QV_webservice::httprequest::IHttpRequest* request);
  // 1 when the hub took the request (placed on a lane, held in the delay queue, or completed at
  // once by server limiting): it comes back through the sink. 0 when not taken: the caller keeps it.
  [[nodiscard]] virtual int AddRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Moves the lanes' due delayed requests, then delivers finished requests.
  virtual void HeartBeat();
  virtual void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason);
  virtual void OnNetworkStateChanged();
  virtual void NotifyProxyAuthInfoUpdated(int cancelled);
  virtual void PauseAdvancedDownloading();
  virtual void ResumeAdvancedDownloading();
  virtual void SetNetSpeedLimit(int on);
  virtual void SetAdvDownloadSpeedLimit(int value);
  virtual void SetLimited(int limited);
  virtual void MarkAsNoDirectConnection();
  virtual void DisableWorkerThreadPollDelay(int disable);
  // Stops, joins and deletes the lanes; held and handed-back requests complete as cancelled and are
  // delivered; uninitialised afterwards (Init starts again).
  virtual void ClearAll();
  // Lanes are asked to stop; from now on no request is taken.
  virtual void NotifyStopThread();
  // Finished requests waiting for delivery.
  virtual size_t HasResponses();

  // Delivers queued finished requests, yielding after kDrainSliceNs.
  void DrainResponses();
  void AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies);
  void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name);

  // The transfer factories' sinks (set by the runner's registration; null clears).
  void SetDownloadSink(wXfer::IFileXferClientSink* sink) { download_sink_.store(sink); }
  void SetUploadSink(wXfer::IFileXferClientSink* sink) { upload_sink_.store(sink); }

  bool IsInitialised() const { return initialised_.load() != 0; }
  wHttpRequestScheduler& Scheduler() { return scheduler_; }

 private:
  static void OnAsync(ml_async_s* handle);

  wHttpRequestScheduler scheduler_;
  wExternalStatusCollector collector_;
  wRegulatoryChecker checker_;
  Vek::CVekSaftyDeque<QV_webservice::httprequest::IHttpRequest*> responses_;
  std::atomic<wHttpRequestHubSink*> sink_{nullptr};
  ml_loop_s* loop_ = nullptr;
  ml_async_s* async_ = nullptr;
  std::atomic<int> initialised_{0};
  std::atomic<wXfer::IFileXferClientSink*> download_sink_{nullptr};
  std::atomic<wXfer::IFileXferClientSink*> upload_sink_{nullptr};
};

}  // namespace wNet
