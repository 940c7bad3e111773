// Vek::CCritical: a re-entrant lock (the thread that holds it may take it again; it is free once
// every Lock has its Unlock), and Vek::CAutoLock, which holds one for a scope. Taking a free lock
// costs one atomic compare-exchange, letting it go one exchange (ambit::WordLock).
//
//   Vek::CCritical lock_;
//   { Vek::CAutoLock guard(lock_); ... }
//
// CCritical also meets the standard Lockable requirements (lock/unlock/try_lock), so
// std::lock_guard, std::unique_lock and std::scoped_lock work with it.
// Any thread may call. Not copyable: an owner that is copied makes a fresh lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>  // std::lock_guard and std::unique_lock, which callers use with CCritical

#include "ambit/word_lock.h"

namespace Vek {

class CCritical {
 public:
  CCritical() = default;
  CCritical(const CCritical&) = delete;
  CCritical& operator=(const CCritical&) = delete;

  void Lock() { lock(); }
  void Unlock() { unlock(); }
  bool TryLock() { return try_lock(); }

  void lock() {
    const uintptr_t self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    word_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    word_.unlock();
  }
  bool try_lock() {
    const uintptr_t self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (!word_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

 private:
  // The calling thread, as the holder is kept: only the holder ever finds its own value in owner_.
  static uintptr_t Self() { return static_cast<uintptr_t>(::pthread_self()); }

  ambit::WordLock word_;
  std::atomic<uintptr_t> owner_{0};  // the holder, 0 when free
  unsigned depth_ = 0;               // how many times the holder took it (the holder's only)
};

// Holds a CCritical from construction to destruction.
class CAutoLock {
 public:
  explicit CAutoLock(CCritical& lock) : lock_(lock) { lock_.Lock(); }
  explicit CAutoLock(CCritical* lock) : CAutoLock(*lock) {}
  ~CAutoLock() { lock_.Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritical& lock_;
};

}  // namespace Vek
