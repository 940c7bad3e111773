#include "wNet/request/request_runner.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "ambit/log.h"
#include "vekbiz/app_prop_store.h"
#include "vekbiz/experiment.h"
#include "veklib/perf_event.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/common/event_driven_loop/common_event_driven_loop.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/download/wnet_download_factory.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/http_request.h"
#include "wNet/request/master_slave_mgr.h"
#include "wNet/request/trace_points.h"
#include "wnetutils/vorl_crypto_util.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

constexpr const char* kRequestHubExperiment = "RequestHub";
// The idle wait of the runner's own heartbeat thread (ThreadProc).
constexpr auto kThreadProcIdle = std::chrono::milliseconds(100);
// Commuter results above this (read as unsigned: every negative code) map to a generic failure.
constexpr unsigned kCommuterResultLimit = 999;
constexpr int kCommuterGenericFailure = 2;

// A commuter result as the request's completion code: engine codes mapped to libcurl's, HTTP
// statuses (the request reads its status from the easy handle) as no libcurl failure.
CURLcode CommuterCompletionCode(int result, bool mapEngineCodes) {
  if (mapEngineCodes) {
    if (result == commuter::kCommuterStalled) return CURLE_OPERATION_TIMEDOUT;
    if (result == commuter::kCommuterWriteFailed) return CURLE_WRITE_ERROR;
    if (result == commuter::kCommuterReadFailed || result == commuter::kCommuterUploadFileUnusable) {
      return CURLE_READ_ERROR;
    }
  }
  if (static_cast<unsigned>(result) > kCommuterResultLimit) return static_cast<CURLcode>(kCommuterGenericFailure);
  if (result >= commuter::kCommuterFirstHttpStatus) return CURLE_OK;
  return static_cast<CURLcode>(result);
}

template <size_t N>
bool OneOf(int kind, const int (&kinds)[N]) {
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

IHttpRequest* AsRequest(void* request) { return static_cast<IHttpRequest*>(request); }

// The runner whose HeartBeat runs on this thread (it drains its response queue right after the
// commuter engine's delivery).
thread_local const CQVHttpRequestRunner* t_heartbeat_runner = nullptr;

}  // namespace

CQVHttpRequestRunner::CQVHttpRequestRunner(IQVHttpRequestRunnerSink* sink, unsigned maxWorkers)
    : max_workers_(maxWorkers),
      sink_(sink),
      created_(Vek::Time::Now()),
      owner_thread_(std::this_thread::get_id()),
      delivery_(std::make_shared<DeliveryState>()) {
  delivery_->runner = this;
  delivery_->key = vorltask::GenerateUniqueKey(wNet::MakeTaskNameWithPointer(delivery_.get(), "Delivery"));
  delivery_->location = wNet::MakeTaskLocation(__FILE__, __LINE__, "RunnerDelivery");
  delivery_->cancel_location = wNet::MakeTaskLocation(__FILE__, __LINE__, "RunnerHubCancel");
  {
    std::lock_guard<std::mutex> lifecycle(commuter::ProcessCommuterEngineLifecycle());
    if (commuter::GetProcessCommuterEngine() == nullptr) {
      auto engine = std::make_shared<commuter::commuter_curlrunner>();
      if (engine->commuter_start() != 0) {
        WLOG(3, "Rn1cTq7ZbM3", << "the commuter engine did not start; commuter requests are refused");
      } else {
        commuter::SetProcessCommuterEngine(std::move(engine));
      }
    }
  }
  (void)CommuterEngine();
  hub_.Init(this);
  wXfer::wnet_download_factory::Get().SetHub(&hub_);
  hub_.SetDownloadSink(&wXfer::wnet_download_factory::Get());
  wXfer::wnet_upload_factory().SetHub(&hub_);
  hub_.SetUploadSink(&wXfer::wnet_upload_factory());
}

CQVHttpRequestRunner::~CQVHttpRequestRunner() {
  {
    wXfer::wnet_download_factory& download = wXfer::wnet_download_factory::Get();
    if (download.hub() == &hub_) download.SetHub(nullptr);
    if (download.runner_sink() == sink_) download.SetRunnerSink(nullptr);
  }
  IQVHttpRequestRunnerSink* const ownerSink = sink_;
  // Nothing reaches an owner that is going away; what the hub or the response queue still holds
  // stays the owner's.
  sink_ = nullptr;
  ClearAll();
  // After the hub's stop delivered what it held: upload requests reached their clients as failures.
  wXfer::wnet_upload_factory().ClearRunner(&hub_, ownerSink);
  delivery_->runner = nullptr;
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    manager->RemoveTasksByKey(delivery_->key, 0);
  }
}

