// Request workers: `IQVHttpRequestThread` (the face the runner and the hub use, in slot order),
// `BaseQVHttpRequestThread` and `CQVHttpRequestThread`, one OS thread that drives many requests at
// once on one libcurl multi handle.
//
// A worker takes requests from any thread, prepares them on its own thread (proxy, TLS, options),
// runs them, decides on completion whether a request is retried (IPv4 after a TLS connect failure,
// the plain retry of error 35, the next proxy, proxy credentials) or finished, and hands finished
// requests back: runner workers push them on the runner's response queue, lane workers give them
// to their thread delegate. It also serves WebSocket sockets, delayed requests, cancels, speed
// limits and a pausable advanced download, and reports itself when libcurl hangs.
//
// Two modes: event-driven (the worker blocks in curl_multi_poll and is woken with
// curl_multi_wakeup; delayed requests are moved by the owner's heartbeat) when the multi handle
// can be woken and wake-up use is on; polling otherwise (short bounded waits, the worker moves its
// own delayed requests).
//
// Threads: AddRequest, the setters, CancelRequest, Stop, MoveQueuedRequestsTo, HasJob and the
// readers may be called from any thread; HeartBeat_ProcessDelayRequests on the owner's thread;
// Start, WaitForStop and destruction on the owner's thread. Everything else runs on the worker's
// own thread, which alone touches the running, parked and proxy-auth lists and the multi handle.
// Requests are never deleted by a worker: queued, delayed, parked or running ones at Stop stay the
// owner's.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "veklib/safty_deque.h"
#include "veklib/thread.h"
#include "wNet/RequestHub/http_thread_stat.h"
#include "wNet/request/curl_multi_obj.h"
#include "wNet/request/curl_request_driver.h"
#include "wNet/request/request_types.h"

namespace QV_webservice::httprequest {

class IHttpRequest;

// Tells the proxy provider that the request's proxy rejected its credentials; answers the
// provider's result (ProxyResult_Listed: stored credentials remain to retry with).
int ReportProxyAuthFailure(IHttpRequest* request);

// The names of the runner's two kinds of worker.
inline constexpr const char* kOrdinaryWorkerName = "Http-Request Worker";
inline constexpr const char* kWebSocketWorkerName = "WebSocket-Http-Request Worker";

class IQVHttpRequestThread {
 public:
  virtual ~IQVHttpRequestThread() = default;
  // 1 when the thread runs; 0 when none could be made (the worker then takes no requests).
  [[nodiscard]] virtual int Start() = 0;
  // Returns once the thread has ended.
  virtual void WaitForStop() = 0;
  virtual void SetLaneValue(int value) = 0;
  virtual void Stop() = 0;
  virtual void SetNetSpeedLimit(int on) = 0;
  virtual void SetSpeedLimitMode(int mode) = 0;
  virtual void SetAdvDownloadLimit(int limit) = 0;
  virtual int IsWakeupUsed() = 0;
  virtual void HeartBeat_ProcessDelayRequests() = 0;
  virtual void PauseAdvancedDownload() = 0;
  virtual void MarkAsNoDirectConnection() = 0;
  virtual void ResumeAdvancedDownload() = 0;
  virtual void NotifyProxyAuthInfoUpdated(int cancelled) = 0;
  virtual int HasJob() = 0;
  virtual void AddRequest(IHttpRequest* request) = 0;
  virtual void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) = 0;
  virtual void DisableWorkerThreadPollDelay(int disable) = 0;
  virtual void OnNetworkStateChanged() = 0;
  virtual const Vek::CStringT<char>& GetName() = 0;
  virtual int GetLaneType() = 0;
  virtual wNet::wHealthyChecker* GetHealthyChecker() = 0;
  virtual bool MoveQueuedRequestsTo(IQVHttpRequestThread* other) = 0;
  virtual size_t GetQueuedCount() = 0;
  virtual void SetAsTransferLane() = 0;
  // 1 while the thread runs and no stop was asked for: only such a worker may be given requests.
  virtual int IsRunning() = 0;
};

class BaseQVHttpRequestThread : public IQVHttpRequestThread, public Vek::IThread {};

