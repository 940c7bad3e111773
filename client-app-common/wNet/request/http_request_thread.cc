/*
 * A worker thread runs many HTTP and WebSocket requests at once over one libcurl multi handle.
 * Other threads queue requests, record cancels or change flags and then call Wake; the loop in
 * ThreadProc picks the changes up and drives the transfers. A request goes from incoming_, perhaps
 * through the delay and pending lists, to preparation, which parks it, fails it or joins it to
 * running_; completion delivers it through Finish, prepares it again or sets it waiting.
 * state_lock_ covers the flags and cancel map, delay_lock_ the delayed lists and multi_lock_ the
 * handle swap, while running_, parked_ and proxy_auth_wait_list_ have no lock and belong to the
 * loop.
 */
#include "wNet/request/http_request_thread.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "ambit/log.h"
#include "vekbiz/experiment.h"
#include "vekbiz/policy.h"
#include "veklib/thread_monitor.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/proxy/proxy_auth_info_store.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/http_request.h"
#include "wNet/request/ipv4_retry_switch.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/master_slave_mgr.h"
#include "wNet/request/trace_points.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

// Host policy: retry over IPv4 after a TLS connect error on an IPv6 connection.
// libcurl's IP preference plus one: IPv4 only.
constexpr int kIpPreferenceV4 = 1;
// The experiment that retries every request that ended with error 35.
constexpr const char* kRetryError35Experiment = "EnableRequestsRetryForCurlError35";

// Log lines use this in place of the raw URL. Without the URL utilities the result is an empty
// string, so a log line loses its URL rather than showing it unmasked.
std::string MaskedUrl(IHttpRequest* request) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  return utils != nullptr ? utils->MaskUrlForLog(request->GetUrl().view()) : std::string();
}

void Trace(IHttpRequest* request, int id, int value) {
  wNet::RecordTraceInt(&request->GetDiagnosticRecord(), id, value);
}

void TraceSendTime(IHttpRequest* request) {
  wNet::RecordTraceText(&request->GetDiagnosticRecord(), wNet::kTraceSendTime, wNet::FormatTraceTime(Vek::Time::Now()));
}

// With no experiment manager the answer is no, and a TLS connect error then gets only the IPv6 to
// IPv4 retry.
bool RetryError35Enabled() {
  ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr();
  return experiments != nullptr && experiments->IsExperimentEnabled(kRetryError35Experiment);
}

bool Erase(std::vector<IHttpRequest*>& list, IHttpRequest* request) {
  auto it = std::find(list.begin(), list.end(), request);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Removes the first request with this id and hands it to the caller, who must then place or finish
// it, as no list holds it any more. The caller also takes the lock when the list needs one. Null
// means the id is not in this list.
IHttpRequest* TakeById(std::vector<IHttpRequest*>& list, const Vek::CStringT<wchar_t>& id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetRequestID() == id) {
      IHttpRequest* found = *it;
      list.erase(it);
      return found;
    }
  }
  return nullptr;
}

}  // namespace

// Reads back the proxy and credentials the failed transfer used and reports them as rejected. The
// provider's answer is returned because the caller must know whether to wait for an outside
// notification or to go on at once.
int ReportProxyAuthFailure(IHttpRequest* request) {
  ProxyType type = ProxyType_Direct;
  Vek::CStringT<char> host;
  unsigned port = 0;
  Vek::CStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  request->CurlRequest().GetProxyInfo(type, host, port, user, password);
  return VorlProxy::ProxyProvider::GetInstance().ProxyAuthFailed(type, host, port,
                                                                 Vek::CSensitiveStringT<char>(user.view()), password);
}

// Finished requests of a worker made this way go to responseQueue; the other constructor sets a
// delegate, which Finish prefers. In both, the wake token points back at the worker, so callbacks
// can hold the token instead of the worker itself.
CQVHttpRequestThread::CQVHttpRequestThread(const Vek::CStringT<char>& name,
                                           Vek::CVekSaftyDeque<IHttpRequest*>* responseQueue)
    : response_queue_(responseQueue),
      name_(name),
      multi_(std::make_unique<CQXCurlMultiObj>()),
      wake_token_(std::make_shared<WakeToken>()) {
  wake_token_->worker = this;
}

CQVHttpRequestThread::CQVHttpRequestThread(const Vek::CStringT<char>& name, wNet::wHttpThreadDelegate* delegate,
                                           int laneType)
    : priority_(Vek::VekThread_Priority_High),
      name_(name),
      delegate_(delegate),
      lane_type_(laneType),
      multi_(std::make_unique<CQXCurlMultiObj>()),
      wake_token_(std::make_shared<WakeToken>()) {
  wake_token_->worker = this;
}

// The order matters. Clearing the token under its lock first waits for a proxy callback that is
// inside Wake and turns later ones into no-ops. The thread is then stopped and joined, and only
// after that is the multi handle destroyed, because the loop uses it until its last pass.
CQVHttpRequestThread::~CQVHttpRequestThread() {
  {
    std::lock_guard guard(wake_token_->lock);
    wake_token_->worker = nullptr;
  }
  StopAndWake();
  thread_.Join();
  // Requests still held are the owner's; their easy handles leave the multi handle with it.
  std::lock_guard guard(multi_lock_);
  multi_.reset();
}

int CQVHttpRequestThread::Start() {
  // Fixed before the thread exists, since this value chooses between the event-driven and the
  // polling mode for both the loop and its callers, and they read it without a lock.
  wakeup_available_ = wakeup_use_ != 0 && multi_->IsWakeupAvailable();
  {
    Vek::CAutoLock guard(state_lock_);
    // Set before the thread is created: ThreadProc clears the flag when it ends, and setting it
    // afterwards could overwrite that. A stop requested before Start is not cleared here, so the
    // loop would leave at its first check.
    running_flag_ = 1;
  }
  if (!thread_.CreateWithMonitor(this, priority_, name_.c_str()) || !thread_.IsValid()) {
    Vek::CAutoLock guard(state_lock_);
    running_flag_ = 0;
    WLOG(1, "Wt1nGx5RbQ2", << "no thread could be made for the worker " << name_);
    return 0;
  }
  return 1;
}

void CQVHttpRequestThread::WaitForStop() { thread_.Join(); }

// Turns 0 as soon as a stop is requested, although the thread may still be finishing its current
// pass. Use WaitForStop to know that it has ended.
int CQVHttpRequestThread::IsRunning() {
  Vek::CAutoLock guard(state_lock_);
  return running_flag_ != 0 && stop_requested_ == 0 ? 1 : 0;
}

