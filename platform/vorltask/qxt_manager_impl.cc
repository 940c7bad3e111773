/*
 * Runs posted tasks on named runners and carries messages to subscribers as such tasks. PostTask
 * queues a task by due time and post order; ThreadMain on a runner thread, or RunMainTasks on the
 * main thread, moves it to the running list, runs it unlocked and hands the outcome to
 * FinishRunLocked, which may queue it again. DispatchMessage posts one task per matching
 * subscription. The queues, subscriptions and stopping_ share core_->mu, and methods ending in
 * Locked expect it held. Shutdown sets stopping_, which ends the loops and turns new work away.
 */
#include "vorltask/qxt_manager_impl.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "ambit/log.h"
#include "veklib/clock.h"

namespace vorltask::internal {
namespace {

thread_local std::string t_runner_name;

bool IsWellKnownThreadRunner(const std::string& name) {
  return name == kIoThreadRunner || name == kDefParallelRunner || name == kXferDownloadTaskRunner ||
         name == kFileXferDbAsyncRunner;
}

// Walks both sets in step, which relies on their ascending order. For {2, 5, 9} and {3, 5}, ia
// moves from 2 to 5, ib from 3 to 5, and the match gives true. An empty set gives false, so
// DispatchMessage tests for an empty filter first.
bool Intersects(const QXTUniqueKeySet& a, const QXTUniqueKeySet& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    if (*ia == *ib) return true;
    if (*ia < *ib) {
      ++ia;
    } else {
      ++ib;
    }
  }
  return false;
}

// Releases the closures of dropped tasks; called with no lock held.
void ReleaseAll(std::vector<std::shared_ptr<TaskImpl>>& tasks) {
  for (auto& task : tasks) task->ReleaseIfIdle();
  tasks.clear();
}

}  // namespace

const std::string& ThreadRunnerName() { return t_runner_name; }

void SyncCore::NotifyAll() {
  // Taking mu keeps the signal from falling between a runner's look at the clock and its wait,
  // where it would be lost.
  std::lock_guard<std::mutex> lock(mu);
  for (auto& cv : cvs) cv->notify_all();
}

QXTManagerImpl::QXTManagerImpl() : core_(std::make_shared<SyncCore>()), main_thread_(std::this_thread::get_id()) {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    main_runner_ = AddRunnerLocked(kMainThreadRunner, /*is_main=*/true);
  }
  // The listener holds no `this` and only a weak reference, so a call arriving after the core is
  // gone does nothing.
  std::weak_ptr<SyncCore> weak_core = core_;
  clock_listener_ = Vek::clock::AddChangeListener([weak_core] {
    if (auto core = weak_core.lock()) core->NotifyAll();
  });
}

QXTManagerImpl::~QXTManagerImpl() {
  Shutdown();
}

// The name must be new: emplace would otherwise keep the old entry and the returned pointer would
// dangle. Runners stay in the map until the manager goes, so the pointer stays good across
// unlocks.
QXTManagerImpl::Runner* QXTManagerImpl::AddRunnerLocked(const std::string& name, bool is_main) {
  auto runner = std::make_unique<Runner>();
  runner->name = name;
  runner->is_main = is_main;
  runner->cv = std::make_shared<std::condition_variable>();
  core_->cvs.push_back(runner->cv);
  Runner* raw = runner.get();
  runners_.emplace(name, std::move(runner));
  return raw;
}

QXTManagerImpl::Runner* QXTManagerImpl::FindRunnerLocked(const std::string& name, bool create_well_known) {
  auto it = runners_.find(name);
  if (it != runners_.end()) return it->second.get();
  if (create_well_known && IsWellKnownThreadRunner(name)) return AddRunnerLocked(name, /*is_main=*/false);
  return nullptr;
}

bool QXTManagerImpl::CreateTaskRunner(const std::string& name, QXTUniqueKey /*kind*/, int64_t /*reserved1*/,
                                      int64_t /*reserved2*/, int64_t /*reserved3*/) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(core_->mu);
  if (stopping_) return false;
  if (FindRunnerLocked(name, /*create_well_known=*/true) == nullptr) AddRunnerLocked(name, /*is_main=*/false);
  return true;
}

bool QXTManagerImpl::HasTaskRunner(const std::string& name) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (stopping_) return false;
  return runners_.count(name) != 0 || IsWellKnownThreadRunner(name);
}

