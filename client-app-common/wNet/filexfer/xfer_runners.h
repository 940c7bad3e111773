// The task runners of file transfer as the managers set them up and tear them down: the runners
// named in vorltask/runner_names.h ("xfer_download_task_runner", "wFileXfer_db_async_runner"),
// all under the file-transfer task kind (download/xfer_tasks.h posts and cancels single tasks).
//
// Any thread. Without a task manager nothing happens.
#pragma once

namespace wXfer {

// Sets up a runner for file-transfer work; a second call for the same name does no harm.
void SetUpXferRunner(const char* name);
// Drops every pending file-transfer task (the file-transfer kind), of every object.
void CancelAllXferTasks();
// Whether the process has a task manager now.
bool HasXferTaskManager();

}  // namespace wXfer
