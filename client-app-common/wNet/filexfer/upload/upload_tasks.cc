/*
 * Posts closures to named runners under one shared task kind and a key derived from the caller's
 * text, and removes those still waiting by the same text. The key is the only link between the two
 * calls, so whoever posts must keep its key text unchanged for as long as it may need to cancel.
 */
#include "wNet/filexfer/upload/upload_tasks.h"

#include "vorltask/qxt_manager.h"

namespace wXfer {

std::shared_ptr<vorltask::ITask> PostUploadTask(const std::string& runner, std::string location,
                                                std::string_view keyText, std::function<void()> closure,
                                                int64_t delayMs, int64_t repeatMs) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr || !closure) return nullptr;
  vorltask::TaskAttr attr;
  attr.name = std::move(location);
  attr.unique_key = kFileTransferTaskKind;
  attr.delay_ms = delayMs;
  attr.immediate = delayMs == 0 ? 1 : 0;
  attr.repeat_ms = repeatMs;
  // A task posted with empty text carries no key, so CancelUploadTasks cannot find it later.
  if (!keyText.empty()) attr.keys.insert(vorltask::GenerateUniqueKey(keyText));
  std::shared_ptr<vorltask::ITask> task = vorltask::CreateVorlTask(std::move(attr), std::move(closure));
  // A refused task is also reported as null, which lets callers take a non-null result as proof
  // that it was posted.
  if (task == nullptr || !manager->PostTask(runner, task)) return nullptr;
  return task;
}

void CancelUploadTasks(std::string_view keyText) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr || keyText.empty()) return;
  (void)manager->RemoveTasksByKey(vorltask::GenerateUniqueKey(keyText), 0);
}

bool OnMainRunner() { return vorltask::GetRunnerNameOfCurrentThread() == vorltask::kMainThreadRunner; }

}  // namespace wXfer