class CQVHttpRequestThread : public BaseQVHttpRequestThread, public QVCUrlRequestDriver {
 public:
  // Lane type of runner workers.
  static constexpr int kRunnerLaneType = 2;
  // Longest block in curl_multi_poll (ms).
  static constexpr int kPollTimeoutMs = 1000;
  // Polling mode: longest wait with and without transfers (ms).
  static constexpr int kBusyWaitMs = 10;
  static constexpr int kIdleWaitMs = 100;
  // Wait while a request waits for the proxy configuration, and while direct connections are
  // forbidden before detection completes (ms).
  static constexpr int kProxyConfigWaitMs = 30;
  static constexpr int kNoDirectWaitMs = 50;
  // WebSocket sockets polled per pass.
  static constexpr int kMaxPolledSockets = 32;
  // Speed of a limited transfer without a speed of its own (bytes per second).
  static constexpr int kDefaultLimitedSpeed = 65536;
  // HTTP status given to a request whose preparation failed.
  static constexpr int kPrepareFailedStatus = 5008;
  // Speed-limit modes.
  static constexpr int kSpeedLimitNet = -1;
  static constexpr int kSpeedLimitAdvDownload = -2;
  // Proxy-auth states.
  static constexpr int kProxyAuthNothing = 0;
  static constexpr int kProxyAuthInputCancelled = 1;
  static constexpr int kProxyAuthUpdated = 2;
  // Route-record kinds.
  static constexpr int kRouteQueued = 1;
  static constexpr int kRouteFinished = 2;
  // Kinds of request attached to the driver face besides WebSocket requests, and the kind that runs
  // as the advanced download.
  static constexpr int kKindDriverAttached = 253;
  static constexpr int kKindPersistentTransfer = 24;
  // libcurl's completion codes the worker decides on.
  static constexpr int kCurlSslConnectError = 35;
  static constexpr int kCurlStrandedCode = 998;
  // The event-log entry of a request that starts its transfer, and its sub-source.
  static constexpr int kEventTransferStarted = 76;
  static constexpr int kEventSubSourceCompletion = 16;

  // A runner worker: finished requests go to `responseQueue`.
  CQVHttpRequestThread(const Vek::CStringT<char>& name, Vek::CVekSaftyDeque<IHttpRequest*>* responseQueue);
  // A lane worker of the hub: finished requests go to `delegate`.
  CQVHttpRequestThread(const Vek::CStringT<char>& name, wNet::wHttpThreadDelegate* delegate, int laneType);
  ~CQVHttpRequestThread() override;
  CQVHttpRequestThread(const CQVHttpRequestThread&) = delete;
  CQVHttpRequestThread& operator=(const CQVHttpRequestThread&) = delete;

