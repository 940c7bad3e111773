// Wake-up handles: creation, data, posting and freeing.
#include <memory>
#include <utility>

#include "ambit/log.h"
#include "vorltask/qxt_manager.h"
#include "wlooper/loop_state.h"

namespace {

// One queued main-runner call. When the task manager drops the task unrun (it was shut down), the
// handle's pending mark is cleared with it, so that a later post is not folded into a call that
// never comes. Released on whichever thread drops the task, after any run of it.
struct PendingCall {
  explicit PendingCall(std::shared_ptr<wlooper::AsyncState> s) : state(std::move(s)) {}
  ~PendingCall() {
    if (!ran) state->pending.store(false, std::memory_order_release);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  std::shared_ptr<wlooper::AsyncState> state;
  bool ran = false;  // set by the run, on the main runner
};

// Main-runner kind: one task per due call, under the loop's key so that release drops it.
int PostToMainRunner(const std::shared_ptr<wlooper::AsyncState>& state) {
  if (state->loop->IsReleased()) return -1;
  if (state->pending.exchange(true, std::memory_order_acq_rel)) return 0;
  auto call = std::make_shared<PendingCall>(state);
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = "wlooper:async", .unique_key = state->loop->task_key, .immediate = 1},
      [call] {
        call->ran = true;
        wlooper::Dispatch(call->state);
      });
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr || !manager->PostTask(vorltask::kMainThreadRunner, task)) {
    call->ran = true;  // cleared here, not again when the refused task goes
    state->pending.store(false, std::memory_order_release);
    WLOG(2, "As8KdyN4vQp", << "wake-up not posted: the main runner refused it");
    return -1;
  }
  return 0;
}

int PostToLoopThread(const std::shared_ptr<wlooper::AsyncState>& state) {
  wlooper::LoopState& loop = *state->loop;
  std::lock_guard<std::mutex> lock(loop.mu);
  if (loop.released) return -1;
  if (state->pending.exchange(true, std::memory_order_acq_rel)) return 0;
  loop.ready.push_back(state);
  loop.cv.notify_one();
  return 0;
}

}  // namespace

ml_async_t* ml_async_create(ml_loop_t* loop, ml_async_cb callback) {
  if (loop == nullptr || callback == nullptr || loop->state->IsReleased()) return nullptr;
  auto state = std::make_shared<wlooper::AsyncState>();
  state->loop = loop->state;
  state->callback = callback;
  auto* handle = new ml_async_s{state};
  state->handle = handle;
  return handle;
}

void ml_async_set_data(ml_async_t* handle, void* data) {
  if (handle != nullptr) handle->state->data.store(data, std::memory_order_release);
}

void* ml_async_get_data(ml_async_t* handle) {
  return handle != nullptr ? handle->state->data.load(std::memory_order_acquire) : nullptr;
}

int ml_async_post(ml_async_t* handle) {
  if (handle == nullptr || handle->state->guard.IsClosed()) return -1;
  if (handle->state->loop->kind == ML_LOOP_KIND_MAIN_RUNNER) return PostToMainRunner(handle->state);
  return PostToLoopThread(handle->state);
}

void ml_async_free(ml_async_t* handle) {
  if (handle == nullptr) return;
  // Closed before the handle goes: a callback running elsewhere may still read its data through it.
  std::shared_ptr<wlooper::AsyncState> state = handle->state;
  state->guard.Close();
  delete handle;
  // A call still queued finds the guard closed and does nothing; it holds the state until then.
}
