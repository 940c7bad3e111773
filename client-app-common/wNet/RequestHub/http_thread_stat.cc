/*
 * Carries a worker's health event from the thread that raises it to the main runner, where the
 * installed callback gets the worker's statistics. TriggerEvent counts the event and posts a task
 * holding a weak reference to State; the task looks up the callback when it runs, so a callback
 * replaced in the meantime takes effect. The statistics object is not owned and must outlive the
 * checker.
 */
#include "wNet/RequestHub/http_thread_stat.h"

#include "vorltask/call_guard.h"
#include "vorltask/qxt_manager.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace wNet {

namespace {
// The location line of the health task.
constexpr int kHealthTaskLine = 41;
}  // namespace

struct wHealthyChecker::State {
  wHttpThreadStat* stat = nullptr;
  std::mutex lock;
  Callback callback;
  int events = 0;
  // Closed by the checker's destructor: no callback starts afterwards, a running one is waited for.
  vorltask::CallGuard guard;
};

wHealthyChecker::wHealthyChecker(wHttpThreadStat* stat) : state_(std::make_shared<State>()) { state_->stat = stat; }

wHealthyChecker::~wHealthyChecker() {
  // Close comes before the lock: it waits for a running callback task, which takes the same lock,
  // so the reverse order could deadlock.
  state_->guard.Close();
  std::lock_guard lock(state_->lock);
  state_->callback = nullptr;
}

void wHealthyChecker::SetHealthEventCallback(Callback callback) {
  std::lock_guard lock(state_->lock);
  state_->callback = std::move(callback);
}

void wHealthyChecker::TriggerEvent(wHealthyCheckerEvent event) {
  {
    std::lock_guard lock(state_->lock);
    ++state_->events;
  }
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  // Without a manager the event stays counted, but no callback runs.
  if (manager == nullptr) return;
  std::weak_ptr<State> weak = state_;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = MakeTaskLocation("client-app-common/wNet/RequestHub/wHealthyChecker", kHealthTaskLine,
                                                  "wHealthyChecker::TriggerEvent"),
                         .unique_key = kLibraryTaskKey,
                         .immediate = 1},
      [weak, event]() {
        std::shared_ptr<State> state = weak.lock();
        if (state == nullptr) return;
        (void)state->guard.Invoke([&] {
          // Copied out so that the lock is free during the call; the callback may then replace
          // itself or read EventCount.
          Callback callback;
          {
            std::lock_guard lock(state->lock);
            callback = state->callback;
          }
          wHealthyCheckerEvent e = event;
          if (callback) (void)callback(e, state->stat);
        });
      });
  if (task != nullptr) manager->PostTask(vorltask::kMainThreadRunner, task);
}

bool wHealthyChecker::IsFrozen() const { return state_->stat != nullptr && state_->stat->IsFrozen(); }

int wHealthyChecker::EventCount() const {
  std::lock_guard lock(state_->lock);
  return state_->events;
}

}  // namespace wNet