  // IQVHttpRequestThread
  int Start() override;
  void WaitForStop() override;
  void SetLaneValue(int value) override;
  void Stop() override { StopAndWake(); }
  void SetNetSpeedLimit(int on) override;
  void SetSpeedLimitMode(int mode) override;
  void SetAdvDownloadLimit(int limit) override;
  int IsWakeupUsed() override { return wakeup_use_; }
  void HeartBeat_ProcessDelayRequests() override;
  void PauseAdvancedDownload() override;
  void MarkAsNoDirectConnection() override;
  void ResumeAdvancedDownload() override;
  void NotifyProxyAuthInfoUpdated(int cancelled) override;
  int HasJob() override;
  void AddRequest(IHttpRequest* request) override;
  void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) override;
  void DisableWorkerThreadPollDelay(int disable) override;
  void OnNetworkStateChanged() override;
  const Vek::CStringT<char>& GetName() override { return name_; }
  int GetLaneType() override { return lane_type_; }
  wNet::wHealthyChecker* GetHealthyChecker() override { return &health_; }
  bool MoveQueuedRequestsTo(IQVHttpRequestThread* other) override;
  size_t GetQueuedCount() override { return incoming_.Size(); }
  void SetAsTransferLane() override { transfer_lane_.store(1); }
  int IsRunning() override;

  virtual void StopAndWake();

  // QVCUrlRequestDriver
  void WakeUp() override;
  void WakeUpForControlEvent() override;

  // Vek::IThread
  void ThreadProc() override;
  void OnThreadFreezeDetected(const Vek::CStringT<wchar_t>& message) override;

  // Before Start: 0 selects the polling mode even where the multi handle can be woken.
  void SetWakeupUse(int use) { wakeup_use_ = use; }
  // True when the event-driven mode runs (wake-up use on and the multi handle can be woken).
  bool IsWakeupAvailable() const { return wakeup_available_; }
  // Called after each push on the response queue (any worker thread), so the owner can deliver at
  // once instead of on its next idle turn. Set before Start.
  void SetDeliveryNotifier(std::function<void()> notifier) { delivery_notifier_ = std::move(notifier); }
  wNet::wHttpThreadStat& GetThreadStat() { return stat_; }
  // After WaitForStop, on the owner's thread: every request the worker still holds (queued,
  // delayed, parked, waiting for credentials or transferring), in no particular order, appended to
  // `out` and forgotten by the worker. Slaves of a group stay out, as with cancels.
  void HandBackRequests(std::vector<IHttpRequest*>& out);
  int GetThreadPriority() const { return priority_; }
  // Wake-ups sent to the multi handle so far (for tests; any thread).
  size_t WakeupsSent() const { return wakeups_sent_.load(std::memory_order_relaxed); }

  // Owner thread, only once the thread has ended (WaitForStop): hands over every request the
  // worker still holds and leaves it holding none. `movable` gets those that never started
  // (queued, delayed, due): another worker may take them. `stranded` gets those whose transfer or
  // pending answer belonged to this worker (running, parked, waiting for proxy credentials): their
  // handles have left its multi handle and nothing of theirs calls back into the worker.
  void TakeHeldRequests(std::vector<IHttpRequest*>& movable, std::vector<IHttpRequest*>& stranded);

 private:
  // Which path a preparation result comes from: they differ in trace points and statistics.
  enum class PreparePath {
    kQueued,   // first preparation of a queued request
    kDelayed,  // first preparation of a request whose delay ended
    kRetry,    // a repeated preparation (retry, next proxy, credentials)
  };

  void Wake();
  void RearmWake();
  void Finish(IHttpRequest* request);
  // Finishes a request whose preparation or re-join failed: status 5008.
  void FinishPrepareFailed(IHttpRequest* request);
  void PrepareAndHandle(IHttpRequest* request, PreparePath path);
  void HandlePrepareResult(IHttpRequest* request, PrepareEmitResult result, PreparePath path);
  void Park(IHttpRequest* request, PreparePath path);
  bool JoinTransfer(IHttpRequest* request, PreparePath path);
  void ApplySpeedOnEntry(IHttpRequest* request);
  void EraseRunning(IHttpRequest* request);
  int64_t WaitingRemaining(IHttpRequest* request, const Vek::Time& now);
  void SortDelayList();

  void SocketPoll();
  void ProcessNetworkChange();
  void ProcessTransferLane();
  void ProcessSpeedLimits();
  void ProcessCancels();
  void ProcessWebSocketDrive();
  void ThreadProc_ProcessWaitingRequests();
  void ProcessParked();
  void ThreadProc_ProcessPendingRequests();
  void ThreadProc_ProcessDelayRequests_deprecated();
  void ProcessProxyAuthWaitList();
  void ProcessAdvancedDownload(int paused);
  void ThreadProc_ProcessCompleteHandle(CURL* easy, CURLcode result);
  void handle_ssl_ipv6_connect_error(IHttpRequest* request);
  void RetryPrepared(IHttpRequest* request);
  void RecycleMultiIfIdle();
  const std::string& WatchedUrl();

  Vek::CVekSaftyDeque<IHttpRequest*> incoming_;
  std::vector<IHttpRequest*> delay_list_;
  std::vector<IHttpRequest*> pending_list_;
  std::vector<IHttpRequest*> running_;
  Vek::CVekSaftyDeque<IHttpRequest*>* response_queue_ = nullptr;
  std::map<Vek::CStringT<wchar_t>, FS_CancelReason> cancel_map_;
  Vek::CThreadWithMonitor thread_;
  int priority_ = Vek::VekThread_Priority_Normal;
  Vek::CCritical state_lock_;
  int running_flag_ = 0;
  int stop_requested_ = 0;
  int lane_value_ = 0;
  std::atomic<int> has_running_requests_{0};
  // Set from the owner's thread, also while the worker runs (a running lane becomes the transfer lane).
  std::atomic<uint8_t> transfer_lane_{0};
  // A request asked for a pause or resume of its transfer (WakeUpForControlEvent).
  std::atomic<uint8_t> control_events_{0};
  Vek::CStringT<char> name_;
  wNet::wHttpThreadDelegate* delegate_ = nullptr;
  wNet::wHttpThreadStat stat_;
  int lane_type_ = kRunnerLaneType;
  wNet::wHealthyChecker health_{&stat_};
  std::vector<IHttpRequest*> proxy_auth_wait_list_;
  Vek::CCritical delay_lock_;
  int adv_download_paused_ = 0;
  uint8_t limit_changed_ = 0;
  int speed_limit_mode_ = 0;
  int adv_download_limit_ = 0;
  int proxy_auth_state_ = kProxyAuthNothing;
  int no_direct_connection_ = 0;
  // The multi handle; replaced (under multi_lock_) only by the worker thread, once idle after a
  // network change. Other threads use it only to wake it, under multi_lock_.
  std::unique_ptr<CQXCurlMultiObj> multi_;
  std::mutex multi_lock_;
  // Set by the first Wake after the loop last returned from its wait: while it is set, a wake-up
  // is on its way (or the pass that follows the wait is still to look at everything), so later
  // changes need no wake-up of their own. Cleared by the loop when its wait returns.
  std::atomic<bool> wake_pending_{false};
  std::atomic<size_t> wakeups_sent_{0};
  // Under multi_lock_.
  void SendWakeLocked();
  int wakeup_use_ = 1;
  bool wakeup_available_ = false;
  int poll_delay_ = 1;
  std::vector<IHttpRequest*> parked_;
  std::atomic<uint8_t> network_changed_{0};
  // After a network change: handles join with a fresh connection until the multi handle (and its
  // connection cache) has been replaced.
  bool fresh_connections_ = false;
  std::function<void()> delivery_notifier_;
  // What a parked request's proxy answer wakes: the resolver may call after the worker is gone
  // (the request outlives it with its owner), so it reaches the worker only through this token,
  // which the destructor empties.
  struct WakeToken {
    std::mutex lock;
    CQVHttpRequestThread* worker = nullptr;
  };
  std::shared_ptr<WakeToken> wake_token_;
  // The request whose masked URL a freeze report carries, and that URL.
  IHttpRequest* watched_request_ = nullptr;
  std::string watched_url_;
};

}  // namespace QV_webservice::httprequest