bool CQVHttpRequestRunner::OnOwnerThread() const { return std::this_thread::get_id() == owner_thread_; }

bool CQVHttpRequestRunner::IsRequestHubEnabled() {
  int enabled = hub_enabled_.load(std::memory_order_acquire);
  if (enabled != kHubUnknown) return enabled != 0;
  ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr();
  if (experiments == nullptr) return true;  // asked again next time
  // The first answer is kept for the runner's life; threads asking at once all keep that one.
  const int answer = experiments->IsExperimentEnabled(kRequestHubExperiment) ? 1 : 0;
  if (hub_enabled_.compare_exchange_strong(enabled, answer, std::memory_order_acq_rel)) return answer != 0;
  return enabled != 0;
}

void CQVHttpRequestRunner::UpdateLogSource(const ns_event_log::EventLogSource& source) { log_source_ = source; }

// ---- Routing ------------------------------------------------------------------------------------

void CQVHttpRequestRunner::ApplyTlsSettings(IQVHttpRequestRunnerSink* sink, IHttpRequest* request) {
  if (sink == nullptr || request == nullptr) return;
  SSLVerifyInfo_s tls;
  if (sink->FillSSLVerifyInfo(tls) == 0) return;
  if (request->IsMakerServiceRequest() == 0) {
    tls.own_trust_store = 0;
    tls.ocsp = 0;
  }
  if (request->IsFIPSRequired() != 0) tls.fips = 1;
  request->CurlRequest().InitSSLVerifyInfo(tls);
}

int CQVHttpRequestRunner::EmitAsyncHttpRequest(IHttpRequest* request, int force) {
  if (request == nullptr || sink_ == nullptr) return 0;
  request->RecordFirstEmit();
  ReviseHTTPProtocolVersionIfNecessary(request);
  if (ambit::LevelEnabled(3)) {
    // Put together without a stream; it reads as the streamed line always did.
    static constexpr const char* kSite = ambit::CheckSite("Rn2hWp4KsQ8");
    static constexpr const char* kExpression =
        "<< \"reqlifecycle, ID = \" << request->GetRequestID() << \" url = \" << (utils != nullptr ? "
        "utils->MaskUrlForLog(request->GetUrl().view()) : std::string())";
    ambit::WriteLogPieces(3, kSite,
                          {"reqlifecycle, ID = ", request->RequestIdUtf8(), " url = ",
                           request->MaskedUrlForLog().view()},
                          kExpression);
  }
  ApplyTlsSettings(sink_, request);
  const int kind = request->GetRequestType();
  if (kind == kKindCommuterOnly) {
    (void)CommuterEngine();
    return request->CurlRequest().addCommuterSession(this, request->GetRequestID(), request, 0,
                                                     Vek::CSensitiveStringT<char>());
  }
  if (commuter_mode_ == 1 || (commuter_mode_ == kCommuterModeDefault && kind == kKindCommuterModeTwo)) {
    const ContentPolicy_s policy = request->GetContentPolicy();
    const bool commuterSwitch = policy.keep_temp_file != 0;  // the policy's third word
    bool viaCommuter = false;
    unsigned option = 0;
    if (OneOf(kind, kKindAlwaysCommuter)) {
      viaCommuter = true;
    } else if (OneOf(kind, kKindCommuterUnlessSse)) {
      viaCommuter = commuterSwitch && !request->CurlRequest().IsSseRequest();
    } else if (OneOf(kind, kKindCommuterSwitch)) {
      viaCommuter = commuterSwitch;
      if (viaCommuter) option = kCommuterSwitchOption;
    }
    if (force != 0 || viaCommuter) {
      if (request->IsPersistentTransfer() != 0) {
        Vek::CAutoLock guard(lock_);  // read by commuter deliveries on other threads
        adv_download_request_id_ = request->GetRequestID();
      }
      (void)CommuterEngine();
      return request->CurlRequest().addCommuterSession(this, request->GetRequestID(), request, option,
                                                       GetCommuterEncKey());
    }
  }
  if (IsRequestHubEnabled()) {
    // The hub refusing a request means it was not taken: the caller keeps it.
    if (hub_.AddRequest(request) == 0) return 0;
  } else {
    IQVHttpRequestThread* worker = nullptr;
    if (!OneOf(kind, kKindNotWebSocketRouted) && request->IsWebSocketRequest() != 0) {
      worker = PickupWorkerForWebSocket();
      wNet::RecordTraceInt(&request->GetDiagnosticRecord(), wNet::kTraceWebSocketWorker, kTraceWebSocketWorkerUsed);
    } else {
      worker = PickupWorker();
    }
    if (worker == nullptr) {
      wNet::RecordTraceInt(&request->GetDiagnosticRecord(), wNet::kTraceLifecycleState, kLifecycleNoWorker);
      return 0;
    }
    hub_.CheckRequest(request);
    // Recorded before the hand-off: once queued, the worker may finish the request (and record its
    // final state) before this thread runs again.
    MarkQueued(request);
    worker->AddRequest(request);
    return 1;
  }
  MarkQueued(request);
  return 1;
}

