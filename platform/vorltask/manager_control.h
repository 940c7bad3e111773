// The host's side of the task library: driving the main runner and ending the manager.
//
// The host loop (platform/host) binds its thread to "main.thread.runner", runs the main runner's
// due tasks and waits for more. Tests use ShutdownQXTManager to end every runner cleanly.
#pragma once

#include <chrono>
#include <cstddef>

namespace vorltask {

// Makes the calling thread the main runner ("main.thread.runner"), creating the manager when needed.
// Tasks already queued on the main runner stay queued. Answers false without a manager.
bool BindMainThreadRunner();
// Whether the calling thread is bound to the main runner.
bool IsMainThreadRunner();

// Runs main-runner tasks that are due, oldest first, at most `max_tasks` of them; tasks posted or
// re-queued while this runs wait for the next call. Only on the bound thread (answers 0 elsewhere).
// Answers the number of tasks that ran (skipped stopped tasks not counted).
size_t RunMainThreadTasks(size_t max_tasks = static_cast<size_t>(-1));

// Blocks the main thread until a main-runner task is due, WakeMainThread is called, or `max_wait`
// (real time) has passed. Answers true when woken for work, false on time-out.
bool WaitForMainThreadWork(std::chrono::milliseconds max_wait);
// Wakes WaitForMainThreadWork from any thread.
void WakeMainThread();

// Ends the manager: refuses new work, drops every queued task (closures released on the calling
// thread), ends every subscription, lets running tasks finish and joins every runner thread, then
// frees it. The next GetQXTManager makes a new one. Call it when no other thread of the caller's
// still uses the manager. Answers false when called on a runner thread (which cannot join itself).
bool ShutdownQXTManager();

// With false, GetQXTManager answers null (the "no task manager" case callers must handle); the
// running manager, if any, keeps working. Default true.
void SetQXTManagerEnabled(bool enabled);

}  // namespace vorltask