void CQVHttpRequestThread::SetLaneValue(int value) {
  Vek::CAutoLock guard(state_lock_);
  lane_value_ = value;
}

void CQVHttpRequestThread::StopAndWake() {
  {
    Vek::CAutoLock guard(state_lock_);
    stop_requested_ = 1;
  }
  Wake();
}

void CQVHttpRequestThread::SetNetSpeedLimit(int on) {
  Vek::CAutoLock guard(state_lock_);
  SetSpeedLimitMode(on != 0 ? kSpeedLimitNet : 0);
}

void CQVHttpRequestThread::SetSpeedLimitMode(int mode) {
  {
    Vek::CAutoLock guard(state_lock_);
    speed_limit_mode_ = mode;
    limit_changed_ = 1;
  }
  Wake();
}

void CQVHttpRequestThread::SetAdvDownloadLimit(int limit) {
  {
    Vek::CAutoLock guard(state_lock_);
    adv_download_limit_ = limit;
  }
  Wake();
}

void CQVHttpRequestThread::PauseAdvancedDownload() {
  {
    Vek::CAutoLock guard(state_lock_);
    adv_download_paused_ = 1;
  }
  Wake();
}

void CQVHttpRequestThread::ResumeAdvancedDownload() {
  {
    Vek::CAutoLock guard(state_lock_);
    adv_download_paused_ = 0;
  }
  Wake();
}

void CQVHttpRequestThread::MarkAsNoDirectConnection() {
  Vek::CAutoLock guard(state_lock_);
  no_direct_connection_ = 1;
}

// Leaves one answer for ProcessProxyAuthWaitList, which takes it on the worker's thread. A second
// call before that replaces the first, so an update followed by a cancel is seen as a cancel.
void CQVHttpRequestThread::NotifyProxyAuthInfoUpdated(int cancelled) {
  {
    Vek::CAutoLock guard(state_lock_);
    proxy_auth_state_ = cancelled != 0 ? kProxyAuthInputCancelled : kProxyAuthUpdated;
  }
  Wake();
}

// Counts queued and running requests. At the end of each pass the flag is set again from running_
// alone, so requests that are only delayed, parked or waiting for proxy credentials do not make
// the worker count as busy.
int CQVHttpRequestThread::HasJob() {
  return incoming_.IsEmpty() && has_running_requests_.load(std::memory_order_acquire) == 0 ? 0 : 1;
}

void CQVHttpRequestThread::AddRequest(IHttpRequest* request) {
  if (request == nullptr) return;
  request->AddRouteRecord(kRouteQueued, name_);
  // A WebSocket request reaches its worker through the driver in both modes: its stream cancels
  // through it when the connection ends, and wakes it for queued frames (event-driven mode).
  if (request->IsWebSocketRequest() != 0) request->CurlRequest().AttachDriver(this);
  if (wakeup_available_ && request->IsWebSocketRequest() != 0) {
    WLOG(3, "Wt2hKd7VmC4", << "[CQVHttpRequestThread::AddRequest] websocket request url:" << MaskedUrl(request));
  }
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) {
    recorder->SetEmitTime(request->GetRequestID(), Vek::Time::Now().InMillisecondsSinceUnixEpoch());
  }
  if (request->GetRequestType() == kKindDriverAttached) request->CurlRequest().AttachDriver(this);
  // A download paused by its full stream is resumed from the reader's thread, which wakes the
  // worker through the driver.
  if (request->getURLLoaderClient() != nullptr) request->CurlRequest().AttachDriver(this);
  // A streamed upload body is resumed through the driver (UnpauseCurlRead), on this thread.
  if (request->getResUploaderClient() != nullptr) request->CurlRequest().AttachDriver(this);
  wNet::RecordTraceTime(&request->GetDiagnosticRecord(), wNet::kTraceQueuedTime, Vek::Time::Now());
  // The last step before the wake-up: once queued, the request can be taken by the worker at once,
  // so its driver and trace values must already be in place.
  incoming_.PushBack(request);
  Wake();
}

// Only records the wish; ProcessCancels carries it out on the worker's thread. A second cancel for
// the same id before that pass replaces the reason, and an id the worker does not hold is dropped
// by that pass.
void CQVHttpRequestThread::CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  {
    Vek::CAutoLock guard(state_lock_);
    cancel_map_[id] = reason;
  }
  Wake();
}

void CQVHttpRequestThread::DisableWorkerThreadPollDelay(int disable) {
  Vek::CAutoLock guard(state_lock_);
  poll_delay_ = disable != 0 ? 0 : 1;
}

void CQVHttpRequestThread::OnNetworkStateChanged() {
  network_changed_.exchange(1);
  Wake();
}

// Moves only what is still in incoming_; delayed, parked and running requests stay here. Going
// through AddRequest makes the other worker attach itself as driver where a request needs one, and
// wakes it.
bool CQVHttpRequestThread::MoveQueuedRequestsTo(IQVHttpRequestThread* other) {
  if (other == nullptr) return false;
  std::deque<IHttpRequest*> local;
  incoming_.TakeAll(local);
  for (IHttpRequest* request : local) other->AddRequest(request);
  return true;
}

// Splits the held requests by how far they got. Those still queued, delayed or pending go to
// movable; those running, parked or waiting for proxy credentials go to stranded. running_,
// parked_ and the credentials list are emptied without a lock, so the loop must not be working on
// them at the same time.
void CQVHttpRequestThread::TakeHeldRequests(std::vector<IHttpRequest*>& movable,
                                            std::vector<IHttpRequest*>& stranded) {
  // The caller's vectors may already hold requests, and only the ones appended here are detached
  // below. If movable comes in with 2 entries and gains 3, detaching starts at index 2.
  const size_t firstMovable = movable.size();
  const size_t firstStranded = stranded.size();
  std::deque<IHttpRequest*> queued;
  incoming_.TakeAll(queued);
  movable.insert(movable.end(), queued.begin(), queued.end());
  {
    Vek::CAutoLock guard(delay_lock_);
    movable.insert(movable.end(), delay_list_.begin(), delay_list_.end());
    movable.insert(movable.end(), pending_list_.begin(), pending_list_.end());
    delay_list_.clear();
    pending_list_.clear();
  }
  for (IHttpRequest* request : running_) {
    multi_->RemoveHandle(request->CurlRequest().GetEasyHandle());
    stranded.push_back(request);
  }
  running_.clear();
  watched_request_ = nullptr;
  has_running_requests_.store(0, std::memory_order_release);
  for (IHttpRequest* request : parked_) {
    // Their continuation and wake-up name this worker.
    request->SetAsyncCallback(nullptr);
    request->SetAsyncContinuation(nullptr);
    stranded.push_back(request);
  }
  parked_.clear();
  stranded.insert(stranded.end(), proxy_auth_wait_list_.begin(), proxy_auth_wait_list_.end());
  proxy_auth_wait_list_.clear();
  // The driver is cleared only while it still names this worker, so a request already attached to
  // another driver keeps it.
  auto detach = [this](IHttpRequest* request) {
    if (request->CurlRequest().GetDriver() == this) request->CurlRequest().AttachDriver(nullptr);
  };
  std::for_each(movable.begin() + static_cast<std::ptrdiff_t>(firstMovable), movable.end(), detach);
  std::for_each(stranded.begin() + static_cast<std::ptrdiff_t>(firstStranded), stranded.end(), detach);
}

