// `commuter::commuter_assistentrunner`: the commuter engine's hashing thread. It takes dependences
// from its input queue in order, runs each with the thread's running flag, moves it to the
// finished list and wakes the curl thread (unless the dependence was cancelled meanwhile). Both
// lists are guarded by the engine's lock, which the curl thread shares.
//
// Threads: `queue` and `take_finished` on the curl thread (or the engine's stop after both threads
// ended); `run` on the hashing thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "wNet/commuter/commuter_dependence.h"
#include "wNet/commuter/commuter_thread.h"

namespace commuter {

class commuter_assistentrunner : public commuter_threadrunner {
 public:
  // `lock` is the engine's; `wake_engine` wakes the curl thread (coalescing).
  commuter_assistentrunner(std::mutex* lock, std::function<void()> wake_engine);
  ~commuter_assistentrunner() override;

  // With the engine's lock held: appends to the input queue.
  void queue_locked(commuter_curlsession_dependence* dependence) { input_.push_back(dependence); }
  // With the engine's lock held: the finished dependences, in the order they finished.
  std::vector<commuter_curlsession_dependence*> take_finished_locked();
  // After the thread stopped: everything still queued or finished (the caller deletes them).
  std::vector<commuter_curlsession_dependence*> take_all();

 protected:
  int run() override;

 private:
  std::mutex* lock_;
  std::function<void()> wake_engine_;
  std::deque<commuter_curlsession_dependence*> input_;
  std::vector<commuter_curlsession_dependence*> finished_;
};

}  // namespace commuter