void CQVHttpRequestRunner::MarkQueued(IHttpRequest* request) {
  wNet::RecordTraceInt(&request->GetDiagnosticRecord(), wNet::kTraceLifecycleState, RequestLifecycle_PushedToRequestQueue);
  // No parameters: the entry is written as text, without making an empty dictionary.
  request->GetLogWithSource().AddEntryText(wNet::event_log::kRequestQueued, ns_event_log::EventLogPhase_None);
}

bool CQVHttpRequestRunner::IssueRequestViaCommuter(IHttpRequest* request) {
  if (request == nullptr) return false;
  const int kind = request->GetRequestType();
  if (kind == kKindCommuterOnly) return true;
  if (!(commuter_mode_ == 1 || (commuter_mode_ == kCommuterModeDefault && kind == kKindCommuterModeTwo))) return false;
  if (OneOf(kind, kKindAlwaysCommuter)) return true;
  if (OneOf(kind, kKindCommuterUnlessSse) || OneOf(kind, kKindCommuterSwitch)) {
    return request->GetContentPolicy().keep_temp_file != 0;
  }
  return false;
}

int CQVHttpRequestRunner::EmitSyncHttpRequest(IHttpRequest* request) {
  if (request == nullptr || sink_ == nullptr) return 0;
  request->RecordFirstEmit();
  ReviseHTTPProtocolVersionIfNecessary(request);
  SSLVerifyInfo_s tls;
  if (sink_->FillSSLVerifyInfo(tls) != 0) {
    if (request->IsFIPSRequired() != 0) tls.fips = 1;
    request->CurlRequest().InitSSLVerifyInfo(tls);
  }
  return request->SyncEmitRequest() != 0 ? 1 : 0;
}

// ---- Workers ------------------------------------------------------------------------------------

IQVHttpRequestThread* CQVHttpRequestRunner::MakeWorker(const char* name) {
  if (threads_stopped_) return nullptr;
  auto* worker = new CQVHttpRequestThread(Vek::CStringT<char>(name), &responses_);
  worker->SetWakeupUse(worker_wakeup_use_);
  // Workers are stopped and joined before the runner goes, so `this` outlives every call.
  worker->SetDeliveryNotifier([this]() { RequestDelivery(); });
  if (worker->Start() == 0) {
    delete worker;
    return nullptr;
  }
  Vek::CAutoLock guard(lock_);
  workers_.push_back(worker);
  return worker;
}

