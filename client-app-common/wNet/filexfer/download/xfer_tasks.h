// How the download side posts and cancels its tasks (host task library): every task is marked with
// the file-transfer kind, named by its location (source file, line and name) and carries the key
// made from one key text ("<guid>@main", "<guid>@io", ...), so that the object that posts under
// that text can cancel all of them in its destructor.
//
// Any thread. Without a task manager nothing is posted (the post answers false and the closure is
// dropped on the calling thread) and cancels do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorltask/runner_names.h"
#include "vorltask/task.h"

namespace wXfer {

// The task kind that marks every file-transfer task; removing it drops them all.
inline constexpr vorltask::QXTUniqueKey kXferTaskKind = 33;

struct XferTaskSpec {
  const char* runner = vorltask::kMainThreadRunner;
  const char* file = "";       // __FILE__ of the posting code
  int line = 0;                // __LINE__ of the posting code
  std::string_view name{};     // the task's name
  std::string_view key_text{};  // the key text; empty: the task carries the kind only
  int64_t delay_ms = 0;
  int64_t repeat_ms = 0;
  // False: the task carries neither the kind nor a key, so no cancel drops it (a task that owns an
  // object which must be destroyed on its runner).
  bool cancellable = true;
};

// Makes the task without posting it (null without a closure).
std::shared_ptr<vorltask::ITask> MakeXferTask(const XferTaskSpec& spec, std::function<void()> closure);
// Posts a task made by MakeXferTask to spec.runner; false when it was not accepted.
bool PostXferTask(const char* runner, const std::shared_ptr<vorltask::ITask>& task);
// Makes and posts; `completion`, when set, runs right after the closure on the same runner.
bool PostXferTask(const XferTaskSpec& spec, std::function<void()> closure, std::function<void()> completion = {});
// Drops every task carrying the key of `key_text` that has not run yet.
void CancelXferTasks(std::string_view key_text);
// Sets up the file runner ("xfer_download_task_runner"); harmless when it exists.
void EnsureXferRunners();

}  // namespace wXfer
