// Vek::CCritical: a re-entrant lock (the thread that holds it may take it again; it is free once
// every Lock has its Unlock), and Vek::CAutoLock, which holds one for a scope.
//
//   Vek::CCritical lock_;
//   { Vek::CAutoLock guard(lock_); ... }
//
// CCritical also meets the standard Lockable requirements (lock/unlock/try_lock), so
// std::lock_guard, std::unique_lock and std::scoped_lock work with it.
// Any thread may call. Not copyable: an owner that is copied makes a fresh lock.
#pragma once

#include <mutex>

namespace Vek {

class CCritical {
 public:
  CCritical() = default;
  CCritical(const CCritical&) = delete;
  CCritical& operator=(const CCritical&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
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
