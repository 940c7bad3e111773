// The host application's main-thread loop, for tests and host programs.
//
// The thread that constructs a MainLoop becomes "main.thread.runner": each turn of the loop runs the
// main runner's due tasks, then calls the idle callback (the host's idle heartbeat), then waits for
// more work, at most the idle interval. Every run is bounded in real time.
//
// Thread affinity: construct and run it on one thread; only that thread may call its members. Runs
// may nest (a task may run the loop again).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace host {

class MainLoop {
 public:
  // Binds the calling thread to the main runner (making the task manager when needed) and makes it
  // Veklib's main thread (Vek::VekGetMainThreadId).
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // The idle heartbeat, called once per turn; empty for none.
  void SetIdleCallback(std::function<void()> idle);
  // Longest wait between turns when no task is due (default 10 ms); at least 1 ms.
  void SetIdleInterval(std::chrono::milliseconds interval);

  // Turns the loop until `condition` holds (checked before the first turn and after every turn) or
  // `timeout` of real time has passed. Answers whether the condition held.
  bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Turns the loop for `duration` of real time.
  void RunFor(std::chrono::milliseconds duration);
  // One turn without waiting; answers the number of tasks that ran.
  size_t RunOnce();

  // Turns taken so far (each runs the idle callback once).
  size_t turns() const { return turns_; }

 private:
  size_t Turn();

  std::function<void()> idle_;
  std::chrono::milliseconds idle_interval_{10};
  size_t turns_ = 0;
};

}  // namespace host
