// How the upload engine posts its tasks to the host's runners: every task carries the file-transfer
// task kind and the key of the object that posts it, so that the object's destructor can drop its
// tasks that have not run (CancelUploadTasks).
//
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorltask/task.h"
#include "vorltask/unique_key.h"

namespace wXfer {

// The task kind every file-transfer task carries.
inline constexpr vorltask::QXTUniqueKey kFileTransferTaskKind = 33;

// Posts `closure` to the runner as a task named `location` under the key of `keyText`; `delayMs`
// and `repeatMs` as the task library takes them. The posted task, or null when no task manager
// exists, the task could not be made or the runner refused it.
std::shared_ptr<vorltask::ITask> PostUploadTask(const std::string& runner, std::string location,
                                                std::string_view keyText, std::function<void()> closure,
                                                int64_t delayMs = 0, int64_t repeatMs = 0);
// Drops the tasks posted under the key of `keyText` that have not run.
void CancelUploadTasks(std::string_view keyText);
// True on "main.thread.runner".
bool OnMainRunner();

}  // namespace wXfer