bool QXTManagerImpl::EnqueueLocked(Runner* runner, std::shared_ptr<TaskImpl> task, int64_t due, bool notify) {
  if (!runner->is_main && !runner->thread_started) {
    // The system may refuse a thread; the task is refused then, and the next post tries again.
    try {
      // The new thread blocks on core_->mu until the caller lets go, so it finds thread_started
      // set and the task queued. It is started before the emplace so that a refusal leaves the
      // queue untouched.
      runner->thread = std::thread([this, runner] { ThreadMain(runner); });
    } catch (const std::system_error&) {
      return false;
    }
    runner->thread_started = true;
  }
  // The sequence number breaks ties and keeps keys unique: two tasks due at 5000 with numbers 7
  // and 8 run in that order.
  runner->queue.emplace(QueueKey{due, next_seq_++}, std::move(task));
  if (notify) runner->cv->notify_all();
  return true;
}

bool QXTManagerImpl::PostTask(const std::string& runner_name, const std::shared_ptr<ITask>& task) {
  auto impl = std::dynamic_pointer_cast<TaskImpl>(task);
  if (!impl) return false;
  bool unknown_runner = false;
  std::shared_ptr<std::condition_variable> wake;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (stopping_) return false;
    Runner* runner = FindRunnerLocked(runner_name, /*create_well_known=*/true);
    if (runner == nullptr) {
      unknown_runner = true;
    } else {
      if (!impl->MarkQueued()) return false;
      if (EnqueueLocked(runner, impl, Vek::clock::MonotonicMicros() + impl->DelayMicros(), /*notify=*/false)) {
        // This copy keeps the condition variable alive for the notify below, which happens without
        // the mutex.
        wake = runner->cv;
      }
    }
  }
  if (wake != nullptr) {
    // After the lock: the woken runner takes the manager's mutex at once instead of waiting for
    // this thread to let it go (a waiter checks its queue under the mutex, so no post is missed).
    wake->notify_all();
    return true;
  }
  if (unknown_runner) {
    WLOG(2, "Rq7TmxP2aLk", << "task refused, no runner named " << runner_name << " task " << impl->GetAttr().name);
  } else {
    WLOG(1, "Tk4GpzV9wRm", << "task refused, the system gave no thread for runner " << runner_name << " task "
                           << impl->GetAttr().name);
  }
  return false;
}

size_t QXTManagerImpl::RemoveTasksByKey(QXTUniqueKey key, int /*flag*/) {
  if (key == kQXTNoKey) return 0;
  std::vector<std::shared_ptr<TaskImpl>> dropped;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    for (auto& [name, runner] : runners_) {
      for (auto it = runner->queue.begin(); it != runner->queue.end();) {
        if (it->second->HasKey(key)) {
          it->second->MarkStopped();
          // Moved out rather than destroyed here, since releasing a closure may run destructors
          // that call the manager and lock core_->mu a second time.
          dropped.push_back(std::move(it->second));
          it = runner->queue.erase(it);
        } else {
          ++it;
        }
      }
      // A repeating task in the middle of a run is not queued again.
      for (auto& task : runner->running) {
        if (task->HasKey(key)) task->MarkStopped();
      }
    }
  }
  const size_t count = dropped.size();
  ReleaseAll(dropped);
  return count;
}

bool QXTManagerImpl::FinishRunLocked(Runner* runner, const std::shared_ptr<TaskImpl>& task,
                                     TaskImpl::RunResult result) {
  auto it = std::find(runner->running.begin(), runner->running.end(), task);
  if (it != runner->running.end()) runner->running.erase(it);
  if (result != TaskImpl::RunResult::kRepeat) return false;
  if (stopping_ || task->IsStopped()) return true;
  // The period counts from the end of the run: start at 1000, end at 1300 and period 500 give a
  // due time of 1800. No thread can be refused here, as the runner is already running.
  EnqueueLocked(runner, task, Vek::clock::MonotonicMicros() + task->PeriodMicros());
  return false;
}

void QXTManagerImpl::WaitUntilDueLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                        int64_t due) {
  // On a manual clock only an advance brings the task due; the clock's change listener wakes us.
  if (Vek::clock::IsManual()) {
    cv.wait(lock);
    return;
  }
  const int64_t remaining = due - Vek::clock::MonotonicMicros();
  if (remaining > 0) cv.wait_for(lock, std::chrono::microseconds(remaining));
}

