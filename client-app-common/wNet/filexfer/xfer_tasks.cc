/*
 * Builds file-transfer tasks, hands them to a named runner and drops pending ones by key. A task
 * built here carries kXferTaskKind and, when a key text was given, a key generated from that text;
 * cancelling works because the cancel calls produce the same values again. The manager is looked
 * up on each call and no state is kept here.
 */
#include "wNet/filexfer/xfer_tasks.h"

#include <utility>

#include "vorltask/qxt_manager.h"

namespace wXfer {

std::shared_ptr<vorltask::ITask> MakeXferTask(std::string location, std::string_view key_text,
                                              std::function<void()> closure, int64_t delay_ms) {
  if (!closure) return nullptr;
  vorltask::TaskAttr attr;
  attr.name = std::move(location);
  attr.unique_key = kXferTaskKind;
  attr.delay_ms = delay_ms;
  // A delay of 0 sets the flag, while 250 leaves it at 0 and relies on delay_ms.
  attr.immediate = delay_ms == 0 ? 1 : 0;
  // Without this key CancelXferTasks cannot find the task.
  if (!key_text.empty()) attr.keys.insert(vorltask::GenerateUniqueKey(key_text));
  return vorltask::CreateVorlTask(std::move(attr), std::move(closure));
}

bool PostXferTask(const char* runner, const std::shared_ptr<vorltask::ITask>& task) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr || task == nullptr) return false;
  return manager->PostTask(runner, task);
}

std::shared_ptr<vorltask::ITask> PostXferTask(const char* runner, std::string location, std::string_view key_text,
                                              std::function<void()> closure, int64_t delay_ms) {
  // Checked before building, so the arguments are not turned into a task that cannot be posted.
  if (vorltask::GetQXTManager() == nullptr) return nullptr;
  std::shared_ptr<vorltask::ITask> task = MakeXferTask(std::move(location), key_text, std::move(closure), delay_ms);
  return PostXferTask(runner, task) ? task : nullptr;
}

void CancelXferTasks(std::string_view key_text) {
  // An empty text never became a key in MakeXferTask, so there is nothing to look for.
  if (key_text.empty()) return;
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    (void)manager->RemoveTasksByKey(vorltask::GenerateUniqueKey(key_text), 0);
  }
}

void CancelAllXferTasks() {
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) (void)manager->RemoveTasksByKey(kXferTaskKind, 0);
}

void SetUpXferRunner(const char* name) {
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    (void)manager->CreateTaskRunner(name, kXferTaskKind, 0, 0, 0);
  }
}

bool HasXferTaskManager() { return vorltask::GetQXTManager() != nullptr; }

}  // namespace wXfer