void CQVHttpRequestThread::WakeUp() {
  WLOG(3, "Wt3pQs9LfB6", << "[CQVHttpRequestThread::wakeup] websocket senddata wakeup");
  Wake();
}

void CQVHttpRequestThread::WakeUpForControlEvent() {
  // The flag is stored before the wake-up, so the pass that the wake-up starts finds it and runs
  // ProcessTransferLane.
  control_events_.store(1, std::memory_order_release);
  Wake();
}

// One wake-up per batch: every change is made before Wake, and the pass that follows the loop's
// wait looks at all of them, so only the first change after a wait needs to interrupt it.
void CQVHttpRequestThread::Wake() {
  // In polling mode there is nothing to interrupt: the loop's waits are bounded and a later pass
  // reads the change.
  if (!wakeup_available_) return;
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard guard(multi_lock_);
  SendWakeLocked();
}

// The caller holds multi_lock_, because RecycleMultiIfIdle swaps the handle under it and the
// destructor resets it under it. The null check covers a call after that reset.
void CQVHttpRequestThread::SendWakeLocked() {
  if (multi_ == nullptr) return;
  multi_->Wake();
  wakeups_sent_.fetch_add(1, std::memory_order_relaxed);
}

// After a wait other than the pass's own: a wake-up it swallowed is sent again, so the pass's wait
// does not sleep on changes nobody will announce again.
void CQVHttpRequestThread::RearmWake() {
  if (!wake_pending_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(multi_lock_);
  SendWakeLocked();
}

// Empties every list and gives the requests back in one vector: queued first, then delayed,
// pending, parked, waiting for credentials, and running last. As in TakeHeldRequests, several of
// these lists have no lock, so the loop must not be using them meanwhile.
void CQVHttpRequestThread::HandBackRequests(std::vector<IHttpRequest*>& out) {
  std::vector<IHttpRequest*> held;
  std::deque<IHttpRequest*> queued;
  incoming_.TakeAll(queued);
  held.assign(queued.begin(), queued.end());
  {
    Vek::CAutoLock guard(delay_lock_);
    held.insert(held.end(), delay_list_.begin(), delay_list_.end());
    held.insert(held.end(), pending_list_.begin(), pending_list_.end());
    delay_list_.clear();
    pending_list_.clear();
  }
  for (IHttpRequest* request : parked_) {
    // The continuation points at this worker.
    request->SetAsyncContinuation(nullptr);
    request->SetAsyncCallback(nullptr);
  }
  held.insert(held.end(), parked_.begin(), parked_.end());
  held.insert(held.end(), proxy_auth_wait_list_.begin(), proxy_auth_wait_list_.end());
  parked_.clear();
  proxy_auth_wait_list_.clear();
  for (IHttpRequest* request : running_) {
    // Each easy handle leaves the multi handle before its request goes back, so a later removal or
    // destruction by the new holder does not touch a transfer still listed here.
    std::lock_guard guard(multi_lock_);
    if (multi_ != nullptr) multi_->RemoveHandle(request->CurlRequest().GetEasyHandle());
    stat_.OnRunningLeft();
  }
  held.insert(held.end(), running_.begin(), running_.end());
  running_.clear();
  watched_request_ = nullptr;
  has_running_requests_.store(0, std::memory_order_release);
  for (IHttpRequest* request : held) {
    // Slaves are taken out of the lists too but not handed back, matching ProcessCancels, where
    // the master of the group carries the result.
    if (!IsSlaveOfGroup(request)) out.push_back(request);
  }
}

// ---- Delivery -----------------------------------------------------------------------------------

void CQVHttpRequestThread::Finish(IHttpRequest* request) {
  request->AddRouteRecord(kRouteFinished, name_);
  // Nothing reaches this worker through a finished upload request (it may outlive the worker).
  if (request->getResUploaderClient() != nullptr && request->CurlRequest().GetDriver() == this) {
    request->CurlRequest().AttachDriver(nullptr);
  }
  // WatchedUrl compares only pointers. If this one stayed set and a later request got the same
  // address, the loop would go on reporting the finished request's URL.
  if (request == watched_request_) watched_request_ = nullptr;
  // With a delegate the response queue is not used. In either case the request passes to the
  // receiver here and may be used or destroyed on another thread, so callers make Finish their
  // last use of it.
  if (delegate_ != nullptr) {
    delegate_->OnHttpRequestFinished(request);
    return;
  }
  if (response_queue_ == nullptr) return;
  response_queue_->PushBack(request);
  // Called after the push, so whoever is notified finds the request already in the queue.
  if (delivery_notifier_) delivery_notifier_();
}

// For requests that never joined the transfer, or have already left running_. They are delivered
// like any other, with kPrepareFailedStatus as the status, so the caller still gets an answer.
void CQVHttpRequestThread::FinishPrepareFailed(IHttpRequest* request) {
  request->SetHttpStatus(kPrepareFailedStatus);
  Trace(request, wNet::kTraceLifecycleState, RequestLifecycle_PushedToResponseQueue);
  stat_.OnFailed();
  Finish(request);
}

// ---- Preparation --------------------------------------------------------------------------------

void CQVHttpRequestThread::PrepareAndHandle(IHttpRequest* request, PreparePath path) {
  // Preparation may need a proxy that is still being resolved. Then the request parks and the same
  // path value is kept for the continuation, so the late result is handled just as an immediate
  // one would be.
  const PrepareEmitResult result = request->PrepareToExecute();
  if (result == PrepareEmitResult_Pending) {
    Park(request, path);
    return;
  }
  HandlePrepareResult(request, result, path);
}

void CQVHttpRequestThread::Park(IHttpRequest* request, PreparePath path) {
  // ProcessParked triggers this continuation on the worker's thread. It names the worker directly,
  // which is why the functions that hand parked requests away clear it first.
  request->SetAsyncContinuation(
      [this, request, path](PrepareEmitResult result) { HandlePrepareResult(request, result, path); });
  parked_.push_back(request);
  // This callback may come from another thread and after the worker is gone, so it shares
  // ownership of the token and not of the worker. Holding the token's lock during Wake keeps the
  // destructor from going on until the call is over.
  request->SetAsyncCallback([token = wake_token_]() {
    std::lock_guard guard(token->lock);
    if (token->worker != nullptr) token->worker->Wake();
  });
  // Covers a proxy that was resolved before the callback was installed: nobody would announce it
  // any more, and the request would wait for the loop's next timeout.
  if (request->IsAsyncProxyResolved()) Wake();
}

// The one handler of every preparation result: go or a policy violation joins the transfer,
// pending parks, anything else finishes the request as a preparation failure.
void CQVHttpRequestThread::HandlePrepareResult(IHttpRequest* request, PrepareEmitResult result, PreparePath path) {
  if (result == PrepareEmitResult_Pending) {
    Park(request, path);
    return;
  }
  if (result != PrepareEmitResult_Go && result != PrepareEmitResult_ProxyPolicyViolation) {
    FinishPrepareFailed(request);
    return;
  }
  // A retry skips these steps, so the trace keeps the times of the first start and the event log
  // gets a single begin entry per queued start.
  if (path != PreparePath::kRetry) {
    wNet::RecordTraceTime(&request->GetDiagnosticRecord(), wNet::kTraceAddedToMultiTime, Vek::Time::Now());
    if (path == PreparePath::kDelayed) Trace(request, wNet::kTraceLifecycleState, RequestLifecycle_Emitting);
    TraceSendTime(request);
  }
  if (!JoinTransfer(request, path)) {
    FinishPrepareFailed(request);
    return;
  }
  if (path != PreparePath::kRetry) {
    request->GetLogWithSource().AddEntry(kEventTransferStarted, kEventSubSourceCompletion, ns_event_log::EventLogPhase_Begin);
  }
}

bool CQVHttpRequestThread::JoinTransfer(IHttpRequest* request, PreparePath path) {
  CURL* easy = request->CurlRequest().GetEasyHandle();
  if (easy == nullptr) return false;
  // Set after a network change: libcurl then opens a new connection for this transfer instead of
  // reusing a cached one that may belong to the old network.
  if (fresh_connections_) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  const int advanced =
      request->GetRequestType() == kKindPersistentTransfer || request->IsPersistentTransfer() != 0 ? 1 : 0;
  if (multi_->AddHandle(easy, advanced) == 0) {
    WLOG(2, "Wt4rTb1NzH8", << "the multi handle refused a request: " << MaskedUrl(request));
    return false;
  }
  // Listed only after the multi handle accepted it, because the loop finds the owner of a finished
  // easy handle by searching running_.
  running_.push_back(request);
  stat_.OnRequestStarted(path == PreparePath::kDelayed);
  has_running_requests_.store(1, std::memory_order_release);
  // ProcessSpeedLimits acts only when the mode changes, so a download that joins later has to pick
  // up the current limit here.
  ApplySpeedOnEntry(request);
  return true;
}

// The one place a request leaves the running list, so `running` drops once per start.
void CQVHttpRequestThread::EraseRunning(IHttpRequest* request) {
  const size_t before = running_.size();
  Erase(running_, request);
  // The size is compared because RetryPrepared also comes here with requests from the credentials
  // list, which are no longer in running_. The running count must not drop a second time for them.
  if (running_.size() != before) stat_.OnRunningLeft();
  if (request == watched_request_) watched_request_ = nullptr;
}

// ---- Speed limits -------------------------------------------------------------------------------

namespace {

// Only downloads and requests read through a loader client are limited, and only if their session
// has a speed other than 0. A negative speed still returns true; ProcessSpeedLimits then uses
// kDefaultLimitedSpeed in its place.
bool TakesSpeedLimit(IHttpRequest* request, int& speed) {
  CQVCUrlRequest& curl = request->CurlRequest();
  if (curl.IsDownloadingReq() == 0 && curl.getURLLoaderClient() == nullptr) return false;
  speed = curl.GetSessionMaxSpeed();
  return speed != 0;
}

void SetTransferSpeed(IHttpRequest* request, int bytesPerSecond) { request->SetTransferSpeed(bytesPerSecond); }

}  // namespace

void CQVHttpRequestThread::ApplySpeedOnEntry(IHttpRequest* request) {
  int mode = 0;
  {
    Vek::CAutoLock guard(state_lock_);
    mode = speed_limit_mode_;
  }
  int speed = 0;
  // The session's own speed serves only as a filter here; the rate applied is the default one.
  if (mode == kSpeedLimitAdvDownload && TakesSpeedLimit(request, speed)) SetTransferSpeed(request, kDefaultLimitedSpeed);
}

void CQVHttpRequestThread::ProcessSpeedLimits() {
  int mode = 0;
  {
    Vek::CAutoLock guard(state_lock_);
    // The flag is cleared and the mode read under one lock. A change made after this point sets
    // the flag again and is handled by the next pass, so none is missed.
    if (limit_changed_ == 0) return;
    limit_changed_ = 0;
    mode = speed_limit_mode_;
  }
  for (IHttpRequest* request : running_) {
    int speed = 0;
    if (!TakesSpeedLimit(request, speed)) continue;
    if (mode == kSpeedLimitNet || mode == kSpeedLimitAdvDownload) {
      SetTransferSpeed(request, speed > 0 ? speed : kDefaultLimitedSpeed);
    } else {
      SetTransferSpeed(request, 0);
    }
  }
}

// ---- The loop -----------------------------------------------------------------------------------

void CQVHttpRequestThread::ThreadProc() {
  WLOG(3, "Wt5cMv3XqJ1", << "[CQVHttpRequestThread::ThreadProc] wakeupAvailable, value: " << (wakeup_available_ ? 1 : 0));
  for (;;) {
    int noDirect = 0;
    int paused = 0;
    {
      Vek::CAutoLock guard(state_lock_);
      // The stop is looked at once per pass, and requests still held stay in their lists for their
      // owner to collect.
      if (stop_requested_ != 0) break;
      noDirect = no_direct_connection_;
      paused = adv_download_paused_;
    }
    // Until proxy detection is complete the pass ends here, so queued requests, cancels and
    // running transfers all wait. A worker allowed to go direct skips this.
    if (noDirect != 0 && VorlProxy::ProxyProvider::GetInstance().IsProxyDetectComplete() == 0) {
      // Bounded, and woken early in the event-driven mode.
      int ignored = 0;
      if (wakeup_available_) {
        curl_multi_poll(multi_->GetMultiHandle(), nullptr, 0, kNoDirectWaitMs, &ignored);
        RearmWake();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kNoDirectWaitMs));
      }
      continue;
    }
    // The wait comes before the steps below on purpose. SocketPoll clears wake_pending_ when it
    // returns, so a change made while those steps run sends a new wake-up. Clearing it after them
    // would drop the announcement of a change they had already gone past.
    if (wakeup_available_) SocketPoll();
    ProcessNetworkChange();
    // The exchange stands first so that it runs even on a transfer lane; the other way round the
    // flag would stay set there.
    if (control_events_.exchange(0, std::memory_order_acq_rel) != 0 || transfer_lane_ != 0) ProcessTransferLane();
    ProcessSpeedLimits();
    // Cancels run before queued requests are prepared, so one that was queued and cancelled
    // between two passes is taken out of incoming_ without ever starting.
    ProcessCancels();
    ProcessWebSocketDrive();
    ThreadProc_ProcessWaitingRequests();
    ProcessParked();
    // In the event-driven mode HeartBeat_ProcessDelayRequests moves due requests to pending_list_
    // and the loop only drains it. In polling mode the loop checks the delay list itself.
    if (wakeup_available_) {
      ThreadProc_ProcessPendingRequests();
    } else {
      ThreadProc_ProcessDelayRequests_deprecated();
    }
    ProcessProxyAuthWaitList();
    ProcessAdvancedDownload(paused);

    int stillRunning = 0;
    multi_->Execute(stillRunning, paused, WatchedUrl());

    // The results are copied out first, because libcurl does not keep a message valid once a
    // handle is removed from the multi handle, and the loop below removes handles.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_->GetMultiHandle(), &left)) {
      if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);
    }
    if (!wakeup_available_ && done.empty()) {
      // Polling mode: a bounded wait that still returns early on socket activity.
      int ignored = 0;
      curl_multi_wait(multi_->GetMultiHandle(), nullptr, 0, multi_->HandleCount() == 0 ? kIdleWaitMs : kBusyWaitMs,
                      &ignored);
    }
    for (const auto& [easy, result] : done) {
      auto it = std::find_if(running_.begin(), running_.end(),
                             [easy = easy](IHttpRequest* r) { return r->CurlRequest().GetEasyHandle() == easy; });
      // For a WebSocket request a good result means only that the connection stands. It stays in
      // running_ and in the multi handle, and the handshake is sent now. With an error it is
      // completed like any other request.
      if (it != running_.end() && (*it)->IsWebSocketRequest() != 0 && result == CURLE_OK) {
        (*it)->WebSocket_SendHandShake();
        continue;
      }
      // Must come before the completion: a retry may add the same easy handle again at once, and
      // libcurl refuses a handle that is still in a multi handle.
      multi_->RemoveHandle(easy);
      ThreadProc_ProcessCompleteHandle(easy, result);
    }
    RecycleMultiIfIdle();
    has_running_requests_.store(running_.empty() ? 0 : 1, std::memory_order_release);
    // A pass that got this far shows that the loop is moving again, so an earlier freeze mark is
    // taken back.
    stat_.ClearFrozen();
  }
  if (transfer_lane_ != 0) {
    // The lane's downloads have ended: the buffers they gave back are not kept for later ones.
    wXfer::XferBufferPool::Instance().Drain();
    WLOG(3, "Wt6gLr8DkP3", << "transfer lane " << name_ << " ends");
  }
  Vek::CAutoLock guard(state_lock_);
  running_flag_ = 0;
}