void CQVHttpRequestRunner::DropDeadWorkers() {
  std::vector<IQVHttpRequestThread*> dead;
  {
    Vek::CAutoLock guard(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->IsRunning() == 0) {
        dead.push_back(*it);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (IQVHttpRequestThread* worker : dead) {
    WLOG(2, "Rn3gVb6XcT1", << "replacing the stopped worker " << worker->GetName());
    const Vek::CStringT<char> name = worker->GetName();
    worker->WaitForStop();
    // Its thread has ended: what it still holds is handed over here. Requests that never started
    // go to its successor through the normal path; the rest, and all of them when no successor
    // can be had, are finished so that their callers learn of it.
    std::vector<IHttpRequest*> movable;
    std::vector<IHttpRequest*> stranded;
    if (auto* own = dynamic_cast<CQVHttpRequestThread*>(worker)) own->TakeHeldRequests(movable, stranded);
    if (!movable.empty()) {
      if (IQVHttpRequestThread* successor = PickupWorker()) {
        for (IHttpRequest* request : movable) successor->AddRequest(request);
        movable.clear();
      }
    }
    delete worker;
    for (std::vector<IHttpRequest*>* list : {&movable, &stranded}) {
      for (IHttpRequest* request : *list) FinishWithoutWorker(request, name);
    }
    if (!movable.empty() || !stranded.empty()) RequestDelivery();
  }
}

// A request whose worker is gone and that no other worker can take: it ends as cancelled because
// it could not be carried on, and is delivered like any other finished request (a slave's master
// carries its group's result, as with every cancel).
void CQVHttpRequestRunner::FinishWithoutWorker(IHttpRequest* request, const Vek::CStringT<char>& workerName) {
  request->CancelRequest(kNoWorkerCancelReason);
  int success = 0;
  int second = 0;
  request->ExecuteComplete(CURLE_OK, success, second);
  wNet::RecordTraceInt(&request->GetDiagnosticRecord(), wNet::kTraceLifecycleState, RequestLifecycle_PushedToResponseQueue);
  if (IsSlaveOfGroup(request)) return;
  request->AddRouteRecord(CQVHttpRequestThread::kRouteFinished, workerName);
  responses_.PushBack(request);
}

// The maximum bounds the ordinary workers: the WebSocket worker is made outside it, so it never
// keeps the first ordinary worker from being made. Once the maximum is reached, a request for
// which no ordinary worker is idle goes to the first worker of the list, whatever its name.
IQVHttpRequestThread* CQVHttpRequestRunner::PickupWorker() {
  if (threads_stopped_) return nullptr;
  DropDeadWorkers();
  size_t ordinary = 0;
  for (IQVHttpRequestThread* worker : workers_) {
    if (worker->GetName() == kWebSocketWorkerName) continue;
    if (worker->HasJob() == 0) return worker;
    ++ordinary;
  }
  if (!workers_.empty() && ordinary >= max_workers_) return workers_.front();
  return MakeWorker(kOrdinaryWorkerName);
}

IQVHttpRequestThread* CQVHttpRequestRunner::PickupWorkerForWebSocket() {
  if (threads_stopped_) return nullptr;
  DropDeadWorkers();
  for (IQVHttpRequestThread* worker : workers_) {
    if (worker->GetName() == kWebSocketWorkerName) return worker;
  }
  return MakeWorker(kWebSocketWorkerName);
}

size_t CQVHttpRequestRunner::WorkerCount() {
  Vek::CAutoLock guard(lock_);
  return workers_.size();
}

IQVHttpRequestThread* CQVHttpRequestRunner::WorkerAt(size_t index) {
  Vek::CAutoLock guard(lock_);
  return index < workers_.size() ? workers_[index] : nullptr;
}

// ---- Delivery -----------------------------------------------------------------------------------

// Any worker thread: one delivery task at a time; a finish after the task cleared the flag posts
// the next one, so no finished request waits for the host's idle turn.
void CQVHttpRequestRunner::RequestDelivery() {
  if (wNet::CommonEventDrivenLoop::IsEnabled()) wNet::CommonEventDrivenLoop::Wakeup();
  if (delivery_->scheduled.exchange(true)) return;
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) {
    delivery_->scheduled.store(false);
    return;
  }
  std::shared_ptr<DeliveryState> state = delivery_;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = state->location,
                         .unique_key = state->key,
                         .immediate = 1,
                         .keys = {wNet::kLibraryTaskKey}},
      [state]() {
        state->scheduled.store(false);
        if (state->runner == nullptr) return;
        state->runner->delivery_task_runs_.fetch_add(1);
        state->runner->HeartBeat();
      });
  if (!manager->PostTask(vorltask::kMainThreadRunner, task)) delivery_->scheduled.store(false);
}

void CQVHttpRequestRunner::HeartBeat() {
  if (auto engine = commuter::GetProcessCommuterEngine()) {
    const CQVHttpRequestRunner* outer = t_heartbeat_runner;
    t_heartbeat_runner = this;
    engine->commuter_heartbeat();
    t_heartbeat_runner = outer;
  }
  // A worker that stopped on its own hands on what it held now, not at the next emit.
  if (!threads_stopped_ && sink_ != nullptr && !IsRequestHubEnabled()) DropDeadWorkers();
  EventDrivenHeartBeat();
  if (sink_ == nullptr) return;
  const bool hub = IsRequestHubEnabled();
  const int64_t waiting = hub ? static_cast<int64_t>(hub_.HasResponses()) : static_cast<int64_t>(responses_.Size());
  Vek::CVekPerfTelemetryEventWStack event(kHeartBeatPerfEvent, {{kHeartBeatPerfKeyWaiting, waiting}}, {}, std::string());
  if (hub) {
    hub_.HeartBeat();
    return;
  }
  IHttpRequest* request = nullptr;
  // The sink may emit again or clear the runner from inside the call.
  while (sink_ != nullptr && responses_.PopFront(request)) sink_->OnHttpRequestFinished(request);
}

