/*
 * Wraps a closure in a task that runs once or periodically and can be stopped from any thread.
 * CreateVorlTask settles the keys, MarkQueued admits the task to a runner once, and Run executes
 * the closure and tells the runner whether to queue it again. One mutex guards the callbacks and
 * state flags; the stop flag is atomic, so it can be set without that mutex. A thread-local
 * pointer exposes the running task's keys to tasks created meanwhile.
 */
#include "vorltask/task.h"

#include <algorithm>
#include <utility>

#include "vorltask/task_impl.h"

namespace vorltask {
namespace internal {
namespace {

thread_local const QXTUniqueKeySet* t_current_keys = nullptr;

// Longest delay or period honoured: about 31 years, far below any overflow in microseconds.
constexpr int64_t kMaxMillis = int64_t{1000} * 1000 * 1000 * 1000;

// Clamps before multiplying, so the product cannot overflow: -5 gives 0 and 250 gives 250000.
int64_t ClampMillisToMicros(int64_t ms) { return std::clamp<int64_t>(ms, 0, kMaxMillis) * 1000; }

// Makes the task's keys the thread's current keys for the duration of a run; nested runs (a task
// that pumps the main runner) restore the outer task's keys.
class ScopedCurrentKeys {
 public:
  explicit ScopedCurrentKeys(const QXTUniqueKeySet* keys) : saved_(t_current_keys) { t_current_keys = keys; }
  ~ScopedCurrentKeys() { t_current_keys = saved_; }
  ScopedCurrentKeys(const ScopedCurrentKeys&) = delete;
  ScopedCurrentKeys& operator=(const ScopedCurrentKeys&) = delete;

 private:
  const QXTUniqueKeySet* saved_;
};

}  // namespace

const QXTUniqueKeySet* CurrentTaskKeys() { return t_current_keys; }

TaskImpl::TaskImpl(TaskAttr attr, QXTUniqueKeySet keys, std::function<void()> closure)
    : attr_(std::move(attr)), keys_(std::move(keys)), closure_(std::move(closure)) {}

TaskImpl::~TaskImpl() = default;

void TaskImpl::Stop() {
  MarkStopped();
  ReleaseIfIdle();
}

bool TaskImpl::IsStopped() const { return stopped_.load(std::memory_order_acquire); }

bool TaskImpl::AttachCompletion(std::function<void()> completion) {
  if (!completion || attr_.repeat_ms > 0) return false;
  // Declared outside the locked block so that a replaced completion is destroyed after mu_ is
  // released.
  std::function<void()> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ || IsStopped()) return false;
    replaced = std::exchange(completion_, std::move(completion));
  }
  return true;
}

int64_t TaskImpl::DelayMicros() const { return ClampMillisToMicros(attr_.delay_ms); }

int64_t TaskImpl::PeriodMicros() const { return ClampMillisToMicros(attr_.repeat_ms); }

bool TaskImpl::MarkQueued() {
  std::lock_guard<std::mutex> lock(mu_);
  if (queued_ || done_ || IsStopped()) return false;
  queued_ = true;
  return true;
}

void TaskImpl::ReleaseIfIdle() {
  std::function<void()> closure;
  std::function<void()> completion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;  // the runner releases them after the run
    done_ = true;
    closure = std::move(closure_);
    completion = std::move(completion_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    closure_ = nullptr;
    completion_ = nullptr;
  }
}

TaskImpl::RunResult TaskImpl::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  if (IsStopped() || done_ || !closure_) {
    done_ = true;
    std::function<void()> closure = std::move(closure_);
    std::function<void()> completion = std::move(completion_);
    closure_ = nullptr;
    completion_ = nullptr;
    lock.unlock();
    return RunResult::kSkipped;
  }
  running_ = true;
  // The closure runs unlocked, so it may call Stop or AttachCompletion on its own task without
  // deadlocking.
  lock.unlock();
  {
    ScopedCurrentKeys scope(&keys_);
    closure_();  // not touched by Stop/Release while running_ is set
  }
  lock.lock();
  running_ = false;
  if (attr_.repeat_ms > 0 && !IsStopped()) return RunResult::kRepeat;
  done_ = true;
  std::function<void()> closure = std::move(closure_);
  std::function<void()> completion = std::move(completion_);
  closure_ = nullptr;
  completion_ = nullptr;
  // A Stop that arrived during the last run suppresses the completion, which is then destroyed
  // without being called.
  const bool stopped = IsStopped();
  lock.unlock();
  if (completion && !stopped) {
    ScopedCurrentKeys scope(&keys_);
    completion();
  }
  return RunResult::kFinished;
}

}  // namespace internal

std::shared_ptr<ITask> CreateVorlTask(TaskAttr attr, std::function<void()> closure) {
  if (!closure) return nullptr;
  QXTUniqueKeySet keys = attr.keys;
  if (attr.unique_key == kQXTCurrentKeys) {
    if (const QXTUniqueKeySet* current = internal::CurrentTaskKeys()) keys.insert(current->begin(), current->end());
  } else if (attr.unique_key != kQXTNoKey) {
    keys.insert(attr.unique_key);
  }
  // Zero can still arrive through attr.keys: unique_key 32 with keys {0, 7} ends as {7, 32}.
  keys.erase(kQXTNoKey);
  return std::make_shared<internal::TaskImpl>(std::move(attr), std::move(keys), std::move(closure));
}

}  // namespace vorltask
