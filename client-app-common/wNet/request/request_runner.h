// `CQVHttpRequestRunner`: the dispatcher between the request client and the places where requests
// run. Every asynchronous request goes to exactly one of the process-wide commuter engine, the
// request hub, or one of the runner's own workers; finished requests come back into a locked
// response queue (or the hub's) and are handed to the owner through `IQVHttpRequestRunnerSink` on
// the thread that calls `HeartBeat`. The runner also fans control operations out to whichever of
// the three holds the requests.
//
// Delivery does not wait for the host's next idle turn: a worker that finishes a request asks for
// one coalesced delivery task on "main.thread.runner" (or wakes the event-driven pump when it
// runs), which runs HeartBeat.
//
// Threads: construct, destroy and call everything on the owner (main) thread, except
// CancelRequest, OnNetworkStateChanged and IsRequestHubEnabled, which may come from any thread
// (never while the runner is being destroyed). With the hub on, a cancel from another thread is
// handed to the owner thread, which alone drives the hub's scheduler and limiter. The
// commuter-sink face runs on the thread that drives commuter_heartbeat (the owner's). Requests
// are never owned or deleted by the runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/safty_deque.h"
#include "veklib/sensitive_string.h"
#include "veklib/thread.h"
#include "veklib/vek_time.h"
#include "vorltask/unique_key.h"
#include "wNet/RequestHub/request_hub.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/request/http_request_thread.h"
#include "wNet/request/request_policies.h"
#include "wNet/request/request_types.h"
#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {

class IHttpRequest;

// The owner of a runner (the request client).
class IQVHttpRequestRunnerSink {
 public:
  virtual ~IQVHttpRequestRunnerSink() = default;
  // A finished request, on the thread that runs HeartBeat; the owner is responsible for it now.
  virtual void OnHttpRequestFinished(IHttpRequest* request) = 0;
  // Fills the TLS settings of the next request; non-zero when it filled them.
  virtual int FillSSLVerifyInfo(SSLVerifyInfo_s& info) = 0;
  virtual Vek::CStringT<wchar_t> GetSinkText() { return Vek::CStringT<wchar_t>(); }
};

