/*
 * Sorts each request onto a lane, completes it at once, or leaves it in the limiter's delay queue,
 * from which a posted task feeds it back through the same sorting. The lanes are made in Init,
 * which has to run first, because the scheduler starts out stopped and places nothing. Lane health
 * callbacks move the queue of a frozen lane to its fallback. Whatever the scheduler completes
 * itself goes through Finish to the delegate, just as the lanes' own results reach that delegate.
 */
#include "wNet/RequestHub/request_scheduler.h"

#include "ambit/log.h"
#include "vekbiz/experiment.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/request/http_request.h"
#include "wNet/request/http_request_thread.h"
#include "wNet/request/trace_points.h"

namespace wNet {

namespace {

using QV_webservice::httprequest::IHttpRequest;

constexpr const char* kSchedulerSource = "client-app-common/wNet/RequestHub/wHttpRequestScheduler";
constexpr const char* kThreadOptExperiment = "OptimizeWNetThreadModel";

// A null lane counts as not frozen, so callers still have to test for null before using it.
bool Frozen(wHttpThreadMgr::Lane* lane) { return lane != nullptr && lane->GetHealthyChecker()->IsFrozen(); }

}  // namespace

wHttpRequestScheduler::wHttpRequestScheduler() : alive_(std::make_shared<wHttpRequestScheduler*>(this)) {
  // The key is built with this object's address, so the destructor can remove this scheduler's
  // tasks without touching those of another instance.
  task_key_ = vorltask::GenerateUniqueKey(
      MakeTaskLocation(kSchedulerSource, kTaskKeyLine, MakeTaskNameWithPointer(this, "GenDelayConsumingTask")));
}

wHttpRequestScheduler::~wHttpRequestScheduler() {
  // Dropping the token first makes any re-dispatch task that still runs find an expired weak
  // pointer and return, instead of calling into a half-destroyed object.
  alive_.reset();
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) manager->RemoveTasksByKey(task_key_, 0);
  // Requests still held or on lanes (no StopAll came) are completed; what the hub cannot deliver
  // stays its owner's.
  StopAll();
}

int wHttpRequestScheduler::Init(void* /*sink*/, wHttpThreadDelegate* delegate) {
  stopped_ = false;
  stopping_ = false;
  delegate_ = delegate;
  threads_.SetDelegate(delegate);
  limiter_.Init();
  // Read once per Init and before any lane is made, since it decides which lanes exist. When on,
  // "high" and "normal" are created here and "reserve" only appears once "high" freezes; when off,
  // "low", "reserve" and "w_xfer" are created as well.
  thread_opt_ = false;
  if (ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr()) {
    thread_opt_ = experiments->IsExperimentEnabled(kThreadOptExperiment);
  }
  if (Lane* high = threads_.GetOrCreateThread(kLaneHigh, kLaneTypeThree)) {
    high->GetHealthyChecker()->SetHealthEventCallback(
        [this](wHealthyCheckerEvent& e, wHttpThreadStat* s) { return OnHighLaneHealthEvent(e, s); });
  }
  if (!thread_opt_) {
    if (Lane* low = threads_.GetOrCreateThread(kLaneLow, kLaneTypeThree)) {
      low->GetHealthyChecker()->SetHealthEventCallback(
          [this](wHealthyCheckerEvent& e, wHttpThreadStat* s) { return OnLowLaneHealthEvent(e, s); });
    }
    (void)threads_.GetOrCreateThread(kLaneReserve, kLaneTypeThree);
  }
  (void)threads_.GetOrCreateThread(kLaneNormal, kLaneTypeTwo);
  creating_runner_.clear();
  // Re-dispatch tasks are posted to the runner that called Init; without a task manager or a named
  // runner they go to the main thread's runner.
  if (vorltask::GetQXTManager() != nullptr) creating_runner_ = vorltask::GetRunnerNameOfCurrentThread();
  if (creating_runner_.empty()) creating_runner_ = vorltask::kMainThreadRunner;
  if (Lane* transfer = TransferLane()) transfer->SetAsTransferLane();
  return 0;
}

