// `wHttpThreadStat`: the counters every request worker keeps for the hub's health checks, and the
// two small faces a worker hands to the hub: its health checker (`wHealthyChecker`) and, for lane
// workers, the delegate that receives finished requests (`wHttpThreadDelegate`).
//
// Threads: wHttpThreadStat has its own lock; any thread. wHealthyChecker::TriggerEvent may be
// called from any thread (the freeze monitor's); the callback runs on "main.thread.runner".
#pragma once

#include <cstdint>
#include <functional>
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
    int64_t failed = 0;
    int64_t total_life_ms = 0;
    int64_t pending = 0;
    int64_t delayed = 0;
  };

  void OnFrozen(const Vek::Time& now) {
    std::lock_guard guard(lock_);
    s_.frozen = 1;
    ++s_.freeze_count;
    s_.last_freeze_time = now;
  }
  void ClearFrozen() {
    std::lock_guard guard(lock_);
    s_.frozen = 0;
  }
  void OnStarted(bool fromDelay) {
    std::lock_guard guard(lock_);
    ++s_.running;
    ++s_.started;
    if (fromDelay) ++s_.started_from_delay;
  }
  // A request left the running list finished (its life time in milliseconds when known).
  void OnFinished(int64_t lifeMs = 0) {
    std::lock_guard guard(lock_);
    --s_.running;
    ++s_.finished;
    s_.total_life_ms += lifeMs;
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
    --s_.delayed;
  }
  void OnPendingLeft() {
    std::lock_guard guard(lock_);
    --s_.pending;
  }
  void OnRunningLeft() {
    std::lock_guard guard(lock_);
    --s_.running;
  }
  Snapshot Get() {
    std::lock_guard guard(lock_);
    return s_;
  }

 private:
  std::mutex lock_;
  Snapshot s_;
};

// A worker's health checker: the registered health-event callback runs on the main runner when
// the worker froze.
class wHealthyChecker {
 public:
  virtual ~wHealthyChecker() = default;
  // Registers the callback (main thread, before workers run); empty removes it.
  void SetHealthEventCallback(std::function<void()> callback);
  // Posts the callback to "main.thread.runner"; counts the events. Any thread.
  void TriggerEvent();
  int EventCount();

 private:
  std::mutex lock_;
  std::function<void()> callback_;
  int events_ = 0;
};

// Receives the finished requests of a lane worker (the hub's side).
class wHttpThreadDelegate {
 public:
  virtual ~wHttpThreadDelegate() = default;
  // On the worker's thread; the request goes to the hub's finished queue.
  virtual void OnHttpRequestFinished(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

}  // namespace wNet