void CQVHttpRequestRunner::EventDrivenHeartBeat() {
  for (size_t i = 0;; ++i) {
    IQVHttpRequestThread* worker = nullptr;
    {
      Vek::CAutoLock guard(lock_);
      if (i >= workers_.size()) break;
      worker = workers_[i];
    }
    if (worker->IsWakeupUsed() != 0) worker->HeartBeat_ProcessDelayRequests();
  }
}

int CQVHttpRequestRunner::HasJob() {
  Vek::CAutoLock guard(lock_);
  for (IQVHttpRequestThread* worker : workers_) {
    if (worker->HasJob() != 0) return 1;
  }
  return responses_.IsEmpty() ? 0 : 1;
}

void CQVHttpRequestRunner::ThreadProc() {
  for (;;) {
    if (sink_ == nullptr) {
      std::this_thread::sleep_for(kThreadProcIdle);
      continue;
    }
    if (IsRequestHubEnabled()) {
      hub_.HeartBeat();
      if (hub_.HasResponses() == 0) std::this_thread::sleep_for(kThreadProcIdle);
      continue;
    }
    IHttpRequest* request = nullptr;
    if (!responses_.PopFront(request)) {
      std::this_thread::sleep_for(kThreadProcIdle);
      continue;
    }
    sink_->OnHttpRequestFinished(request);
  }
}

void CQVHttpRequestRunner::SetSink(IQVHttpRequestRunnerSink* sink) {
  sink_ = sink;
  wXfer::wnet_download_factory::Get().SetRunnerSink(sink);
  wXfer::wnet_upload_factory().SetRunnerSink(sink);
}

int CQVHttpRequestRunner::NotifyRequestHandled(IHttpRequest* request) {
  if (sink_ == nullptr) return 0;
  sink_->OnHttpRequestFinished(request);
  return 1;
}

void CQVHttpRequestRunner::AddRequestRatelimitPolicy(const std::vector<wNet::wRequestRatelimitPolicy>& policies) {
  if (IsRequestHubEnabled()) hub_.AddRequestRatelimitPolicy(policies);
}

void CQVHttpRequestRunner::RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) {
  if (IsRequestHubEnabled()) hub_.RemoveRequestRatelimitPolicy(name);
}

void CQVHttpRequestRunner::ReviseHTTPProtocolVersionIfNecessary(IHttpRequest* /*request*/) {}

// ---- Fan-outs -----------------------------------------------------------------------------------

void CQVHttpRequestRunner::PauseAdvancedDownloading() {
  if (auto engine = commuter::GetProcessCommuterEngine()) {
    Vek::CAutoLock guard(lock_);
    (void)engine->commuter_control_session(adv_download_request_id_.str(), kCommuterOpPause, 0);
  }
}

void CQVHttpRequestRunner::ResumeAdvancedDownloading() {
  if (auto engine = commuter::GetProcessCommuterEngine()) {
    Vek::CAutoLock guard(lock_);
    (void)engine->commuter_control_session(adv_download_request_id_.str(), kCommuterOpResume, 0);
  }
}

void CQVHttpRequestRunner::SetNetSpeedLimit(int on) {
  if (auto engine = commuter::GetProcessCommuterEngine()) {
    (void)engine->commuter_set_option(kCommuterOptionSpeedLimit, on != 0 ? -1 : 0);
  }
  if (IsRequestHubEnabled()) {
    hub_.SetNetSpeedLimit(on);
    return;
  }
  for (IQVHttpRequestThread* worker : workers_) worker->SetNetSpeedLimit(on);
}