wHttpRequestScheduler::Lane* wHttpRequestScheduler::TransferLane() {
  // With the thread option on, transfers share "normal", so Init's transfer mark lands on that
  // lane too.
  return thread_opt_ ? threads_.GetOrCreateThread(kLaneNormal, kLaneTypeTwo)
                     : threads_.GetOrCreateThread(kLaneTransfer, kLaneTypeTwo);
}

// Checks run from most to least privileged, and the first match decides the lane.
// ConsumeDelayedRequests passes restamp as true for requests that have already waited, which
// renews their start stamp and is also told to the limiter.
wScheduleResult wHttpRequestScheduler::ScheduleRequest(IHttpRequest* request, bool restamp) {
  if (request == nullptr || stopped_ || stopping_) return wScheduleResult_NotPlaced;
  WLOG(3, "2QnmnjSPwMi", << "requesthub schedule request, ID=" << request->GetRequestID()
                         << " thread_opt=" << (thread_opt_ ? "on" : "off"));
  request->SetIsEmitted(1);
  if (restamp) request->RenewStartStamp();
  const bool exempt = request->IsPersistentTransfer() != 0;

  // Urgent: never meets server limiting nor the hub limiter.
  if (request->GetPriority() == kPriorityUrgent && !exempt && request->IsFileTransferRequest() == 0) {
    if (Lane* target = threads_.GetOrCreateThread(kLaneHigh, kLaneTypeThree)) {
      if (Frozen(target)) {
        Lane* reserve = threads_.GetOrCreateThread(kLaneReserve, kLaneTypeThree);
        // Reserve is used only if it is itself healthy. With both lanes frozen the request stays
        // on "high" and waits there.
        if (reserve != nullptr && !Frozen(reserve)) {
          target = reserve;
          WebRequestTelemetryReporter::GetInstance().ReportLaneSwitch(kLaneSwitchRouted, 1, kLaneHigh, kLaneReserve, kLaneSwitchLast);
        }
      }
      target->AddRequest(request);
      return wScheduleResult_Placed;
    }
  }

  if (ratelimit::CheckL3RateLimit(request)) {
    // Blocked by the server's limits: it reaches its owner now, as a failure carrying the decision.
    Finish(request);
    // Reported as placed although no lane has it: the delegate has already received the request,
    // so the caller must neither keep nor complete it.
    return wScheduleResult_Placed;
  }

  // The download engine marks its requests by their owner context (their creation type is the
  // download's own, 890 by default); a request created with the kind as its type counts too.
  if (request->GetRequestType() == kKindDownloadEngine || request->GetOwnerContext() == kKindDownloadEngine) {
    Lane* transfer = TransferLane();
    if (transfer == nullptr) return wScheduleResult_NotPlaced;
    transfer->AddRequest(request);
    return wScheduleResult_Placed;
  }
  if (exempt || request->IsWebSocketRequest() != 0) {
    // Set before the request is queued, because the lane may start on it as soon as AddRequest is
    // called.
    request->SetPriority(kPriorityExempt);
    if (Lane* normal = threads_.GetOrCreateThread(kLaneNormal, kLaneTypeTwo)) {
      normal->AddRequest(request);
      return wScheduleResult_Placed;
    }
  }

  // A refusal means the limiter now holds the request. One pending task serves the whole queue, so
  // ten refusals in a row post one task, and the emitted mark set above is taken back until the
  // next attempt.
  if (!limiter_.Check(request, restamp)) {
    if (!delay_task_posted_) GenDelayConsumingTask();
    request->SetIsEmitted(0);
    return wScheduleResult_Delayed;
  }
  request->SetPriority(kPriorityAdmitted);
  Lane* target = nullptr;
  if (thread_opt_) {
    target = threads_.GetOrCreateThread(kLaneNormal, kLaneTypeTwo);
  } else {
    target = threads_.GetOrCreateThread(kLaneLow, kLaneTypeOne);
    // Same detour as for urgent requests, from "low" to "normal". A null target passes this test
    // as not frozen and is caught below.
    if (Frozen(target)) {
      Lane* normal = threads_.GetOrCreateThread(kLaneNormal, kLaneTypeTwo);
      if (normal != nullptr && !Frozen(normal)) {
        target = normal;
        WebRequestTelemetryReporter::GetInstance().ReportLaneSwitch(kLaneSwitchRouted, 1, kLaneLow, kLaneNormal, kLaneSwitchLast);
      }
    }
  }
  if (target == nullptr) {
    request->SetIsEmitted(0);
    return wScheduleResult_NotPlaced;
  }
  target->AddRequest(request);
  return wScheduleResult_Placed;
}

