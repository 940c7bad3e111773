// `wHttpThreadStat`: the counters every request worker keeps for the hub's health checks, and the
// two small faces a worker hands to the hub: its health checker (`wHealthyChecker`) and, for lane
// workers, the delegate that receives finished requests (`wHttpThreadDelegate`).
//
// Threads: wHttpThreadStat has its own lock; any thread. wHealthyChecker::TriggerEvent may be
// called from any thread (the freeze monitor's); the callback runs on "main.thread.runner".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "veklib/vek_time.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

class wHttpThreadStat {
 public:
  struct Snapshot {
    int frozen = 0;
    int freeze_count = 0;
    Vek::Time last_freeze_time;
    int64_t running = 0;
    int64_t started = 0;
    int64_t started_from_delay = 0;
    int64_t finished = 0;
    int64_t completed = 0;
    int64_t canceled = 0;
    int64_t failed = 0;
    int64_t total_life_ms = 0;
    int64_t pending = 0;
    int64_t delayed = 0;
  };

  void OnFrozen(const Vek::Time& now) {
    std::lock_guard guard(lock_);
    s_.frozen = 1;
    frozen_.store(1, std::memory_order_release);
    ++s_.freeze_count;
    s_.last_freeze_time = now;
  }
  void ClearFrozen() {
    if (frozen_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard guard(lock_);
    s_.frozen = 0;
    frozen_.store(0, std::memory_order_release);
  }
  // Without the lock: the health checks read it from another thread while the worker runs.
  bool IsFrozen() const { return frozen_.load(std::memory_order_acquire) != 0; }

  // A request joined the transfer (the worker's running list). A request from the delay list left
  // `delayed` when its delay ended (OnDelayDue), so it is not taken off again here.
  void OnRequestStarted(bool fromDelay) {
    std::lock_guard guard(lock_);
    ++s_.running;
    ++s_.started;
    if (fromDelay) ++s_.started_from_delay;
  }
  // A started request left the running list, whatever the reason; never below 0, so a request
  // that leaves once is counted once.
  void OnRunningLeft() {
    std::lock_guard guard(lock_);
    if (s_.running > 0) --s_.running;
  }
  // The end of a request that finished normally (its life time in milliseconds, negative counts 0).
  void OnFinished(int64_t lifeMs = 0) {
    std::lock_guard guard(lock_);
    ++s_.finished;
    s_.total_life_ms += lifeMs > 0 ? lifeMs : 0;
  }
  void OnRequestCompleted(int /*unused*/) {
    std::lock_guard guard(lock_);
    ++s_.completed;
  }
  void OnRequestCanceled() {
    std::lock_guard guard(lock_);
    ++s_.canceled;
  }
  void OnFailed() {
    std::lock_guard guard(lock_);
    ++s_.failed;
  }
  void OnDelayed() {
    std::lock_guard guard(lock_);
    ++s_.delayed;
  }
  void OnDelayDue() {
    std::lock_guard guard(lock_);
    ++s_.pending;
    if (s_.delayed > 0) --s_.delayed;
  }
  void OnPendingLeft() {
    std::lock_guard guard(lock_);
    if (s_.pending > 0) --s_.pending;
  }
  Snapshot Get() {
    std::lock_guard guard(lock_);
    return s_;
  }

 private:
  std::mutex lock_;
  Snapshot s_;
  std::atomic<int> frozen_{0};
};

// The one health event a worker raises.
enum wHealthyCheckerEvent : int {
  wHealthyCheckerEvent_Frozen = 0,  // the worker's libcurl work froze
};

// A worker's health checker. The callback (installed by the hub's scheduler for some lanes) runs
// on "main.thread.runner" once per health event, with the worker's statistics.
//
// Threads: TriggerEvent from any thread (the freeze monitor's); SetHealthEventCallback, IsFrozen
// and EventCount from any thread. The posted task holds only a weak reference to the checker's
// state: once the checker is destroyed (its lane deleted), a task still queued does nothing, and
// destruction waits for a callback running on another thread.
class wHealthyChecker {
 public:
  using Callback = std::function<bool(wHealthyCheckerEvent& event, wHttpThreadStat* stat)>;

  explicit wHealthyChecker(wHttpThreadStat* stat = nullptr);
  virtual ~wHealthyChecker();
  wHealthyChecker(const wHealthyChecker&) = delete;
  wHealthyChecker& operator=(const wHealthyChecker&) = delete;

  // Replaces the callback; an empty one removes it.
  void SetHealthEventCallback(Callback callback);
  // Posts the health task to "main.thread.runner"; counts the events.
  void TriggerEvent(wHealthyCheckerEvent event = wHealthyCheckerEvent_Frozen);
  bool IsFrozen() const;
  int EventCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Receives the finished requests of a lane worker (the hub's side).
class wHttpThreadDelegate {
 public:
  virtual ~wHttpThreadDelegate() = default;
  // On the worker's thread; the request goes to the hub's finished queue.
  virtual void OnHttpRequestFinished(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

}  // namespace wNet