// Gives Execute the masked URL of the oldest running request. The masking is done only when the
// front of running_ changes, and the text is empty when nothing runs.
const std::string& CQVHttpRequestThread::WatchedUrl() {
  IHttpRequest* front = running_.empty() ? nullptr : running_.front();
  if (front != watched_request_) {
    watched_request_ = front;
    watched_url_ = front != nullptr ? MaskedUrl(front) : std::string();
  }
  return watched_url_;
}

void CQVHttpRequestThread::SocketPoll() {
  // A fixed array bounds the poll. WebSocket connections beyond kMaxPolledSockets do not wake the
  // loop themselves, but ProcessWebSocketDrive still checks them on each pass.
  curl_waitfd fds[kMaxPolledSockets];
  std::vector<IHttpRequest*> owners;
  unsigned count = 0;
  for (IHttpRequest* request : running_) {
    if (count >= static_cast<unsigned>(kMaxPolledSockets)) break;
    if (request->IsWebSocketRequest() == 0) continue;
    curl_socket_t socket = CURL_SOCKET_BAD;
    CURL* easy = request->CurlRequest().GetEasyHandle();
    // A connection that is not up yet has no active socket. It is left out here, and the multi
    // handle watches its connecting itself.
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
      continue;
    }
    fds[count].fd = socket;
    // A connection that holds its reading is not polled for it (the bytes wait in the socket).
    fds[count].events = request->IsWebSocketReadHeld() != 0 ? 0 : CURL_WAIT_POLLIN;
    if (request->IsWebSocketWritePending() != 0) fds[count].events |= CURL_WAIT_POLLOUT;
    fds[count].revents = 0;
    // owners and fds grow together, so owners[i] is the request behind fds[i] when the events are
    // read back.
    owners.push_back(request);
    ++count;
  }
  int ready = 0;
  const CURLMcode polled = curl_multi_poll(multi_->GetMultiHandle(), count > 0 ? fds : nullptr, count, kPollTimeoutMs, &ready);
  // From here on this pass sees every change made so far; the next change wakes the loop again.
  wake_pending_.exchange(false, std::memory_order_acq_rel);
  for (unsigned i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if ((fds[i].revents & CURL_WAIT_POLLOUT) != 0 && owners[i]->IsWebSocketWritePending() != 0) {
      owners[i]->WebSocketCouldWrite();
    }
    if ((fds[i].revents & CURL_WAIT_POLLIN) != 0) owners[i]->WebSocketCouldRead();
  }
  // A failed poll may return at once, and without this pause the loop would spin.
  if (polled != CURLM_OK) std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
}

