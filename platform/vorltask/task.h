// Tasks of the task library: what to run, under which keys, when, and how often.
//
// A task is made once with CreateVorlTask and posted once with IQXTManager::PostTask; the runner it
// was posted to runs its closure on the runner's thread. A repeating task goes on running every
// period until it is stopped or its key is removed.
//
// Thread-safe: Stop, IsStopped and AttachCompletion may be called from any thread, also from inside
// the task's own closure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorltask/unique_key.h"

namespace vorltask {

// The attributes of a task, in the order the posting code fills them. Designated initialisers keep
// call sites readable: TaskAttr{.name = location, .unique_key = 32, .delay_ms = 100}.
struct TaskAttr {
  // The task's location text (source path, line and task name joined by ':'); shown in logs only.
  std::string name{};
  // Joins the task's key set; kQXTCurrentKeys takes the keys of the task running on the creating
  // thread instead, kQXTNoKey adds nothing. Small values are the posting component's task kind.
  QXTUniqueKey unique_key = kQXTNoKey;
  // Milliseconds before the first run, on the platform clock (Vek::clock); 0 runs as soon as the
  // runner gets to it. Negative values count as 0.
  int64_t delay_ms = 0;
  // Two values the posting code passes through; the library does not read them.
  int64_t value1 = 0;
  int64_t value2 = 0;
  // 1 on immediate posts, 0 on delayed ones; informative only.
  uint8_t immediate = 0;
  // Further keys of the task (0 is ignored).
  QXTUniqueKeySet keys{};
  // Repeat period in milliseconds, counted from the end of one run to the start of the next on the
  // platform clock; 0 runs the closure once.
  int64_t repeat_ms = 0;
};

class ITask {
 public:
  virtual ~ITask() = default;

  // The closure does not run, or runs no more. A run already in progress on another thread is not
  // waited for. Idempotent.
  virtual void Stop() = 0;
  virtual bool IsStopped() const = 0;

  // `completion` runs on the task's runner right after the closure's one run (not after a stopped
  // task). Answers false, and keeps nothing, for an empty callable, for a repeating task, and for a
  // task that has already run or been stopped. A second completion replaces the first.
  virtual bool AttachCompletion(std::function<void()> completion) = 0;

  virtual const TaskAttr& GetAttr() const = 0;
  // Every key the task carries, fixed when it was made.
  virtual const QXTUniqueKeySet& GetUniqueKeys() const = 0;
};

// Makes a task that runs `closure`. Answers null for an empty closure. The task's key set is made
// here: kQXTCurrentKeys reads the keys of the task running on the calling thread now.
std::shared_ptr<ITask> CreateVorlTask(TaskAttr attr, std::function<void()> closure);

}  // namespace vorltask
