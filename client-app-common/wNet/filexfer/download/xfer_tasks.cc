/*
 * Turns an XferTaskSpec into a host task, posts it to a named runner and later removes it by key.
 * MakeXferTask and CancelXferTasks derive the key from the same text with GenerateUniqueKey, which
 * is what lets a cancel find the tasks.
 */
#include "wNet/filexfer/download/xfer_tasks.h"

#include <utility>

#include "vorltask/qxt_manager.h"
#include "vorltask/unique_key.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace wXfer {

std::shared_ptr<vorltask::ITask> MakeXferTask(const XferTaskSpec& spec, std::function<void()> closure) {
  vorltask::TaskAttr attr;
  attr.name = wNet::MakeTaskLocation(spec.file, spec.line, spec.name);
  attr.unique_key = spec.cancellable ? kXferTaskKind : vorltask::kQXTNoKey;
  attr.delay_ms = spec.delay_ms;
  attr.repeat_ms = spec.repeat_ms;
  // Only the delay counts: delay_ms 0 gives 1 and delay_ms 500 gives 0, whatever repeat_ms is.
  attr.immediate = spec.delay_ms == 0 ? 1 : 0;
  if (spec.cancellable && !spec.key_text.empty()) attr.keys.insert(vorltask::GenerateUniqueKey(spec.key_text));
  return vorltask::CreateVorlTask(std::move(attr), std::move(closure));
}

bool PostXferTask(const char* runner, const std::shared_ptr<vorltask::ITask>& task) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr || task == nullptr) return false;
  return manager->PostTask(runner, task);
}

bool PostXferTask(const XferTaskSpec& spec, std::function<void()> closure, std::function<void()> completion) {
  if (vorltask::GetQXTManager() == nullptr) return false;
  std::shared_ptr<vorltask::ITask> task = MakeXferTask(spec, std::move(closure));
  if (task == nullptr) return false;
  // Attached before posting, because the task may run on its runner before PostTask returns.
  if (completion) (void)task->AttachCompletion(std::move(completion));
  return PostXferTask(spec.runner, task);
}

void CancelXferTasks(std::string_view key_text) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  // Empty text has nothing to cancel, since MakeXferTask adds no key for it.
  if (manager == nullptr || key_text.empty()) return;
  manager->RemoveTasksByKey(vorltask::GenerateUniqueKey(key_text), 0);
}

void EnsureXferRunners() {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  (void)manager->CreateTaskRunner(vorltask::kXferDownloadTaskRunner, kXferTaskKind, 0, 0, 0);
}

}  // namespace wXfer
