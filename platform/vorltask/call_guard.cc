#include "vorltask/call_guard.h"

#include <algorithm>

namespace vorltask {

bool CallGuard::Invoke(const std::function<void()>& fn) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !fn) return false;
    running_.push_back(self);
  }
  fn();
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(std::find(running_.begin(), running_.end(), self));
  // Notified under the lock: once Close() sees the call ended its owner may free this guard.
  cv_.notify_all();
  return true;
}

void CallGuard::Close() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] {
    return std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; });
  });
}

bool CallGuard::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace vorltask