void QXTManagerImpl::ThreadMain(Runner* runner) {
  // Set before the first task runs, so GetRunnerNameOfCurrentThread works inside it. The system
  // name below is cut because Linux rejects thread names longer than 15 characters.
  t_runner_name = runner->name;
  // Named after its runner, not after whichever thread first posted to it.
  ::pthread_setname_np(::pthread_self(), runner->name.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(core_->mu);
  while (!stopping_) {
    if (runner->queue.empty()) {
      runner->cv->wait(lock);
      continue;
    }
    auto it = runner->queue.begin();
    if (it->first.first > Vek::clock::MonotonicMicros()) {
      WaitUntilDueLocked(lock, *runner->cv, it->first.first);
      continue;
    }
    // Leaving the queue and entering the running list happen under one lock, so RemoveTasksByKey
    // and Shutdown find the task in one of the two.
    std::shared_ptr<TaskImpl> task = std::move(it->second);
    runner->queue.erase(it);
    runner->running.push_back(task);
    lock.unlock();
    const TaskImpl::RunResult result = task->Run();
    lock.lock();
    const bool release = FinishRunLocked(runner, task, result);
    // The reset must run unlocked too, as it may drop the last reference and destroy the closure.
    lock.unlock();
    if (release) task->ReleaseIfIdle();
    task.reset();
    lock.lock();
  }
}

void QXTManagerImpl::BindMainThread(std::thread::id id) {
  std::lock_guard<std::mutex> lock(core_->mu);
  main_thread_ = id;
}

bool QXTManagerImpl::IsMainThread(std::thread::id id) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return main_thread_ == id;
}

size_t QXTManagerImpl::RunMainTasks(size_t max_tasks) {
  std::unique_lock<std::mutex> lock(core_->mu);
  if (main_thread_ != std::this_thread::get_id()) return 0;
  // Tasks queued from here on (also repeating tasks queued again) wait for the next call, so one
  // call always ends.
  const uint64_t limit = next_seq_;
  size_t ran = 0;
  while (ran < max_tasks && !stopping_) {
    const int64_t now = Vek::clock::MonotonicMicros();
    // Passes over due tasks queued since the call began. With limit 12, now 200 and keys (100, 12)
    // and (150, 9), it skips the first and stops at the second.
    auto it = main_runner_->queue.begin();
    while (it != main_runner_->queue.end() && it->first.first <= now && it->first.second >= limit) ++it;
    if (it == main_runner_->queue.end() || it->first.first > now) break;
    std::shared_ptr<TaskImpl> task = std::move(it->second);
    main_runner_->queue.erase(it);
    main_runner_->running.push_back(task);
    lock.unlock();
    const TaskImpl::RunResult result = task->Run();
    lock.lock();
    const bool release = FinishRunLocked(main_runner_, task, result);
    lock.unlock();
    if (release) task->ReleaseIfIdle();
    task.reset();
    lock.lock();
    if (result != TaskImpl::RunResult::kSkipped) ++ran;
  }
  return ran;
}

bool QXTManagerImpl::WaitMainWork(std::chrono::milliseconds max_wait) {
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  std::unique_lock<std::mutex> lock(core_->mu);
  for (;;) {
    // The flag outlives the notify: a WakeMain made before the wait began still counts, and one
    // return uses it up, however many wakes came.
    if (main_wake_) {
      main_wake_ = false;
      return true;
    }
    if (stopping_) return false;
    const int64_t now = Vek::clock::MonotonicMicros();
    const bool has_task = !main_runner_->queue.empty();
    const int64_t due = has_task ? main_runner_->queue.begin()->first.first : 0;
    if (has_task && due <= now) return true;
    const auto real_now = std::chrono::steady_clock::now();
    if (real_now >= deadline) return false;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - real_now);
    // With 50 ms left and a task due in 20 ms, this sleeps 20 ms, then loops and answers true. A
    // manual clock's due time says nothing about real time, so there only the deadline or a notify
    // ends the wait.
    if (has_task && !Vek::clock::IsManual()) wait = std::min(wait, std::chrono::microseconds(due - now));
    main_runner_->cv->wait_for(lock, wait);
  }
}

void QXTManagerImpl::WakeMain() {
  std::lock_guard<std::mutex> lock(core_->mu);
  main_wake_ = true;
  main_runner_->cv->notify_all();
}

