// How the file-transfer engine posts its work to the host's task runners.
//
// Every transfer task carries the file-transfer kind (kXferTaskKind, which NotifyBeforeTerm drops
// in one call) and, when the poster names one, the key of an object text ("<guid>@main",
// "<guid>@io", ...), which the object cancels in its destructor so that no task of a destroyed
// object runs. Work runs on three runners: "main.thread.runner" (all transfer state),
// "xfer_download_task_runner" (file input and output) and "wFileXfer_db_async_runner" (resume
// stores).
//
// Without a task manager every post and cancel is skipped: PostXferTask answers null and the
// closure is dropped unrun (each caller says what follows).
//
// Thread-safe: any function may be called from any thread, also from inside a task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorltask/runner_names.h"
#include "vorltask/task.h"
#include "vorltask/unique_key.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace wXfer {

// The task kind every file-transfer task carries.
inline constexpr vorltask::QXTUniqueKey kXferTaskKind = 33;

// The location text of a task posted from this line of this file.
#define WXFER_TASK_LOCATION(name) ::wNet::MakeTaskLocation(__FILE__, __LINE__, name)

// A task of the engine: the closure, its location, its object key text (empty: none) and a delay
// on the platform clock. Null when the closure is empty or no task can be made.
std::shared_ptr<vorltask::ITask> MakeXferTask(std::string location, std::string_view key_text,
                                              std::function<void()> closure, int64_t delay_ms = 0);
// Posts a task made by MakeXferTask to the named runner; false when no manager exists or the
// runner refuses it (the closure then never runs).
bool PostXferTask(const char* runner, const std::shared_ptr<vorltask::ITask>& task);
// MakeXferTask and PostXferTask in one step; answers the task (null when it was not posted).
std::shared_ptr<vorltask::ITask> PostXferTask(const char* runner, std::string location, std::string_view key_text,
                                              std::function<void()> closure, int64_t delay_ms = 0);
// Drops every task carrying the key of `key_text` that has not run yet.
void CancelXferTasks(std::string_view key_text);
// Drops every pending file-transfer task (kind kXferTaskKind).
void CancelAllXferTasks();
// Sets up a runner for file-transfer work; a second call for the same name does no harm.
void SetUpXferRunner(const char* name);
// Whether the process has a task manager now.
bool HasXferTaskManager();

}  // namespace wXfer
