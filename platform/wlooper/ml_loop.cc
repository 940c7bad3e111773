// Loops: creation, the loop thread of the own-thread kinds, and release.
#include <string>
#include <system_error>
#include <utility>

#include "ambit/log.h"
#include "vorltask/qxt_manager.h"
#include "wlooper/loop_state.h"

namespace wlooper {
namespace {

std::atomic<uint64_t> g_loop_serial{0};

void LoopThread(std::shared_ptr<LoopState> loop) {
  std::unique_lock<std::mutex> lock(loop->mu);
  while (!loop->released) {
    if (loop->ready.empty()) {
      loop->cv.wait(lock);
      continue;
    }
    std::shared_ptr<AsyncState> state = std::move(loop->ready.front());
    loop->ready.pop_front();
    lock.unlock();
    Dispatch(state);
    state.reset();
    lock.lock();
  }
}

}  // namespace

void Dispatch(const std::shared_ptr<AsyncState>& state) {
  // Cleared before the call, so that a post made during the call brings one more.
  state->pending.store(false, std::memory_order_release);
  state->loop->calls.Invoke([&] { state->guard.Invoke([&] { state->callback(state->handle); }); });
}

}  // namespace wlooper

ml_loop_t* ml_loop_create(int kind) {
  if (kind < 0 || kind > ML_LOOP_KIND_MAIN_RUNNER) {
    WLOG(2, "Lp5HwcR1mTz", << "event loop of unknown kind " << kind << " refused");
    return nullptr;
  }
  auto state = std::make_shared<wlooper::LoopState>();
  state->kind = kind;
  if (kind == ML_LOOP_KIND_MAIN_RUNNER) {
    state->task_key = vorltask::GenerateUniqueKey("wlooper.loop." + std::to_string(++wlooper::g_loop_serial));
  } else {
    try {
      state->thread = std::thread(wlooper::LoopThread, state);
    } catch (const std::system_error& e) {
      WLOG(1, "Lq2VbnT8xKe", << "event loop refused, the system gave no thread: " << e.what());
      return nullptr;
    }
  }
  return new ml_loop_s{std::move(state)};
}

void ml_loop_release(ml_loop_t* loop) {
  if (loop == nullptr) return;
  std::shared_ptr<wlooper::LoopState> state = std::move(loop->state);
  delete loop;
  std::deque<std::shared_ptr<wlooper::AsyncState>> dropped;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->released = true;
    dropped.swap(state->ready);
    thread = std::move(state->thread);
    state->cv.notify_all();
  }
  dropped.clear();
  state->calls.Close();
  if (state->kind == ML_LOOP_KIND_MAIN_RUNNER) {
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) manager->RemoveTasksByKey(state->task_key, 0);
  }
  if (thread.joinable()) {
    // From inside one of its own callbacks the loop thread cannot be joined; it ends after the call.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}