void CQVHttpRequestThread::ProcessNetworkChange() {
  if (network_changed_.exchange(0) == 0 || multi_ == nullptr) return;
  // Stock libcurl has no switch that drops the multi handle's cached connections. Instead, every
  // handle that joins from now on takes a fresh connection, and the multi handle (with its
  // connection cache) is replaced once no transfer runs on it.
  WLOG(3, "Wt7sHn2VcX5", << "network changed: connections made before are not reused (" << name_ << ")");
  fresh_connections_ = true;
}

void CQVHttpRequestThread::RecycleMultiIfIdle() {
  // The swap waits until nothing is listed and the multi handle is empty. On a busy worker it can
  // take many passes, and each transfer that joins meanwhile still gets a fresh connection.
  if (!fresh_connections_ || !running_.empty() || multi_->HandleCount() != 0) return;
  auto fresh = std::make_unique<CQXCurlMultiObj>();
  if (fresh->GetMultiHandle() == nullptr) return;
  // A new handle that could not be woken would leave the event-driven loop deaf to Wake. The old
  // one is kept instead, and the next idle pass tries again because fresh_connections_ stays set.
  if (wakeup_available_ && !fresh->IsWakeupAvailable()) return;
  {
    // Other threads use multi_ in Wake under this lock, so they see either the old or the new
    // handle, never one being destroyed.
    std::lock_guard guard(multi_lock_);
    multi_.swap(fresh);
    // A wake-up sent to the old handle is not lost with it.
    if (wake_pending_.load(std::memory_order_acquire)) SendWakeLocked();
  }
  fresh_connections_ = false;
  // `fresh` now holds the old handle: destroying it closes the connections made before the change.
}