void CQVHttpRequestRunner::SetAdvDownloadSpeedLimit(int on) {
  const int value = on != 0 ? CQVHttpRequestThread::kSpeedLimitAdvDownload : 0;
  if (auto engine = commuter::GetProcessCommuterEngine()) (void)engine->commuter_set_option(kCommuterOptionSpeedLimit, value);
  if (IsRequestHubEnabled()) {
    hub_.SetAdvDownloadSpeedLimit(value);
    return;
  }
  for (IQVHttpRequestThread* worker : workers_) worker->SetSpeedLimitMode(value);
}

void CQVHttpRequestRunner::MarkAsNoDirectConnection() {
  if (IsRequestHubEnabled()) {
    hub_.MarkAsNoDirectConnection();
    return;
  }
  for (IQVHttpRequestThread* worker : workers_) worker->MarkAsNoDirectConnection();
}

void CQVHttpRequestRunner::CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  if (auto engine = commuter::GetProcessCommuterEngine()) (void)engine->commuter_control_session(id.str(), kCommuterOpCancel, reason);
  if (IsRequestHubEnabled()) {
    if (OnOwnerThread()) {
      hub_.CancelRequest(id, reason);
    } else {
      PostHubCancel(id, reason);
    }
    return;
  }
  if (OnOwnerThread()) {
    for (IQVHttpRequestThread* worker : workers_) worker->CancelRequest(id, reason);
    return;
  }
  Vek::CAutoLock guard(lock_);
  for (IQVHttpRequestThread* worker : workers_) worker->CancelRequest(id, reason);
}

void CQVHttpRequestRunner::PostHubCancel(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  std::shared_ptr<DeliveryState> state = delivery_;
  // Keyed with the delivery task, so the runner's destructor drops cancels still queued.
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = state->cancel_location, .immediate = 1, .keys = {state->key, wNet::kLibraryTaskKey}},
      [state, id, reason]() {
        if (state->runner != nullptr) state->runner->hub_.CancelRequest(id, reason);
      });
  if (!manager->PostTask(vorltask::kMainThreadRunner, task)) {
    WLOG(2, "Rn8cPq4HzL6", << "a cancel from another thread could not reach the main thread; id " << id);
  }
}

void CQVHttpRequestRunner::NotifyProxyAuthInfoUpdated(int cancelled) {
  if (auto engine = commuter::GetProcessCommuterEngine()) {
    (void)engine->commuter_set_option(kCommuterOptionProxyAuth, cancelled != 0 ? commuter::kCommuterProxyAuthCancelled
                                                                               : commuter::kCommuterProxyAuthAskStore);
  }
  if (IsRequestHubEnabled()) {
    hub_.NotifyProxyAuthInfoUpdated(cancelled);
    return;
  }
  for (IQVHttpRequestThread* worker : workers_) worker->NotifyProxyAuthInfoUpdated(cancelled);
}

void CQVHttpRequestRunner::SetOpClientOptions(int64_t options) {
  op_client_options_ = options;
  commuter_mode_ = (options & 0x4) != 0 ? 1 : 0;
}

int64_t CQVHttpRequestRunner::GetOpClientOptions() { return op_client_options_; }

void CQVHttpRequestRunner::DisableWorkerThreadPollDelay(int disable) {
  if (IsRequestHubEnabled()) {
    hub_.DisableWorkerThreadPollDelay(disable);
    return;
  }
  if (IQVHttpRequestThread* worker = PickupWorker()) worker->DisableWorkerThreadPollDelay(disable);
}

void CQVHttpRequestRunner::RegisterAvailableHTTPProtocol(int version) { http_versions_.insert(version); }

void CQVHttpRequestRunner::NotifyAfterInit() { hub_.Init(this); }

void CQVHttpRequestRunner::NotifyBeforeTerm() { ClearAll(); }

void CQVHttpRequestRunner::NotifyStopThread() {
  hub_.NotifyStopThread();
  // From now on no worker is made or given requests: emits answer 0 and callers keep their requests.
  threads_stopped_ = true;
  if (IsRequestHubEnabled()) return;
  for (IQVHttpRequestThread* worker : workers_) worker->Stop();
}

void CQVHttpRequestRunner::OnNetworkStateChanged() {
  if (IsRequestHubEnabled()) {
    hub_.OnNetworkStateChanged();
    return;
  }
  if (OnOwnerThread()) {
    for (IQVHttpRequestThread* worker : workers_) worker->OnNetworkStateChanged();
    return;
  }
  Vek::CAutoLock guard(lock_);
  for (IQVHttpRequestThread* worker : workers_) worker->OnNetworkStateChanged();
}

