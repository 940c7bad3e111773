/*
 * Looks up the task manager anew on each call and skips the work when there is none, so callers
 * need no check first; what the manager answers is dropped.
 */
#include "wNet/filexfer/xfer_runners.h"

#include "vorltask/qxt_manager.h"
#include "wNet/filexfer/download/xfer_tasks.h"

namespace wXfer {

void SetUpXferRunner(const char* name) {
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    (void)manager->CreateTaskRunner(name, kXferTaskKind, 0, 0, 0);
  }
}

void CancelAllXferTasks() {
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) (void)manager->RemoveTasksByKey(kXferTaskKind, 0);
}

bool HasXferTaskManager() { return vorltask::GetQXTManager() != nullptr; }

}  // namespace wXfer
