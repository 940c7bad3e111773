/*
 * Hands out fixed-size transfer buffers under one mutex, reusing returned ones before allocating.
 * Each take checks the count of buffers in use against an optional limit. A caller that gets none
 * can leave a waiter, which a later release or limit change notifies and forgets; the waiter must
 * then ask again.
 */
#include "wNet/filexfer/xfer_buffer_pool.h"

#include <algorithm>
#include <new>

namespace wXfer {

XferBufferPool& XferBufferPool::Instance() {
  static XferBufferPool* pool = new XferBufferPool();  // never destroyed: used until exit
  return *pool;
}

// Needs lock_ held. With a limit of 2 and two buffers out, a third call gives null even if free_
// holds some.
char* XferBufferPool::TakeLocked() {
  if (limit_ != 0 && outstanding_ >= limit_) return nullptr;
  char* buffer = nullptr;
  if (!free_.empty()) {
    buffer = free_.back();
    free_.pop_back();
  } else {
    buffer = new (std::nothrow) char[kBufferBytes];
  }
  if (buffer != nullptr) ++outstanding_;
  return buffer;
}

char* XferBufferPool::Acquire() {
  std::lock_guard<std::mutex> guard(lock_);
  return TakeLocked();
}

char* XferBufferPool::AcquireOrWait(StreamWriteAbleObserver* waiter) {
  std::lock_guard<std::mutex> guard(lock_);
  char* buffer = TakeLocked();
  // Registering under the same lock hold as the failed take means no release can slip in between.
  if (buffer == nullptr && waiter != nullptr &&
      std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) {
    waiters_.push_back(waiter);
  }
  return buffer;
}

void XferBufferPool::Release(char* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (outstanding_ > 0) --outstanding_;
  if (free_.size() < kKeptBuffers) {
    free_.push_back(buffer);
  } else {
    delete[] buffer;
  }
  TellWaitersLocked();
}

// One returned buffer wakes all waiters, so those that still get none must register again.
void XferBufferPool::TellWaitersLocked() {
  std::vector<StreamWriteAbleObserver*> told;
  told.swap(waiters_);
  for (StreamWriteAbleObserver* waiter : told) waiter->NotifyWriteAble();
}

void XferBufferPool::RemoveWaiter(StreamWriteAbleObserver* waiter) {
  std::lock_guard<std::mutex> guard(lock_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

// Buffers handed out are untouched and still count as outstanding.
void XferBufferPool::Drain() {
  std::lock_guard<std::mutex> guard(lock_);
  for (char* buffer : free_) delete[] buffer;
  free_.clear();
}

void XferBufferPool::SetOutstandingLimit(size_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  limit_ = limit;
  TellWaitersLocked();  // a raised limit may free a waiter
}

size_t XferBufferPool::outstanding() const {
  std::lock_guard<std::mutex> guard(lock_);
  return outstanding_;
}

size_t XferBufferPool::free_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size();
}

}  // namespace wXfer