void CQVHttpRequestThread::ProcessTransferLane() {
  for (IHttpRequest* request : running_) {
    if (request->CurlRequest().HasPendingCurlControlEvent()) request->CurlRequest().ToggleReceiveState();
  }
}

void CQVHttpRequestThread::ProcessCancels() {
  std::map<Vek::CStringT<wchar_t>, FS_CancelReason> cancels;
  {
    Vek::CAutoLock guard(state_lock_);
    if (cancel_map_.empty()) return;
    // Taken out in one step, so the lock is free while requests are cancelled and delivered, and
    // new cancels can be recorded for the next pass.
    cancels.swap(cancel_map_);
  }
  for (const auto& [id, reason] : cancels) {
    // The lists are searched one after the other until the id is found: running, queued, delayed,
    // pending, waiting for credentials, parked. A request is in one of them at a time, and each
    // search also removes it.
    IHttpRequest* found = TakeById(running_, id);
    if (found != nullptr) {
      if (found == watched_request_) watched_request_ = nullptr;
      stat_.OnRunningLeft();
    }
    if (found == nullptr) {
      const auto wanted = id;  // a structured binding cannot be captured before clang 16
      incoming_.RemoveIf([&](IHttpRequest* r) {
        // The check on found makes this take the first match only, even if two queued requests had
        // the same id.
        if (found == nullptr && r->GetRequestID() == wanted) {
          found = r;
          return true;
        }
        return false;
      });
    }
    if (found == nullptr) {
      if (wakeup_available_) {
        Vek::CAutoLock guard(delay_lock_);
        found = TakeById(delay_list_, id);
        if (found == nullptr && (found = TakeById(pending_list_, id)) != nullptr) stat_.OnPendingLeft();
      } else {
        found = TakeById(delay_list_, id);
      }
    }
    if (found == nullptr) found = TakeById(proxy_auth_wait_list_, id);
    if (found == nullptr) found = TakeById(parked_, id);
    // The request may have finished before its cancel was read; then there is nothing left to do.
    if (found == nullptr) continue;

    if (found->GetConnectionInfo().race != 0) {
      Vek::WValue::Dict params;
      params.Set("Action", "Cancel");
      found->GetLogWithSource().AddEntry(wNet::event_log::kRace, ns_event_log::EventLogPhase_None, params);
    }
    stat_.OnRequestCanceled();
    found->CancelRequest(reason);
    int success = 0;
    int second = 0;
    // A cancelled request goes through the ordinary completion too, after CancelRequest has
    // recorded the reason. Both output values are ignored, since no retry may follow a cancel.
    found->ExecuteComplete(CURLE_OK, success, second);
    // A cancelled WebSocket connection ends at once, even while its peer is silent.
    if (found->IsWebSocketRequest() != 0) ShutdownConnectOnlyConnection(found->CurlRequest().GetEasyHandle());
    multi_->RemoveHandle(found->CurlRequest().GetEasyHandle());
    Trace(found, wNet::kTraceLifecycleState, RequestLifecycle_PushedToResponseQueue);
    // A cancelled slave is not delivered: its group's master carries the result.
    if (IsSlaveOfGroup(found)) continue;
    Finish(found);
  }
}

void CQVHttpRequestThread::ProcessWebSocketDrive() {
  for (IHttpRequest* request : running_) {
    if (request->IsWebSocketRequest() == 0) continue;
    if (wakeup_available_) request->WebSocketEventDriveMode(1);
    request->WebSocket_CheckSendData();
    request->WebSocket_CheckRecvData();
  }
}

void CQVHttpRequestThread::ThreadProc_ProcessWaitingRequests() {
  IHttpRequest* request = nullptr;
  while (incoming_.PopFront(request)) {
    // Set as soon as a request leaves incoming_, so HasJob does not report an idle worker while it
    // is being prepared.
    has_running_requests_.store(1, std::memory_order_release);
    if (request->GetDelay() >= 1) {
      stat_.OnDelayed();
      const Vek::Time now = Vek::Time::Now();
      if (wakeup_available_) {
        Vek::CAutoLock guard(delay_lock_);
        delay_list_.push_back(request);
        // Shortest remaining time first, so the drains can stop at the first request that is not
        // due. One now is used for the whole sort to keep the comparisons consistent, and the
        // order holds later because all remaining times shrink at the same rate. The stable sort
        // keeps arrival order among equals.
        std::stable_sort(delay_list_.begin(), delay_list_.end(), [&](IHttpRequest* a, IHttpRequest* b) {
          return WaitingRemaining(a, now) < WaitingRemaining(b, now);
        });
      } else {
        delay_list_.push_back(request);
        std::stable_sort(delay_list_.begin(), delay_list_.end(), [&](IHttpRequest* a, IHttpRequest* b) {
          return WaitingRemaining(a, now) < WaitingRemaining(b, now);
        });
      }
      continue;
    }
    PrepareAndHandle(request, PreparePath::kQueued);
  }
}

