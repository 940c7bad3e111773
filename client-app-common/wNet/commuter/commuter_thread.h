// `commuter::commuter_threadrunner`: the thread machinery under both threads of the commuter engine
// (its curl thread and its hashing thread).
//
// A thread runs `run` until its running flag drops. Others wake it with `wake`: a coalesced wake is
// dropped while one is already pending. The thread clears the pending mark every time it wakes,
// before it reads its queues, so a wake that arrives after the clear signals again and no wake is
// lost. `stop` drops the running flag, wakes the thread and joins it; a thread is never killed. A
// join that takes longer than kSlowJoinMs on the platform clock is logged, then waited for to the
// end.
//
// Threads: `start` and `stop` on the owner's thread (one at a time); `wake` from any thread; `wait`
// and `clear_wake_pending` on the runner's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace commuter {

class commuter_threadrunner {
 public:
  commuter_threadrunner() = default;
  virtual ~commuter_threadrunner();
  commuter_threadrunner(const commuter_threadrunner&) = delete;
  commuter_threadrunner& operator=(const commuter_threadrunner&) = delete;

  // Starts the thread (named `name`, at most 15 characters kept): 0, or -4 when it cannot be made.
  [[nodiscard]] int start(const char* name);
  // Drops the running flag, wakes the thread and joins it. Nothing when no thread runs.
  void stop();
  // Signals the thread; with `coalesce`, nothing happens while a wake is pending.
  void wake(bool coalesce);
  // On the runner's thread: waits for a wake up to `ms`: 0 woken, -14 time-out, -3 for ms 0.
  int wait(int ms);

  bool is_running() const { return running_.load() != 0; }
  bool is_stopped() const { return stopped_.load() != 0; }
  // The flag `run` watches; long work given a pointer to it stops once it reads 0.
  const std::atomic<int>* running_flag() const { return &running_; }

 protected:
  // The thread body; answers 0.
  virtual int run() = 0;
  // How a wake reaches the thread besides the wake event (the curl thread also wakes libcurl's
  // poll). Called on the waking thread.
  virtual void signal_extra() {}
  // On the runner's thread, right after it woke, before it reads its queues.
  void clear_wake_pending() { wake_pending_.store(false); }
  // Drops the running flag only (the thread ends at its next check).
  void clear_running() { running_.store(0); }

 private:
  void body();
  void signal();

  std::thread thread_;
  std::string name_;
  std::atomic<int> running_{0};
  std::atomic<int> stopped_{1};
  std::atomic<bool> wake_pending_{false};
  // The wake event: auto-reset (a wait consumes it).
  std::mutex event_mu_;
  std::condition_variable event_cv_;
  bool event_set_ = false;
  // Set when the body returned, for the slow-join log. Shared with the platform clock's change
  // listener, which may still run once `stop` removed it.
  struct join_state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<join_state> join_ = std::make_shared<join_state>();
};

}  // namespace commuter
