#include "host/main_loop.h"

#include <algorithm>

#include "veklib/thread.h"
#include "vorltask/manager_control.h"

namespace host {

MainLoop::MainLoop() {
  // One main thread for every library that asks: the task runners and Veklib's thread helpers.
  vorltask::BindMainThreadRunner();
  Vek::VekSetMainThreadId(Vek::VekGetCurrentThreadId());
}

MainLoop::~MainLoop() = default;

void MainLoop::SetIdleCallback(std::function<void()> idle) { idle_ = std::move(idle); }

void MainLoop::SetIdleInterval(std::chrono::milliseconds interval) {
  idle_interval_ = std::max(interval, std::chrono::milliseconds(1));
}

size_t MainLoop::Turn() {
  // The task manager may have been shut down and made again since the last turn; the new one must
  // know its main thread too.
  if (!vorltask::IsMainThreadRunner()) vorltask::BindMainThreadRunner();
  const size_t ran = vorltask::RunMainThreadTasks();
  ++turns_;
  if (idle_) {
    // A copy, so that the callback may replace itself.
    std::function<void()> idle = idle_;
    idle();
  }
  return ran;
}

size_t MainLoop::RunOnce() { return Turn(); }

bool MainLoop::RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Keeps "now + timeout" clear of overflow for any argument.
  timeout = std::min(timeout, std::chrono::milliseconds(std::chrono::hours(24 * 365)));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (condition && condition()) return true;
  for (;;) {
    Turn();
    if (condition && condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    vorltask::WaitForMainThreadWork(std::min(left, idle_interval_));
  }
}

void MainLoop::RunFor(std::chrono::milliseconds duration) { RunUntil(nullptr, duration); }

}  // namespace host
