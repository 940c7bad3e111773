// The names of the runners every process has. Posting to them needs no set-up; any other name must
// be set up first (IQXTManager::CreateTaskRunner).
#pragma once

namespace vorltask {

// The host's main thread. It has no thread of its own: the host loop runs its tasks
// (RunMainThreadTasks) on the thread bound to it (BindMainThreadRunner, or the thread that created
// the manager).
inline constexpr char kMainThreadRunner[] = "main.thread.runner";
// The other runners are real threads, started when the first task reaches them.
inline constexpr char kIoThreadRunner[] = "io.thread.runner";
inline constexpr char kDefParallelRunner[] = "def.parallel.runner";
inline constexpr char kXferDownloadTaskRunner[] = "xfer_download_task_runner";
inline constexpr char kFileXferDbAsyncRunner[] = "wFileXfer_db_async_runner";

}  // namespace vorltask
