// `wHttpRequestScheduler`: on which named lane each request the hub accepts runs.
//
// Urgent requests go to "high" (or "reserve" while "high" is frozen), download-engine transfers to
// the transfer lane, exempt and WebSocket requests to "normal", and everything else, once the hub
// limiter lets it through, to "low" (or "normal" while "low" is frozen). Non-urgent requests meet
// server limiting first, which may complete them at once. Requests the limiter refuses wait in its
// delay queue; a task on the creating runner takes them again every second.
//
// Threads: every operation on the creating runner ("main.thread.runner"), which also runs the
// re-dispatch task and the lane health callbacks; the lane map is additionally locked so the
// runner's heartbeat thread may walk it (wHttpThreadMgr). Requests are never owned: a placed request
// belongs to its lane, a held one to the delay queue, a completed one to the delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "vorltask/unique_key.h"
#include "wNet/RequestHub/http_thread_mgr.h"
#include "wNet/RequestHub/http_thread_stat.h"
#include "wNet/RequestHub/http_rate_limiter.h"
#include "wNet/request/request_types.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

// What ScheduleRequest did with a request.
enum wScheduleResult : int {
  wScheduleResult_NotPlaced = 0,  // stopped, stopping or no lane: untouched, the caller keeps it
  wScheduleResult_Placed = 1,     // on a lane, or completed at once by server limiting
  wScheduleResult_Delayed = 2,    // held in the limiter's delay queue; it comes back later
};

class wHttpRequestScheduler {
 public:
  // Lane names and types.
  static constexpr const char* kLaneHigh = "high";
  static constexpr const char* kLaneLow = "low";
  static constexpr const char* kLaneReserve = "reserve";
  static constexpr const char* kLaneNormal = "normal";
  static constexpr const char* kLaneTransfer = "w_xfer";
  static constexpr int kLaneTypeOne = 1;
  static constexpr int kLaneTypeTwo = 2;
  static constexpr int kLaneTypeThree = 3;
  // Request priorities.
  static constexpr int kPriorityExempt = 0;
  static constexpr int kPriorityAdmitted = 1;
  static constexpr int kPriorityUrgent = 2;
  // The request kind of the download engine's transfers.
  static constexpr int kKindDownloadEngine = 50029;
  // Re-dispatch period (ms) and the location lines of the scheduler's tasks.
  static constexpr int64_t kRedispatchDelayMs = 1000;
  static constexpr int kTaskKeyLine = 70;
  static constexpr int kRedispatchTaskLine = 480;
  // The lifecycle value of a request completed by the scheduler itself.
  static constexpr int kLifecyclePushedToResponseQueue = 8;
  // Lane-switch kinds of the telemetry report, and the report's last field.
  static constexpr int kLaneSwitchMovedQueue = 1;  // a health event moved a frozen lane's queue
  static constexpr int kLaneSwitchRouted = 2;      // one request was routed around a frozen lane
  static constexpr int64_t kLaneSwitchLast = 1;

  wHttpRequestScheduler();
  virtual ~wHttpRequestScheduler();
  wHttpRequestScheduler(const wHttpRequestScheduler&) = delete;
  wHttpRequestScheduler& operator=(const wHttpRequestScheduler&) = delete;

  // Clears stopped, configures the limiter and creates the lanes. Answers 0.
  int Init(void* sink, wHttpThreadDelegate* delegate);
  [[nodiscard]] virtual wScheduleResult ScheduleRequest(QV_webservice::httprequest::IHttpRequest* request,
                                                        bool restamp = false);
  // 0 when stopped, else 1: a held request completes as cancelled at once through the delegate;
  // otherwise every lane is told.
  virtual int CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason);
  virtual void OnNetworkStateChanged();
  virtual void NotifyProxyAuthInfoUpdated(int cancelled);
  virtual void PauseAdvancedDownloading();
  virtual void ResumeAdvancedDownloading();
  virtual void SetNetSpeedLimit(int on);
  virtual void SetAdvDownloadSpeedLimit(int value);
  virtual void SetLimited(int limited);
  virtual void MarkAsNoDirectConnection();
  virtual void DisableWorkerThreadPollDelay(int disable);

  // The hub's ClearAll: stopped; every held request completes as cancelled through the delegate;
  // the lanes stop and are deleted, and what they still held completes as cancelled too.
  void StopAll();
  // The hub's NotifyStopThread: lanes are asked to stop (not joined) and lose their health
  // callbacks; from now on ScheduleRequest places nothing.
  void NotifyStopThread();
  bool IsStopped() const { return stopped_; }

  void AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies);
  void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name);

  // The lane health callbacks (installed on "high" and "low" by Init).
  bool OnHighLaneHealthEvent(wHealthyCheckerEvent& event, wHttpThreadStat* stat);
  bool OnLowLaneHealthEvent(wHealthyCheckerEvent& event, wHttpThreadStat* stat);

  // The re-dispatch task's body (posted by GenDelayConsumingTask).
  void ConsumeDelayedRequests();

  wHttpThreadMgr& Threads() { return threads_; }
  wHttpRateLimiter& Limiter() { return limiter_; }
  bool ThreadOptimised() const { return thread_opt_; }
  bool DelayTaskPosted() const { return delay_task_posted_; }

 private:
  using Lane = wHttpThreadMgr::Lane;
  void GenDelayConsumingTask();
  bool MoveFrozenLane(const char* lane, const char* fallback);
  // Cancels with `reason`, completes and hands the request to the delegate.
  void CompleteAsCancelled(QV_webservice::httprequest::IHttpRequest* request, FS_CancelReason reason);
  void Finish(QV_webservice::httprequest::IHttpRequest* request);
  Lane* TransferLane();

  bool stopped_ = true;
  bool stopping_ = false;
  wHttpThreadDelegate* delegate_ = nullptr;
  wHttpRateLimiter limiter_;
  wHttpThreadMgr threads_;
  std::string creating_runner_;
  bool delay_task_posted_ = false;
  vorltask::QXTUniqueKey task_key_ = vorltask::kQXTNoKey;
  bool thread_opt_ = false;
  // Tasks hold it weakly: a task that outlives the scheduler does nothing.
  std::shared_ptr<wHttpRequestScheduler*> alive_;
};

}  // namespace wNet
