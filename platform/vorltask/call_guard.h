// Guards a callback against running after its owner has closed it.
//
// Close() returns only when no call is running on another thread; a Close() made from inside a call
// on the same thread returns at once (the running call finishes, no later one starts). Used for
// message subscriptions and for wake-up handles of the loop library.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorltask {

class CallGuard {
 public:
  CallGuard() = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Calls `fn` unless closed; answers whether it ran. No lock is held while `fn` runs.
  bool Invoke(const std::function<void()>& fn);
  void Close();
  bool IsClosed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::thread::id> running_;  // one entry per call in progress (nested calls repeat)
};

}  // namespace vorltask
