// ambit::WordLock: a lock that is one word. Taking a free lock is one atomic compare-exchange and
// letting it go one exchange; a thread that finds it taken sleeps on the word (a futex) until the
// holder lets go. Meets the standard Lockable requirements (lock/unlock/try_lock), so
// std::lock_guard, std::unique_lock and std::condition_variable_any work with it.
//
// Any thread. Not re-entrant. Not copyable.
#pragma once

#include <atomic>

namespace ambit {

class WordLock {
 public:
  WordLock() = default;
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;

  void lock() {
    int seen = kFree;
    if (word_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Taken: mark that a thread sleeps, and sleep until the word changes; whoever takes the lock
    // this way keeps the mark, so its unlock wakes the next sleeper.
    if (seen != kSleepers) seen = word_.exchange(kSleepers, std::memory_order_acquire);
    while (seen != kFree) {
      word_.wait(kSleepers, std::memory_order_relaxed);
      seen = word_.exchange(kSleepers, std::memory_order_acquire);
    }
  }

  bool try_lock() {
    int seen = kFree;
    return word_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kSleepers) word_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;      // taken, nobody sleeps on it
  static constexpr int kSleepers = 2;   // taken, a thread may sleep on it
  std::atomic<int> word_{kFree};
};

}  // namespace ambit
