/*
 * Runs the do-work callback as a chain of tasks on a named runner, each step deciding whether the
 * next one is posted. Control goes from Wakeup to Post to PumpStep and back to Post until has-work
 * answers false. The `scheduled` mark travels with that chain: Wakeup takes it, and whichever step
 * or failed post ends the chain clears it. The state is shared by pointer, so a task that outlives
 * Stop still has valid memory to look at. Start has to come first, since without a pump the other
 * calls do nothing.
 */
#include "wNet/common/event_driven_loop/common_event_driven_loop.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "vorltask/qxt_manager.h"
#include "wNet/common/event_driven_loop/task_location.h"

namespace wNet {

namespace {

struct PumpState {
  std::mutex lock;
  std::string runner;
  std::function<bool()> has_work;
  std::function<void()> do_work;
  int64_t delay_ms = CommonEventDrivenLoop::kPumpDelayMs;
  vorltask::QXTUniqueKey unique_key = 0;
  std::atomic<bool> scheduled{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> enabled{false};

  // The callback is copied under the lock but called without it, so it may call back into the pump
  // without deadlocking on the non-recursive mutex. An empty callback counts as no work.
  bool HasWork() {
    std::function<bool()> callback;
    {
      std::lock_guard guard(lock);
      callback = has_work;
    }
    return callback && callback();
  }
};

// Guards only the `g_pump` pointer; the fields have their own lock. Start takes this lock first
// and the state's lock inside it, so nesting them the other way round could deadlock.
std::mutex g_lock;
std::shared_ptr<PumpState> g_pump;

std::shared_ptr<PumpState> Current() {
  std::lock_guard guard(g_lock);
  return g_pump;
}

void Post(const std::shared_ptr<PumpState>& state, int64_t delayMs);

// Runs on the pump's runner.
void PumpStep(const std::shared_ptr<PumpState>& state) {
  if (state->stopped.load()) {
    state->scheduled.store(false);
    return;
  }
  std::function<void()> doWork;
  {
    std::lock_guard guard(state->lock);
    doWork = state->do_work;
  }
  // Runs on a copy, so Stop can clear `do_work` meanwhile without destroying the function being
  // executed.
  if (doWork) doWork();
  // The mark stays set across the delay, so a Wakeup in those 100 ms posts no second task; its
  // work is picked up by the step already pending.
  if (!state->stopped.load() && state->HasWork()) {
    Post(state, state->delay_ms);
    return;
  }
  state->scheduled.store(false);
  // Work signalled while this step was ending found the mark still set and posted nothing: look
  // once more now that the mark is clear, so that signal is not lost.
  if (!state->stopped.load() && state->HasWork() && !state->scheduled.exchange(true)) Post(state, 0);
}

void Post(const std::shared_ptr<PumpState>& state, int64_t delayMs) {
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  // Each path that posts nothing clears the mark, here and after a refused PostTask; a mark left
  // set would make later Wakeup calls return early.
  if (state->stopped.load() || manager == nullptr) {
    state->scheduled.store(false);
    return;
  }
  std::string runner;
  {
    std::lock_guard guard(state->lock);
    runner = state->runner;
  }
  // The lambda's shared_ptr copy keeps the state alive until the task is gone. A delay of 0 gives
  // immediate 1, a delay of 100 gives immediate 0.
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = MakeTaskLocation(__FILE__, __LINE__, "EventDrivenPump"),
                         .unique_key = state->unique_key,
                         .delay_ms = delayMs,
                         .immediate = static_cast<uint8_t>(delayMs == 0 ? 1 : 0),
                         .keys = {static_cast<vorltask::QXTUniqueKey>(CommonEventDrivenLoop::kTaskKey)}},
      [state]() { PumpStep(state); });
  if (!manager->PostTask(runner, task)) state->scheduled.store(false);
}

}  // namespace

void CommonEventDrivenLoop::Start(const std::string& runnerName, std::function<bool()> hasWork,
                                  std::function<void()> doWork) {
  std::lock_guard guard(g_lock);
  if (g_pump == nullptr) {
    g_pump = std::make_shared<PumpState>();
    // Made once per pump and kept when Start is called again, so tasks posted before that call can
    // still be removed by this key.
    g_pump->unique_key =
        vorltask::GenerateUniqueKey(MakeTaskLocation(__FILE__, __LINE__, MakeTaskNameWithPointer(g_pump.get(), "EventDrivenPump")));
  }
  {
    std::lock_guard stateGuard(g_pump->lock);
    g_pump->runner = runnerName;
    g_pump->has_work = std::move(hasWork);
    g_pump->do_work = std::move(doWork);
    g_pump->delay_ms = kPumpDelayMs;
  }
  g_pump->stopped.store(false);
  g_pump->enabled.store(true);
}

void CommonEventDrivenLoop::Wakeup() {
  std::shared_ptr<PumpState> state = Current();
  if (state == nullptr || state->stopped.load()) return;
  // The exchange tests and sets in one step, so of two threads signalling together only one goes
  // on to post.
  if (state->scheduled.exchange(true)) return;
  if (state->HasWork()) {
    Post(state, 0);
  } else {
    state->scheduled.store(false);
  }
}

void CommonEventDrivenLoop::SchedulePump(int64_t delayMs) {
  std::shared_ptr<PumpState> state = Current();
  if (state != nullptr) Post(state, delayMs);
}

void CommonEventDrivenLoop::CancelScheduledPump() {
  std::shared_ptr<PumpState> state = Current();
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (state != nullptr && manager != nullptr) manager->RemoveTasksByKey(state->unique_key, 0);
}

void CommonEventDrivenLoop::Stop() {
  std::shared_ptr<PumpState> state;
  {
    std::lock_guard guard(g_lock);
    state.swap(g_pump);
  }
  if (state == nullptr) return;
  // Set before the pending tasks are removed, so that a step running now finds it and does not
  // re-post behind the removal.
  state->stopped.store(true);
  state->enabled.store(false);
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) manager->RemoveTasksByKey(state->unique_key, 0);
  state->scheduled.store(false);
  std::lock_guard stateGuard(state->lock);
  state->has_work = nullptr;
  state->do_work = nullptr;
  state->runner.clear();
}

bool CommonEventDrivenLoop::IsEnabled() {
  std::shared_ptr<PumpState> state = Current();
  return state != nullptr && state->enabled.load();
}

bool CommonEventDrivenLoop::IsScheduled() {
  std::shared_ptr<PumpState> state = Current();
  return state != nullptr && state->scheduled.load();
}

}  // namespace wNet
