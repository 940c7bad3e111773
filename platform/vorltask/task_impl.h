// The task object behind ITask, as the runners see it. Internal to the task library.
//
// A task moves Created -> Queued (posted) -> Done; a repeating task goes back to Queued after each
// run. Stopping releases the closure at once unless it is running, in which case the runner releases
// it after the run. The closure and completion are always released outside every lock of the
// library, because releasing them may destroy objects that post or remove tasks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "vorltask/task.h"

namespace vorltask::internal {

class TaskImpl final : public ITask {
 public:
  TaskImpl(TaskAttr attr, QXTUniqueKeySet keys, std::function<void()> closure);
  ~TaskImpl() override;

  void Stop() override;
  bool IsStopped() const override;
  bool AttachCompletion(std::function<void()> completion) override;
  const TaskAttr& GetAttr() const override { return attr_; }
  const QXTUniqueKeySet& GetUniqueKeys() const override { return keys_; }

  bool HasKey(QXTUniqueKey key) const { return keys_.count(key) != 0; }
  int64_t DelayMicros() const;
  int64_t PeriodMicros() const;

  // Created -> Queued; false when the task was posted before or is stopped.
  bool MarkQueued();
  // Sets the stop flag only; callers under a library lock use it and call ReleaseIfIdle later.
  void MarkStopped() { stopped_.store(true, std::memory_order_release); }
  // Releases closure and completion unless the closure is running.
  void ReleaseIfIdle();

  enum class RunResult {
    kSkipped,   // stopped before the run: nothing ran
    kFinished,  // ran for the last time
    kRepeat,    // ran and wants to run again after its period
  };
  // Runs the closure (and the completion after a last run) on the calling runner thread, with the
  // task's keys as the thread's current keys. Never called with a library lock held.
  RunResult Run();

 private:
  const TaskAttr attr_;
  const QXTUniqueKeySet keys_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::function<void()> closure_;     // guarded by mu_ while not running
  std::function<void()> completion_;  // guarded by mu_
  bool queued_ = false;               // posted once
  bool running_ = false;
  bool done_ = false;
};

// The key set of the task running on this thread, or null.
const QXTUniqueKeySet* CurrentTaskKeys();

}  // namespace vorltask::internal
