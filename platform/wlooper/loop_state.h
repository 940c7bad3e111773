// The shared state behind loops and wake-up handles. Internal to the loop library.
//
// The public handles (ml_loop_s, ml_async_s) are thin owners of shared state, so that a call in
// flight (a queued main-runner task, the loop thread) keeps what it touches alive after the owner
// has freed the handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "vorltask/call_guard.h"
#include "vorltask/unique_key.h"
#include "wlooper/ml_loop.h"

namespace wlooper {

struct AsyncState;

struct LoopState {
  int kind = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;                           // guarded by mu
  std::deque<std::shared_ptr<AsyncState>> ready;   // own-thread kinds; guarded by mu
  std::thread thread;                              // own-thread kinds
  vorltask::QXTUniqueKey task_key = 0;             // main-runner kind: key of its posted tasks
  vorltask::CallGuard calls;                       // closed by release: no callback starts after it

  bool IsReleased() {
    std::lock_guard<std::mutex> lock(mu);
    return released;
  }
};

struct AsyncState {
  std::shared_ptr<LoopState> loop;
  ml_async_cb callback = nullptr;
  std::atomic<void*> data{nullptr};
  std::atomic<bool> pending{false};  // a call is due and has not started
  vorltask::CallGuard guard;         // closed by ml_async_free
  ml_async_t* handle = nullptr;      // the public handle; valid while guard is open
};

// Runs one call of the handle's callback unless the handle was freed or the loop released.
void Dispatch(const std::shared_ptr<AsyncState>& state);

}  // namespace wlooper

struct ml_loop_s {
  std::shared_ptr<wlooper::LoopState> state;
};

struct ml_async_s {
  std::shared_ptr<wlooper::AsyncState> state;
};