class WNET_EXPORT CQVHttpRequestRunner : public Vek::IThread,
                                         public commuter::commuter_sink_t,
                                         public wNet::wHttpRequestHubSink {
 public:
  // Request kinds the router decides on.
  static constexpr int kKindCommuterOnly = 317;
  static constexpr int kKindAlwaysCommuter[3] = {81, 324, 891};
  static constexpr int kKindCommuterUnlessSse[3] = {82, 325, 890};
  static constexpr int kKindCommuterSwitch[2] = {96, 315};
  static constexpr int kKindCommuterModeTwo = 96;
  static constexpr int kKindNotWebSocketRouted[2] = {24, 17};
  // Commuter modes: 0 only kind 317, 1 every listed kind, 2 (the start value) kind 96 only.
  static constexpr int kCommuterModeDefault = 2;
  // The session option of kinds that follow the commuter switch.
  static constexpr unsigned kCommuterSwitchOption = 32;
  // Lifecycle value of a request no worker could take.
  static constexpr int kLifecycleNoWorker = 3;
  // Why a request is cancelled when its worker stopped and no other worker can take it.
  static constexpr FS_CancelReason kNoWorkerCancelReason = FS_CancelReason_InitializationFailed;
  // Trace value of a request routed to the WebSocket worker.
  static constexpr int kTraceWebSocketWorkerUsed = 1;
  // Performance event of one heartbeat and its key of waiting requests.
  static constexpr int kHeartBeatPerfEvent = 25;
  static constexpr int kHeartBeatPerfKeyWaiting = 4;
  // commuter_control_session operations and options.
  static constexpr int kCommuterOpCancel = 1;
  static constexpr int kCommuterOpPause = 2;
  static constexpr int kCommuterOpResume = 3;
  static constexpr int kCommuterOptionProxyAuth = 1;
  static constexpr int kCommuterOptionSpeedLimit = 2;
  // The resume-file key of the commuter engine in the application property store.
  static constexpr const wchar_t* kCommuterKeySection = L"VorlChat";
  static constexpr const wchar_t* kCommuterKeyName = L"com.vorl.commuter.enc.key";
  static constexpr size_t kCommuterKeyChars = 32;

  CQVHttpRequestRunner(IQVHttpRequestRunnerSink* sink, unsigned maxWorkers);
  ~CQVHttpRequestRunner() override;
  CQVHttpRequestRunner(const CQVHttpRequestRunner&) = delete;
  CQVHttpRequestRunner& operator=(const CQVHttpRequestRunner&) = delete;

  // Vek::IThread face.
  void ThreadProc() override;
  // Runs the request on the caller's thread; 1 when it succeeded.
  virtual int EmitSyncHttpRequest(IHttpRequest* request);
  // 1 when the request was taken (it comes back through the sink); 0 when not (the caller keeps it).
  [[nodiscard]] virtual int EmitAsyncHttpRequest(IHttpRequest* request, int force);
  // The TLS step of every emitted request: the sink fills the host's settings; when it does, a
  // request for another than the maker's services drops the own trust store and OCSP, a FIPS
  // request keeps FIPS, and the request takes them. Without a sink, or when it fills nothing, the
  // request keeps its defaults. Transfer requests that bypass the runner take the same step.
  static void ApplyTlsSettings(IQVHttpRequestRunnerSink* sink, IHttpRequest* request);
  // Delivers finished requests to the sink.
  virtual void HeartBeat();
  virtual void EventDrivenHeartBeat();
  virtual int HasJob();
  virtual void SetSink(IQVHttpRequestRunnerSink* sink);
  virtual bool IssueRequestViaCommuter(IHttpRequest* request);
  virtual void PauseAdvancedDownloading();
  virtual void ResumeAdvancedDownloading();
  virtual void SetNetSpeedLimit(int on);
  virtual void SetAdvDownloadSpeedLimit(int on);
  virtual void MarkAsNoDirectConnection();
  virtual void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason);
  virtual void NotifyProxyAuthInfoUpdated(int cancelled);
  virtual void SetOpClientOptions(int64_t options);
  virtual int64_t GetOpClientOptions();
  virtual void DisableWorkerThreadPollDelay(int disable);
  virtual void RegisterAvailableHTTPProtocol(int version);
  virtual void NotifyAfterInit();
  virtual void NotifyBeforeTerm();
  virtual void NotifyStopThread();
  virtual void OnNetworkStateChanged();

  // commuter_sink_t face. The engine calls the "will" operations on its curl thread and the
  // "did" operations on the thread of whichever runner's HeartBeat (or ClearAll) delivers them; a
  // did-call that reaches this runner off its owner thread is queued and the owner woken.
  void sink_commuter_session_will_working(commuter::commuter_curlsession* session, void* request) override;
  void sink_commuter_session_will_canceled(commuter::commuter_curlsession* session, int reason, void* request) override;
  void sink_commuter_session_did_completed(commuter::commuter_curlsession* session, int result, void* request) override;
  int sink_commuter_session_will_failed(commuter::commuter_curlsession* session, int result, void* request) override;
  void sink_commuter_session_will_completed(commuter::commuter_curlsession* session, int result, void* request) override;
  void sink_commuter_session_did_canceled(commuter::commuter_curlsession* session, int result, void* request) override;
  void sink_commuter_request_header_completed(commuter::commuter_curlhandle* handle, void* request) override;
  void sink_commuter_request_proxy_auth_changed(commuter::commuter_curlhandle* handle, int status,
                                                void* request) override;

  // wHttpRequestHubSink face. NotifyRequestHandled answers 0 (the hub keeps the request) when no
  // owner sink is set.
  int NotifyRequestHandled(IHttpRequest* request) override;
  void ReviseHTTPProtocolVersionIfNecessary(IHttpRequest* request) override;

  // Named alert policies of the hub limiter; only while the hub experiment is on.
  void AddRequestRatelimitPolicy(const std::vector<wNet::wRequestRatelimitPolicy>& policies);
  void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name);
  // For tests: the embedded hub.
  wNet::wHttpRequestHub& Hub() { return hub_; }

  bool IsRequestHubEnabled();
  void UpdateLogSource(const ns_event_log::EventLogSource& source);

  // For tests and diagnostics (owner thread).
  size_t WorkerCount();
  IQVHttpRequestThread* WorkerAt(size_t index);
  size_t ResponseQueueSize() { return responses_.Size(); }
  // 0 makes new workers use the polling mode (before the first emit).
  void SetWorkerWakeupUse(int use) { worker_wakeup_use_ = use; }
  // Deliveries made by the coalesced delivery task.
  size_t DeliveryTaskRuns() const { return delivery_task_runs_.load(); }

 private:
  // Records that the request is queued for a worker: its lifecycle trace and the "queued" event.
  void MarkQueued(IHttpRequest* request);
  friend class RunnerTestPeer;

  void ClearAll();
  IQVHttpRequestThread* PickupWorker();
  IQVHttpRequestThread* PickupWorkerForWebSocket();
  IQVHttpRequestThread* MakeWorker(const char* name);
  // Replaces workers that are not running (their thread died or never started); the requests they
  // held move on or are finished.
  void DropDeadWorkers();
  void FinishWithoutWorker(IHttpRequest* request, const Vek::CStringT<char>& workerName);
  Vek::CSensitiveStringT<char> GetCommuterEncKey();
  void RequestDelivery();
  bool OnOwnerThread() const;
  // The commuter sink's re-preparations: go or violation retries, pending waits, anything else
  // gives up with the preparation-failure status.
  int HandleCommuterPrepare(IHttpRequest* request);
  void DeliverCommuterResult(commuter::commuter_curlsession* session, IHttpRequest* request);
  // The process's commuter engine, with this runner's delivery waker registered on it.
  std::shared_ptr<commuter::commuter_curlrunner> CommuterEngine();

  // Shared with delivery and cancel tasks so a task that outlives the runner does nothing.
  struct DeliveryState {
    CQVHttpRequestRunner* runner = nullptr;  // main thread only
    std::atomic<bool> scheduled{false};
    // The delivery task's key and location, made once (a delivery is posted per finished batch).
    vorltask::QXTUniqueKey key = 0;
    std::string location;
    std::string cancel_location;  // of the hub cancels handed to the owner thread
  };
  // A cancel from another thread while the hub is on: the hub's scheduler and limiter are the owner
  // thread's, so the cancel runs there as a task (dropped when the runner is gone by then).
  void PostHubCancel(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason);

  Vek::CVekSaftyDeque<IHttpRequest*> responses_;
  std::vector<IQVHttpRequestThread*> workers_;
  unsigned max_workers_;
  IQVHttpRequestRunnerSink* sink_;
  Vek::Time created_;
  int64_t op_client_options_ = 0;
  int commuter_mode_ = kCommuterModeDefault;
  Vek::CCritical lock_;
  std::thread::id owner_thread_;
  wNet::wHttpRequestHub hub_;
  // IsRequestHubEnabled's answer once the experiment manager gave one: kHubUnknown until then.
  // Read and written from any thread.
  static constexpr int kHubUnknown = -1;
  std::atomic<int> hub_enabled_{kHubUnknown};
  std::set<int> http_versions_{2, 4};
  ns_event_log::EventLogSource log_source_;
  Vek::CStringT<wchar_t> adv_download_request_id_;
  Vek::CSensitiveStringT<char> commuter_key_;
  // Set when ClearAll begins: commuter results that arrive later are dropped.
  std::atomic<bool> clearing_{false};
  bool threads_stopped_ = false;
  int worker_wakeup_use_ = 1;
  std::shared_ptr<DeliveryState> delivery_;
  std::atomic<size_t> delivery_task_runs_{0};
};

}  // namespace QV_webservice::httprequest