// Milliseconds until a delayed request is due, never negative. A delay of 500 with a life of 200
// gives 300; a life of 500 or more gives 0, which means due now. A delay of 0 is always due.
int64_t CQVHttpRequestThread::WaitingRemaining(IHttpRequest* request, const Vek::Time& now) {
  const int64_t delay = request->GetDelay();
  const int64_t life = request->LifeMilliSeconds(now);
  return delay != 0 && life < delay ? delay - life : 0;
}

void CQVHttpRequestThread::ProcessParked() {
  if (parked_.empty()) return;
  // Collected before any is continued: a continuation may park its request again, and that push
  // into parked_ would invalidate the iterator of the loop below.
  std::vector<IHttpRequest*> resolved;
  for (auto it = parked_.begin(); it != parked_.end();) {
    if ((*it)->IsAsyncProxyResolved()) {
      resolved.push_back(*it);
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
  // The continuation installed when the request was parked handles the result.
  for (IHttpRequest* request : resolved) (void)request->ContinueAfterAsyncProxy();
}

void CQVHttpRequestThread::HeartBeat_ProcessDelayRequests() {
  bool moved = false;
  {
    // Works together with the event-driven mode, where the loop takes this lock for the delayed
    // lists. In polling mode the loop uses delay_list_ without it and does not drain
    // pending_list_, so due requests must not be moved there.
    Vek::CAutoLock guard(delay_lock_);
    const Vek::Time now = Vek::Time::Now();
    while (!delay_list_.empty() && WaitingRemaining(delay_list_.front(), now) == 0) {
      IHttpRequest* request = delay_list_.front();
      delay_list_.erase(delay_list_.begin());
      std::string url = MaskedUrl(request);
      wNet::log_masking::ReplaceEmailUrlPII(url);
      WLOG(3, "Wt8bFq4JwN6", << "[CQVHttpRequestThread::HeartBeat_ProcessDelayRequests], the delay request add to pending queue. Url: " << url);
      pending_list_.push_back(request);
      stat_.OnDelayDue();
      moved = true;
    }
  }
  // The worker is woken after the lock is released, so it does not wake only to wait for it. The
  // preparation itself is left to the loop.
  if (moved) Wake();
}

void CQVHttpRequestThread::ThreadProc_ProcessPendingRequests() {
  std::vector<IHttpRequest*> pending;
  {
    Vek::CAutoLock guard(delay_lock_);
    if (pending_list_.empty()) return;
    // Swapped out so that preparation, which may finish and deliver a request, runs without
    // delay_lock_. Requests that fall due meanwhile go to the emptied list for the next pass.
    pending.swap(pending_list_);
  }
  const Vek::Time now = Vek::Time::Now();
  for (IHttpRequest* request : pending) {
    WLOG(3, "Wt9kZp6TgR2", << "[CQVHttpRequestThread::ThreadProc_ProcessPendingRequests], the delay request has been emitted now. Url: "
                           << MaskedUrl(request) << " Life time:" << request->LifeMilliSeconds(now));
    stat_.OnPendingLeft();
    request->EndDelay();
    PrepareAndHandle(request, PreparePath::kDelayed);
  }
}

void CQVHttpRequestThread::ThreadProc_ProcessDelayRequests_deprecated() {
  const Vek::Time now = Vek::Time::Now();
  while (!delay_list_.empty() && WaitingRemaining(delay_list_.front(), now) == 0) {
    IHttpRequest* request = delay_list_.front();
    delay_list_.erase(delay_list_.begin());
    // Here a due request never passes through pending_list_, so both steps are counted one after
    // the other and the statistics balance as in the event-driven mode.
    stat_.OnDelayDue();
    stat_.OnPendingLeft();
    request->EndDelay();
    PrepareAndHandle(request, PreparePath::kDelayed);
  }
}

void CQVHttpRequestThread::ProcessProxyAuthWaitList() {
  // The answer is not read while nobody waits. It then stays in proxy_auth_state_ and is used by
  // the first pass that finds a waiting request.
  if (proxy_auth_wait_list_.empty()) return;
  int state = kProxyAuthNothing;
  {
    Vek::CAutoLock guard(state_lock_);
    state = proxy_auth_state_;
    proxy_auth_state_ = kProxyAuthNothing;
  }
  if (state == kProxyAuthNothing) return;
  std::vector<IHttpRequest*> waiting;
  waiting.swap(proxy_auth_wait_list_);
  for (IHttpRequest* request : waiting) {
    // A cancelled prompt is noted on the request, which is then prepared once more like the
    // others; the outcome of that attempt decides how it ends.
    if (state == kProxyAuthInputCancelled) request->NotifyCancelToInputAuth();
    RetryPrepared(request);
  }
}

// `paused` is the value this pass gives to Execute: the file starts over only when the transfer is
// really taken out.
void CQVHttpRequestThread::ProcessAdvancedDownload(int paused) {
  CURL* advanced = multi_->AdvancedDownloadHandle();
  // Once the transfer is suspended the rest is skipped, so a pause resets the file once and not on
  // every pass that it lasts.
  if (advanced == nullptr || multi_->IsSuspended()) return;
  int limit = 0;
  {
    Vek::CAutoLock guard(state_lock_);
    limit = adv_download_limit_;
  }
  for (IHttpRequest* request : running_) {
    if (request->CurlRequest().GetEasyHandle() != advanced) continue;
    // Taken out of the transfer by this pass's Execute, the download starts over once resumed:
    // its file starts over with it.
    if (paused != 0) request->ResetLocalFile();
    request->SetLimited(limit != 0 ? 1 : 0);
  }
}

// ---- Completion ---------------------------------------------------------------------------------

// A repeated preparation (credentials, next proxy, IPv4 and error-35 retries): through the one
// handler, so a pending result parks and a failure finishes instead of being dropped.
void CQVHttpRequestThread::RetryPrepared(IHttpRequest* request) {
  // The easy handle must already be out of the multi handle, as the loop ensures before
  // completion. Leaving running_ first keeps the request from being listed twice when JoinTransfer
  // adds it again.
  EraseRunning(request);
  PrepareAndHandle(request, PreparePath::kRetry);
}

// Decides what follows a transfer that has ended, and the first matching case wins: too many
// tries, TLS connect error, proxy credentials, proxy configuration pending, proxy connection
// failed, and otherwise delivery. Each way out leaves the request in exactly one place: delivered,
// prepared again, queued, or waiting for credentials.
void CQVHttpRequestThread::ThreadProc_ProcessCompleteHandle(CURL* easy, CURLcode result) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [easy](IHttpRequest* r) { return r->CurlRequest().GetEasyHandle() == easy; });
  if (it == running_.end()) return;
  IHttpRequest* request = *it;
  int success = 0;
  int second = 0;
  request->ExecuteComplete(result, success, second);
  const int code = request->GetCurlErrorCode();

  // Done before the cases below, so a retry does not pick up the stored credentials that are to be
  // dropped.
  if (request->NeedClearProxyAuthInfo() != 0) VorlProxy::ProxyProvider::GetInstance().ClearAuthInfo();

  auto finishNow = [&]() {
    Trace(request, wNet::kTraceLifecycleState, RequestLifecycle_PushedToResponseQueue);
    const int64_t life = request->LifeMilliSeconds(Vek::Time::Now());
    // Removed before Finish, because the receiver may destroy the request and running_ must not
    // keep a dangling pointer.
    EraseRunning(request);
    stat_.OnFinished(life);
    stat_.OnRequestCompleted(0);
    Finish(request);
  };

  // Tested before every retry below, so it ends a request that would otherwise be prepared again
  // and again.
  if (request->FailedForTriedTooManyTimes() != 0) {
    finishNow();
    return;
  }
  // With the experiment on, this retry applies to IPv4 and IPv6 alike and the IPv6 case below is
  // not reached.
  if (code == kCurlSslConnectError && RetryError35Enabled()) {
    RetryPrepared(request);
    return;
  }
  // Code 998 (an aborted transfer of the build used with the system) is final like any other
  // failure: the request is finished, never left listed outside the multi handle.
  if (code == kCurlSslConnectError) {
    const bool retryIPv4 = wNet::Ipv4RetryForV6TlsError();
    const std::string ip = request->CurlRequest().GetPrimaryIP();
    // An address text with a colon is IPv6. When no address was recorded, the request's own IPv6
    // setting decides.
    const bool ipv6 = !ip.empty() ? ip.find(':') != std::string::npos : request->CurlRequest().UseIPv6();
    // The preference is the stop for this retry: handle_ssl_ipv6_connect_error sets it to IPv4
    // only, so a second TLS error finishes the request.
    if (retryIPv4 && ipv6 && request->CurlRequest().GetIPTypePreference() != kIpPreferenceV4) {
      handle_ssl_ipv6_connect_error(request);
      return;
    }
  }
  if (success == 0 && request->FailedForProxyNeedAuth() != 0) {
    if (request->IsNoProxyAuthPrompt() != 0) {
      finishNow();
      return;
    }
    if (request->NeedPromptProxyAuth() != 0) {
      VorlProxy::ProxyProvider& provider = VorlProxy::ProxyProvider::GetInstance();
      if (provider.GetSink() == nullptr) {
        // Nobody can be asked for credentials: the caller gets the proxy's 407.
        WLOG(2, "Wt0vCx3HmL9", << "proxy credentials needed and no prompt available: " << MaskedUrl(request));
        finishNow();
        return;
      }
      EraseRunning(request);
      stat_.OnFinished(0);
      // The request is listed before the failure is reported, so an answer that arrives right away
      // finds it waiting on the next pass.
      proxy_auth_wait_list_.push_back(request);
      // With ProxyResult_Listed the worker sends itself the update, and the next pass retries the
      // request instead of waiting for someone else to notify it.
      if (ReportProxyAuthFailure(request) == ProxyResult_Listed) NotifyProxyAuthInfoUpdated(0);
      return;
    }
    RetryPrepared(request);
    return;
  }
  if (success == 0 && request->FailedForWaitingProxyConfig() != 0) {
    EraseRunning(request);
    stat_.OnFinished(0);
    // Put back directly and not through AddRequest, so it gets no second queue record or emit
    // time. The next pass prepares it from the start.
    incoming_.PushBack(request);
    // The proxy configuration is still pending: try again after a short bounded wait.
    int ignored = 0;
    curl_multi_poll(multi_->GetMultiHandle(), nullptr, 0, kProxyConfigWaitMs, &ignored);
    RearmWake();
    return;
  }
  if (success == 0 && request->FailedForProxyConnectionFailed() != 0) {
    RetryPrepared(request);
    return;
  }
  finishNow();
}