int64_t QXTManagerImpl::SubscribeMessage(const std::string& runner_name, int message_type,
                                         const QXTUniqueKeySet& keys, MessageCallback callback) {
  if (!callback) return -1;
  std::lock_guard<std::mutex> lock(core_->mu);
  if (stopping_ || FindRunnerLocked(runner_name, /*create_well_known=*/true) == nullptr) return -1;
  const int64_t id = next_subscription_id_++;
  Subscription subscription;
  subscription.runner = runner_name;
  subscription.message_type = message_type;
  subscription.keys = keys;
  // A filter holding just kQXTNoKey becomes empty and so matches every message of the type.
  subscription.keys.erase(kQXTNoKey);
  subscription.state = std::make_shared<SubscriberState>(std::move(callback));
  subscriptions_.emplace(id, std::move(subscription));
  return id;
}

bool QXTManagerImpl::UnsubscribeMessage(int64_t subscription_id) {
  std::shared_ptr<SubscriberState> state;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto it = subscriptions_.find(subscription_id);
    if (it == subscriptions_.end()) return false;
    state = std::move(it->second.state);
    subscriptions_.erase(it);
  }
  // Delivery tasks already queued still share the state, but their Invoke does nothing once the
  // guard is closed. Called unlocked because Close may wait for a callback that itself needs
  // core_->mu.
  state->guard.Close();
  return true;
}

bool QXTManagerImpl::PostMessage(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys,
                                 int64_t delay_ms) {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (stopping_) return false;
  }
  // The check above has its own scope because DispatchMessage locks again. True does not mean that
  // a subscriber matched.
  if (delay_ms <= 0) {
    DispatchMessage(message_type, value, keys);
    return true;
  }
  // The delayed message waits as a task on the main runner under the message's keys; Shutdown drops
  // it before the manager goes, so `this` outlives it.
  auto task = CreateVorlTask(TaskAttr{.name = "vorltask:delayed message", .delay_ms = delay_ms, .keys = keys},
                             [this, message_type, value, keys] { DispatchMessage(message_type, value, keys); });
  // Subscribers are matched when the task runs, so one who subscribes during the delay gets the
  // message and one who leaves does not.
  return PostTask(kMainThreadRunner, task);
}

void QXTManagerImpl::DispatchMessage(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys) {
  // Works on a snapshot, because PostTask locks core_->mu itself. A subscription ended after the
  // snapshot may still get a task, but its closed guard drops the call.
  std::vector<std::pair<std::string, std::shared_ptr<SubscriberState>>> targets;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    for (auto& [id, subscription] : subscriptions_) {
      if (subscription.message_type != message_type) continue;
      if (!subscription.keys.empty() && !Intersects(subscription.keys, keys)) continue;
      targets.emplace_back(subscription.runner, subscription.state);
    }
  }
  for (auto& [runner, state] : targets) {
    auto task = CreateVorlTask(TaskAttr{.name = "vorltask:message", .keys = keys},
                               [state = state, message_type, value] {
                                 state->guard.Invoke([&] { state->callback(message_type, value); });
                               });
    if (!PostTask(runner, task)) {
      WLOG(2, "Mq4ZtrW8bNe", << "message " << message_type << " not delivered to runner " << runner);
    }
  }
}

void QXTManagerImpl::Shutdown() {
  std::vector<std::shared_ptr<TaskImpl>> dropped;
  std::vector<std::thread> threads;
  std::map<int64_t, Subscription> subscriptions;
  uint64_t clock_listener = 0;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Set in the same critical section that empties the queues, so a post either lands before and
    // is dropped here, or sees the flag and is refused.
    stopping_ = true;
    for (auto& [name, runner] : runners_) {
      for (auto& [key, task] : runner->queue) {
        task->MarkStopped();
        dropped.push_back(std::move(task));
      }
      runner->queue.clear();
      for (auto& task : runner->running) task->MarkStopped();
      if (runner->thread.joinable()) threads.push_back(std::move(runner->thread));
      runner->cv->notify_all();
    }
    subscriptions.swap(subscriptions_);
    // Queues, threads, subscriptions and listener are all taken out under the lock, so the repeat
    // call from the destructor finds nothing left to do.
    clock_listener = std::exchange(clock_listener_, 0);
  }
  if (clock_listener != 0) Vek::clock::RemoveChangeListener(clock_listener);
  for (auto& [id, subscription] : subscriptions) subscription.state->guard.Close();
  subscriptions.clear();
  ReleaseAll(dropped);
  // Joining needs the mutex free: a runner thread must take it to see stopping_ and leave
  // ThreadMain.
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // cannot join itself; the public entry refuses this case
    } else {
      thread.join();
    }
  }
}

}  // namespace vorltask::internal
