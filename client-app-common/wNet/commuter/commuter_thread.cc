/*
 * Runs a derived class's `run` on one thread and lets other threads wake or end it. Wakes travel
 * through a mutex-guarded event plus an atomic pending mark, while the end of the body is reported
 * through a separate shared join state. A runner can be started again, but only after `stop` has
 * joined the previous thread, even if `run` returned by itself.
 */
#include "wNet/commuter/commuter_thread.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "wNet/commuter/commuter_codes.h"

namespace commuter {

commuter_threadrunner::~commuter_threadrunner() {
  // A derived runner stops its thread in its own destructor (run is its member); this is the
  // last guard against destroying a joinable std::thread.
  if (thread_.joinable()) {
    running_.store(0);
    // In a base destructor the virtual `signal_extra` resolves to the empty base version, so just
    // the wake event reaches the thread here.
    signal();
    thread_.join();
  }
}

int commuter_threadrunner::start(const char* name) {
  if (thread_.joinable()) return kCommuterCannotStart;
  // Linux limits a thread name to 16 bytes with its NUL and rejects a longer one.
  name_ = name != nullptr ? std::string(name).substr(0, 15) : std::string();
  {
    std::lock_guard<std::mutex> guard(event_mu_);
    event_set_ = false;
  }
  {
    std::lock_guard<std::mutex> guard(join_->mu);
    join_->done = false;
  }
  wake_pending_.store(false);
  // Set before the thread exists, so `run` cannot see a stale 0 and leave at once.
  running_.store(1);
  stopped_.store(0);
  try {
    thread_ = std::thread([this]() { body(); });
  } catch (const std::system_error&) {
    running_.store(0);
    stopped_.store(1);
    WLOG(1, "cMtThr0Strt", << "cannot start the thread " << name_);
    return kCommuterCannotStart;
  }
  return 0;
}

void commuter_threadrunner::body() {
  if (!name_.empty()) ::pthread_setname_np(::pthread_self(), name_.c_str());
  clear_wake_pending();
  run();
  stopped_.store(1);
  // `done` changes under the mutex `stop` waits with, so the notification cannot fall between its
  // check and its sleep.
  std::lock_guard<std::mutex> guard(join_->mu);
  join_->done = true;
  join_->cv.notify_all();
}

void commuter_threadrunner::stop() {
  if (!thread_.joinable()) return;
  running_.store(0);
  wake_pending_.store(true);
  // Signals directly, so a wake that is already pending cannot swallow the stop.
  signal();
  {
    // The slow-join mark is measured on the platform clock; a change of that clock wakes the wait.
    std::shared_ptr<join_state> join = join_;
    const uint64_t listener = Vek::clock::AddChangeListener([join]() {
      std::lock_guard<std::mutex> guard(join->mu);
      join->cv.notify_all();
    });
    const int64_t limit = Vek::clock::MonotonicMicros() + int64_t{kSlowJoinMs} * 1000;
    std::unique_lock<std::mutex> lock(join->mu);
    while (!join->done) {
      // Recomputed on each pass, because a clock change or a spurious wake-up can end the wait
      // early.
      const int64_t left = limit - Vek::clock::MonotonicMicros();
      if (left <= 0) {
        WLOG(2, "cMtThr1Slow", << "the thread " << name_ << " takes longer than " << kSlowJoinMs
                               << " ms to end; waiting for it");
        join->cv.wait(lock, [&join]() { return join->done; });
        break;
      }
      join->cv.wait_for(lock, std::chrono::microseconds(left));
    }
    // Released before the removal because the listener locks the same mutex.
    lock.unlock();
    Vek::clock::RemoveChangeListener(listener);
  }
  thread_.join();
  stopped_.store(1);
  wake_pending_.store(false);
}

void commuter_threadrunner::wake(bool coalesce) {
  if (coalesce) {
    // The exchange is atomic, so among several simultaneous callers one finds the mark clear and
    // signals.
    if (wake_pending_.exchange(true)) return;
  } else {
    wake_pending_.store(true);
  }
  signal();
}

void commuter_threadrunner::signal() {
  {
    std::lock_guard<std::mutex> guard(event_mu_);
    event_set_ = true;
  }
  event_cv_.notify_all();
  signal_extra();
}

int commuter_threadrunner::wait(int ms) {
  if (ms <= 0) return kCommuterInvalid;
  bool woken;
  {
    std::unique_lock<std::mutex> lock(event_mu_);
    // The predicate returns at once when the event was set before the wait began.
    woken = event_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this]() { return event_set_; });
    event_set_ = false;
  }
  clear_wake_pending();
  return woken ? 0 : kCommuterStalled;
}

}  // namespace commuter