void wHttpRequestScheduler::GenDelayConsumingTask() {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  std::weak_ptr<wHttpRequestScheduler*> alive = alive_;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = MakeTaskLocation(kSchedulerSource, kRedispatchTaskLine, "GenDelayConsumingTask"),
                         .unique_key = kLibraryTaskKey,
                         .delay_ms = kRedispatchDelayMs,
                         .keys = {task_key_}},
      [alive]() {
        if (std::shared_ptr<wHttpRequestScheduler*> self = alive.lock()) (*self)->ConsumeDelayedRequests();
      });
  // The flag is set only after a successful post. If there is no manager or the post fails, it
  // stays false and the next refused request tries again.
  if (task != nullptr && manager->PostTask(creating_runner_, task)) delay_task_posted_ = true;
}

void wHttpRequestScheduler::ConsumeDelayedRequests() {
  // Cleared before the requests are scheduled, so that one refused again inside the loop can post
  // the next task.
  delay_task_posted_ = false;
  if (stopped_) return;
  std::vector<IHttpRequest*> due;
  (void)limiter_.TakeDueRequests(due);
  for (auto it = due.rbegin(); it != due.rend(); ++it) {
    // A request that can no longer be placed (the hub is stopping) still reaches its owner.
    if (ScheduleRequest(*it, true) == wScheduleResult_NotPlaced) CompleteAsCancelled(*it, FS_CancelReason_Default);
  }
  // Covers requests that were not yet due. If a refusal in the loop has already posted a task, the
  // flag prevents a second one.
  if (limiter_.DelayedCount() != 0 && !delay_task_posted_) GenDelayConsumingTask();
}

int wHttpRequestScheduler::CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  if (stopped_) return 0;
  // The delay queue is searched first because a held request is on no lane. Otherwise every lane
  // gets the id, and the answer is 1 even if none of them knows it.
  if (IHttpRequest* held = limiter_.RemoveDelayedRequest(id)) {
    CompleteAsCancelled(held, reason);
    return 1;
  }
  threads_.ForEachThread([&](Lane* lane) { lane->CancelRequest(id, reason); });
  return 1;
}

// The cancel reason is set before completion, so ExecuteComplete works on a request already marked
// cancelled; the transfer code passed is CURLE_OK, and both result values are ignored.
void wHttpRequestScheduler::CompleteAsCancelled(IHttpRequest* request, FS_CancelReason reason) {
  request->CancelRequest(reason);
  int success = 0;
  int second = 0;
  request->ExecuteComplete(CURLE_OK, success, second);
  Finish(request);
}

void wHttpRequestScheduler::Finish(IHttpRequest* request) {
  // Recorded before the handover: once the delegate has the request, another thread may deliver
  // it, so it must not be touched afterwards.
  RecordTraceInt(&request->GetDiagnosticRecord(), kTraceLifecycleState, kLifecyclePushedToResponseQueue);
  if (delegate_ != nullptr) delegate_->OnHttpRequestFinished(request);
}

void wHttpRequestScheduler::OnNetworkStateChanged() {
  threads_.ForEachThread([](Lane* lane) { lane->OnNetworkStateChanged(); });
}

void wHttpRequestScheduler::NotifyProxyAuthInfoUpdated(int cancelled) {
  // This and the setters below reach the lanes that exist at the time of the call; the scheduler
  // keeps no copy of the value for lanes created later.
  if (!stopped_) threads_.ForEachThread([&](Lane* lane) { lane->NotifyProxyAuthInfoUpdated(cancelled); });
}

void wHttpRequestScheduler::PauseAdvancedDownloading() {
  if (!stopped_) threads_.ForEachThread([](Lane* lane) { lane->PauseAdvancedDownload(); });
}

