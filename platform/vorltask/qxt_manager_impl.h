// The process-wide task manager behind IQXTManager. Internal to the task library.
//
// One mutex (in SyncCore) guards every runner queue, the subscriptions and the main-runner state;
// each runner has its own condition variable. Closures are never run or released with that mutex
// held. Lock order: SyncCore::mu, then a task's own mutex.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorltask/call_guard.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task_impl.h"

namespace vorltask::internal {

// The part of the manager that the clock's change listener touches. Shared, because the clock may
// still call a listener copy for a moment after the manager has removed it and gone.
struct SyncCore {
  std::mutex mu;
  std::vector<std::shared_ptr<std::condition_variable>> cvs;  // every runner's; guarded by mu

  void NotifyAll();
};

class QXTManagerImpl final : public IQXTManager {
 public:
  QXTManagerImpl();
  ~QXTManagerImpl();
  QXTManagerImpl(const QXTManagerImpl&) = delete;
  QXTManagerImpl& operator=(const QXTManagerImpl&) = delete;

  bool CreateTaskRunner(const std::string& name, QXTUniqueKey kind, int64_t reserved1, int64_t reserved2,
                        int64_t reserved3) override;
  size_t RemoveTasksByKey(QXTUniqueKey key, int flag) override;
  bool PostTask(const std::string& runner_name, const std::shared_ptr<ITask>& task) override;
  int64_t SubscribeMessage(const std::string& runner_name, int message_type, const QXTUniqueKeySet& keys,
                           MessageCallback callback) override;
  bool UnsubscribeMessage(int64_t subscription_id) override;
  bool PostMessage(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys, int64_t delay_ms) override;
  bool HasTaskRunner(const std::string& name) const override;

  // Main-runner side, for the host loop.
  void BindMainThread(std::thread::id id);
  bool IsMainThread(std::thread::id id) const;
  size_t RunMainTasks(size_t max_tasks);
  bool WaitMainWork(std::chrono::milliseconds max_wait);
  void WakeMain();

  // Refuses new work, drops queued tasks, ends subscriptions and joins every runner thread.
  void Shutdown();

 private:
  using QueueKey = std::pair<int64_t, uint64_t>;  // (due on the monotonic platform clock, post order)

  struct Runner {
    std::string name;
    bool is_main = false;
    std::map<QueueKey, std::shared_ptr<TaskImpl>> queue;
    std::vector<std::shared_ptr<TaskImpl>> running;  // several only on the main runner (nested loops)
    std::shared_ptr<std::condition_variable> cv;
    std::thread thread;
    bool thread_started = false;
  };

  struct SubscriberState {
    explicit SubscriberState(MessageCallback cb) : callback(std::move(cb)) {}
    MessageCallback callback;
    CallGuard guard;
  };

  struct Subscription {
    std::string runner;
    int message_type = 0;
    QXTUniqueKeySet keys;
    std::shared_ptr<SubscriberState> state;
  };

  Runner* FindRunnerLocked(const std::string& name, bool create_well_known);
  Runner* AddRunnerLocked(const std::string& name, bool is_main);
  // Queues the task, starting the runner's thread on first use; false when the system refuses the
  // thread (nothing queued then). Without `notify` the caller wakes the runner's waiters itself,
  // after letting the mutex go.
  bool EnqueueLocked(Runner* runner, std::shared_ptr<TaskImpl> task, int64_t due, bool notify = true);
  // After a run: takes the task out of the running list and queues a repeating task again. Answers
  // whether the caller must release the task's closure (outside the lock).
  bool FinishRunLocked(Runner* runner, const std::shared_ptr<TaskImpl>& task, TaskImpl::RunResult result);
  void WaitUntilDueLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t due);
  void ThreadMain(Runner* runner);
  void DispatchMessage(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys);

  std::shared_ptr<SyncCore> core_;
  std::map<std::string, std::unique_ptr<Runner>> runners_;  // guarded by core_->mu
  Runner* main_runner_ = nullptr;
  bool stopping_ = false;
  uint64_t next_seq_ = 1;
  std::thread::id main_thread_;
  bool main_wake_ = false;
  int64_t next_subscription_id_ = 1;
  std::map<int64_t, Subscription> subscriptions_;
  uint64_t clock_listener_ = 0;
};

// The live manager without making one; null when none exists.
QXTManagerImpl* ExistingManager();
// The name a runner thread gave itself; empty on other threads.
const std::string& ThreadRunnerName();

}  // namespace vorltask::internal