void CQVHttpRequestRunner::ClearAll() {
  // From here on commuter results are dropped (the owner deletes its requests itself), and the
  // engine no longer wakes this runner.
  clearing_.store(true);
  if (auto engine = commuter::GetProcessCommuterEngine()) engine->remove_delivery_waker(this);
  // The hub's stop completes what it held; those requests reach the owner while it is still set.
  hub_.ClearAll();
  sink_ = nullptr;
  std::vector<IQVHttpRequestThread*> workers;
  {
    Vek::CAutoLock guard(lock_);
    workers.swap(workers_);
  }
  for (IQVHttpRequestThread* worker : workers) worker->Stop();
  for (IQVHttpRequestThread* worker : workers) {
    worker->WaitForStop();
    delete worker;
  }
  {
    // Every runner's commuter sessions end here (they come back to their runners cancelled); a
    // second runner clearing at once waits until this stop delivered everything.
    std::lock_guard<std::mutex> lifecycle(commuter::ProcessCommuterEngineLifecycle());
    if (auto engine = commuter::GetProcessCommuterEngine()) {
      engine->commuter_stop();
      commuter::SetProcessCommuterEngine(nullptr);
    }
  }
  responses_.Clear();
  commuter_key_.Empty();
}

// ---- Commuter key -------------------------------------------------------------------------------

Vek::CSensitiveStringT<char> CQVHttpRequestRunner::GetCommuterEncKey() {
  if (!commuter_key_.IsEmpty()) return commuter_key_;
  Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(0);
  if (store == nullptr) return commuter_key_;
  Vek::CStringT<wchar_t> stored;
  if (store->GetValue(kCommuterKeySection, kCommuterKeyName, stored) && !stored.IsEmpty()) {
    std::string utf8 = Vek::WideToUtf8(stored.view());
    commuter_key_ = Vek::CSensitiveStringT<char>(std::string_view(utf8));
    OPENSSL_cleanse(utf8.data(), utf8.size());
    stored.Empty();
    return commuter_key_;
  }
  unsigned char bytes[kCommuterKeyChars];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return commuter_key_;
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  std::string text;
  if (crypto == nullptr ||
      !crypto->Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)), text)) {
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return commuter_key_;
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
  text.resize(kCommuterKeyChars, '0');
  if (store->SetValue(kCommuterKeySection, kCommuterKeyName, Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text)))) {
    commuter_key_ = Vek::CSensitiveStringT<char>(std::string_view(text));
  }
  OPENSSL_cleanse(text.data(), text.size());
  return commuter_key_;
}

// ---- Commuter sink ------------------------------------------------------------------------------

std::shared_ptr<commuter::commuter_curlrunner> CQVHttpRequestRunner::CommuterEngine() {
  std::shared_ptr<commuter::commuter_curlrunner> engine = commuter::GetProcessCommuterEngine();
  // Results waiting for the heartbeat ask for this runner's delivery task, as its workers do.
  if (engine != nullptr && !clearing_.load()) engine->add_delivery_waker(this, [this]() { RequestDelivery(); });
  return engine;
}

int CQVHttpRequestRunner::HandleCommuterPrepare(IHttpRequest* request) {
  const PrepareEmitResult result = request->PrepareToExecute();
  if (result == PrepareEmitResult_Go || result == PrepareEmitResult_ProxyPolicyViolation) {
    return commuter::kCommuterSessionRetry;
  }
  if (result == PrepareEmitResult_Pending) return commuter::kCommuterSessionWaitProxyAuth;
  request->SetHttpStatus(CQVHttpRequestThread::kPrepareFailedStatus);
  return commuter::kCommuterSessionGiveUp;
}

void CQVHttpRequestRunner::sink_commuter_session_will_working(commuter::commuter_curlsession* /*session*/,
                                                              void* request) {
  if (request == nullptr) return;
  if (HandleCommuterPrepare(AsRequest(request)) == commuter::kCommuterSessionGiveUp) {
    if (auto engine = commuter::GetProcessCommuterEngine()) {
      (void)engine->commuter_control_session(AsRequest(request)->GetRequestID().str(), kCommuterOpCancel,
                                             FS_CancelReason_InitializationFailed);
    }
  }
}