void wHttpRequestScheduler::ResumeAdvancedDownloading() {
  if (!stopped_) threads_.ForEachThread([](Lane* lane) { lane->ResumeAdvancedDownload(); });
}

void wHttpRequestScheduler::SetNetSpeedLimit(int on) {
  if (!stopped_) threads_.ForEachThread([&](Lane* lane) { lane->SetNetSpeedLimit(on); });
}

void wHttpRequestScheduler::SetAdvDownloadSpeedLimit(int value) {
  if (!stopped_) threads_.ForEachThread([&](Lane* lane) { lane->SetSpeedLimitMode(value); });
}

void wHttpRequestScheduler::SetLimited(int limited) {
  if (!stopped_) threads_.ForEachThread([&](Lane* lane) { lane->SetAdvDownloadLimit(limited); });
}

void wHttpRequestScheduler::MarkAsNoDirectConnection() {
  if (!stopped_) threads_.ForEachThread([](Lane* lane) { lane->MarkAsNoDirectConnection(); });
}

void wHttpRequestScheduler::DisableWorkerThreadPollDelay(int disable) {
  if (!stopped_) threads_.ForEachThread([&](Lane* lane) { lane->DisableWorkerThreadPollDelay(disable); });
}

void wHttpRequestScheduler::StopAll() {
  // Set first, so that a delegate reacting to a cancelled request cannot place new work while the
  // queues are being emptied.
  stopped_ = true;
  std::vector<IHttpRequest*> held;
  limiter_.TakeAllDelayed(held);
  for (IHttpRequest* request : held) CompleteAsCancelled(request, FS_CancelReason_Default);
  std::vector<IHttpRequest*> handedBack;
  threads_.StopAllThreads(handedBack);
  for (IHttpRequest* request : handedBack) CompleteAsCancelled(request, FS_CancelReason_Default);
}

void wHttpRequestScheduler::NotifyStopThread() {
  // Unlike stopped, this still lets cancels and the re-dispatch task through, so a held request
  // that falls due is completed as cancelled rather than left waiting.
  stopping_ = true;
  threads_.ForEachThread([](Lane* lane) {
    lane->Stop();
    // Without this, a health event on a stopping lane could still move its queue or create a
    // fallback lane.
    lane->GetHealthyChecker()->SetHealthEventCallback(nullptr);
  });
}

void wHttpRequestScheduler::AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) {
  limiter_.AddRequestRatelimitPolicy(policies);
}

void wHttpRequestScheduler::RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) {
  limiter_.RemoveRequestRatelimitPolicy(name);
}

bool wHttpRequestScheduler::OnHighLaneHealthEvent(wHealthyCheckerEvent& /*event*/, wHttpThreadStat* /*stat*/) {
  return MoveFrozenLane(kLaneHigh, kLaneReserve);
}

bool wHttpRequestScheduler::OnLowLaneHealthEvent(wHealthyCheckerEvent& /*event*/, wHttpThreadStat* /*stat*/) {
  return MoveFrozenLane(kLaneLow, kLaneNormal);
}

// Compares the fallback's name by content to give it the same lane type as Init does. Answers
// false when stopped, when a lane is absent or when the lane is no longer frozen, and true without
// moving anything when the fallback is frozen too.
bool wHttpRequestScheduler::MoveFrozenLane(const char* laneName, const char* fallbackName) {
  if (stopped_) return false;
  Lane* fallback = threads_.GetOrCreateThread(fallbackName, std::string(fallbackName) == kLaneReserve ? kLaneTypeThree
                                                                                                      : kLaneTypeTwo);
  Lane* lane = threads_.Find(laneName);
  if (lane == nullptr || fallback == nullptr || !Frozen(lane)) return false;
  if (Frozen(fallback)) return true;
  // Reported before the move, while the count is still that of the frozen lane: with 12 requests
  // queued on "high", the report carries 12.
  WebRequestTelemetryReporter::GetInstance().ReportLaneSwitch(kLaneSwitchMovedQueue, static_cast<int64_t>(lane->GetQueuedCount()), laneName,
                             fallbackName, kLaneSwitchLast);
  return lane->MoveQueuedRequestsTo(fallback);
}

}  // namespace wNet