void CQVHttpRequestThread::handle_ssl_ipv6_connect_error(IHttpRequest* request) {
  WLOG(3, "Wt1aRk5PwD7", << "TLS connect error over IPv6, retrying over IPv4: " << MaskedUrl(request));
  request->CurlRequest().SetIPTypePreference(kIpPreferenceV4);
  RetryPrepared(request);
}

// ---- Freeze ---------------------------------------------------------------------------------------

void CQVHttpRequestThread::OnThreadFreezeDetected(const Vek::CStringT<wchar_t>& message) {
  stat_.OnFrozen(Vek::Time::Now());
  // The freeze is recorded in the statistics and the health object before the task manager is
  // looked up, so both hold even if no report can be posted.
  health_.TriggerEvent();
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  // The task carries copies: the worker may be gone by the time it runs.
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = wNet::MakeTaskLocation(__FILE__, 140, "OnThreadFreezeDetected"),
                         .unique_key = wNet::kLibraryTaskKey,
                         .immediate = 1},
      [name = std::string(name_.view()), message]() {
        Vek::MonitorStateContext_s context;
        // A message that cannot be read back gives no report at all.
        if (!context.fromMessage(message)) return;
        const std::string lineText = context.GetValue("Line");
        char* end = nullptr;
        const long line = std::strtol(lineText.c_str(), &end, 10);
        // The line must be a whole number: "140" is accepted, while an empty text or "14a", where
        // parsing stops at the "a", drops the report.
        if (lineText.empty() || end == nullptr || *end != '\0') return;
        wNet::WebRequestTelemetryReporter::GetInstance().ReportThreadFreeze(
            name, context.GetValue("request_url"), context.GetValue("Function"), static_cast<int>(line));
      });
  manager->PostTask(vorltask::kMainThreadRunner, task);
}

}  // namespace QV_webservice::httprequest
