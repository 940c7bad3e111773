// The task manager: named runners, task posting and removal, and messages.
//
// Every runner runs its tasks one at a time in the order they fall due; tasks that fall due at the
// same time (every immediate task) run in the order they were posted. Runners other than
// "main.thread.runner" are threads of their own; the main runner is driven by the host loop on the
// main thread (see manager_control.h). Delays and periods are measured on the platform clock
// (Vek::clock): when a test switches it to manual and advances it, due tasks run at once.
//
// Thread-safe: every operation may be called from any thread, also from inside a task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorltask/any_value.h"
#include "vorltask/runner_names.h"
#include "vorltask/task.h"
#include "vorltask/unique_key.h"

namespace vorltask {

// Receives one message on the runner the subscriber named.
using MessageCallback = std::function<void(int message_type, const AnyValue& value)>;

class IQXTManager {
 public:
  // Sets up a runner of that name (its thread starts with its first task). `kind` and the reserved
  // values are the caller's marks and are not read. A second call for the same name, or a call for
  // a runner every process has, does nothing and answers true. False for an empty name or during
  // shutdown.
  virtual bool CreateTaskRunner(const std::string& name, QXTUniqueKey kind, int64_t reserved1, int64_t reserved2,
                                int64_t reserved3) = 0;

  // Drops every task carrying `key` that has not run yet, on every runner, delayed ones included; a
  // repeating task carrying the key runs no more (a run in progress finishes). `flag` is the
  // caller's mark (0, or 1 from callers that remove from inside their own task) and changes nothing.
  // Answers the number of queued tasks dropped. Removing kQXTNoKey does nothing.
  virtual size_t RemoveTasksByKey(QXTUniqueKey key, int flag) = 0;

  // Queues `task` on the named runner. It never runs inside this call, not even when the caller is
  // that runner. Answers true when accepted; false for a null, stopped or already posted task, an
  // unknown runner name, or during shutdown.
  virtual bool PostTask(const std::string& runner_name, const std::shared_ptr<ITask>& task) = 0;

  // Messages of `message_type` reach `callback` on the named runner. With an empty `keys` the
  // subscriber gets every message of the type; otherwise only messages that carry one of `keys`.
  // Answers the subscription id (above 0), or -1 for an unknown runner, an empty callback or during
  // shutdown.
  virtual int64_t SubscribeMessage(const std::string& runner_name, int message_type, const QXTUniqueKeySet& keys,
                                   MessageCallback callback) = 0;
  // Ends a subscription: once this returns no callback of it runs. A callback running on another
  // thread is waited for; called from inside its own callback it returns at once. False for an
  // unknown id.
  virtual bool UnsubscribeMessage(int64_t subscription_id) = 0;

  // Sends a message to the matching subscribers, each on its runner, after `delay_ms` on the platform
  // clock. The delivery tasks carry `keys`, so removing one of them drops undelivered copies.
  // Answers false during shutdown.
  virtual bool PostMessage(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys, int64_t delay_ms) = 0;

  // Whether posting to the name is accepted now.
  virtual bool HasTaskRunner(const std::string& name) const = 0;

 protected:
  ~IQXTManager() = default;  // owned by the library; see ShutdownQXTManager
};

// The process-wide manager, made on first use (the thread that makes it becomes the main runner
// until the host binds another). Null only while disabled by SetQXTManagerEnabled(false). Callers
// ask for it each time rather than keeping the pointer.
IQXTManager* GetQXTManager();

// The runner name of the calling thread: a runner thread's name, "main.thread.runner" on the thread
// bound to the main runner, empty elsewhere.
std::string GetRunnerNameOfCurrentThread();

// Message to the subscribers (the host's main-thread messages; a subscriber on another runner gets
// it there). False without a manager or during shutdown.
bool QXTPostMessageToMainThread(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys);
bool QXTPostDelayMessageToMainThread(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys,
                                     int64_t delay_ms);

}  // namespace vorltask