void CQVHttpRequestRunner::sink_commuter_session_will_canceled(commuter::commuter_curlsession* /*session*/, int reason,
                                                               void* request) {
  if (request == nullptr) return;
  AsRequest(request)->CancelRequest(static_cast<FS_CancelReason>(reason));
  int success = 0;
  int second = 0;
  AsRequest(request)->ExecuteComplete(CURLE_OK, success, second);
}

// Any thread: the heartbeat of whichever runner delivers, or the engine's stop.
void CQVHttpRequestRunner::DeliverCommuterResult(commuter::commuter_curlsession* session, IHttpRequest* request) {
  if (clearing_.load()) return;
  {
    Vek::CAutoLock guard(lock_);
    if (request->IsPersistentTransfer() != 0 && request->GetRequestID() == adv_download_request_id_) {
      adv_download_request_id_.Empty();
    }
  }
  // A download that resumed from its resume file is told apart by the reports.
  if (session != nullptr && session->resumed_mark() != 0) request->MarkCommuterCancel();
  if (IsRequestHubEnabled()) {
    hub_.OnRequestFinished(request);
  } else {
    responses_.PushBack(request);
    // Within this runner's own HeartBeat the queue is drained right after; from anywhere else
    // (another runner's heartbeat or ClearAll) the owner is woken.
    if (t_heartbeat_runner != this) RequestDelivery();
  }
}

void CQVHttpRequestRunner::sink_commuter_session_did_completed(commuter::commuter_curlsession* session, int /*result*/,
                                                               void* request) {
  if (request != nullptr) DeliverCommuterResult(session, AsRequest(request));
}

void CQVHttpRequestRunner::sink_commuter_session_did_canceled(commuter::commuter_curlsession* session, int /*result*/,
                                                              void* request) {
  if (request != nullptr) DeliverCommuterResult(session, AsRequest(request));
}

int CQVHttpRequestRunner::sink_commuter_session_will_failed(commuter::commuter_curlsession* /*session*/, int result,
                                                            void* request) {
  if (request == nullptr) return commuter::kCommuterSessionGiveUp;
  IHttpRequest* r = AsRequest(request);
  int success = 0;
  int second = 0;
  r->ExecuteComplete(CommuterCompletionCode(result, false), success, second);
  if (r->FailedForTriedTooManyTimes() != 0) return commuter::kCommuterSessionGiveUp;
  if (r->FailedForProxyNeedAuth() != 0) {
    if (r->NeedPromptProxyAuth() != 0) {
      (void)ReportProxyAuthFailure(r);
      return commuter::kCommuterSessionWaitProxyAuth;
    }
    return HandleCommuterPrepare(r);
  }
  if (r->FailedForWaitingProxyConfig() != 0) return commuter::kCommuterSessionRetry;
  if (r->FailedForProxyConnectionFailed() != 0) return HandleCommuterPrepare(r);
  return commuter::kCommuterSessionGiveUp;
}

void CQVHttpRequestRunner::sink_commuter_session_will_completed(commuter::commuter_curlsession* session, int result,
                                                                void* request) {
  if (request == nullptr || session == nullptr) return;
  // A session whose failure the will_failed answer already completed is not completed twice.
  if (session->failure_mark() == commuter::kFailureMark) return;
  int success = 0;
  int second = 0;
  AsRequest(request)->ExecuteComplete(CommuterCompletionCode(result, true), success, second);
}

void CQVHttpRequestRunner::sink_commuter_request_header_completed(commuter::commuter_curlhandle* /*handle*/,
                                                                  void* request) {
  if (request == nullptr) return;
  IHttpRequest* r = AsRequest(request);
  if (r->GetRequestType() == kKindCommuterOnly) r->CurlRequest().SinkFileSize(r->CurlRequest().GetLocalSavingPath());
}

void CQVHttpRequestRunner::sink_commuter_request_proxy_auth_changed(commuter::commuter_curlhandle* /*handle*/,
                                                                    int status, void* request) {
  if (request == nullptr || status == commuter::kCommuterProxyAuthUnchanged) return;
  if (status == commuter::kCommuterProxyAuthCancelled) AsRequest(request)->NotifyCancelToInputAuth();
  if (HandleCommuterPrepare(AsRequest(request)) == commuter::kCommuterSessionGiveUp) {
    if (auto engine = commuter::GetProcessCommuterEngine()) {
      (void)engine->commuter_control_session(AsRequest(request)->GetRequestID().str(), kCommuterOpCancel,
                                             FS_CancelReason_InitializationFailed);
    }
  }
}

}  // namespace QV_webservice::httprequest
