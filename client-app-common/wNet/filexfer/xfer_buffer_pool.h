// The process-wide pool of reusable 131,072-byte transfer buffers (`wXfer::XferBufferPool`).
//
// A request stages download bytes in one pooled buffer and gives it back when it is done. At most
// kKeptBuffers free buffers are kept; more are freed. The pool may be limited to a number of
// buffers handed out at once (0: no limit); when none can be had, a caller may leave a waiter that
// is told once a buffer is given back, so that a transfer pauses instead of dropping data.
//
// Thread-safe: every member may be called from any thread. Waiters are told on the thread that
// gives a buffer back, under the pool's lock (so RemoveWaiter makes a going owner safe); a waiter
// only moves a flag and must never call the pool from NotifyWriteAble.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "wNet/filexfer/stream_write_able_observer.h"

namespace wXfer {

class XferBufferPool {
 public:
  static constexpr size_t kBufferBytes = 131072;
  static constexpr size_t kKeptBuffers = 16;

  static XferBufferPool& Instance();

  // A pooled buffer of kBufferBytes, or a new one; null when the limit is reached or memory is
  // short.
  char* Acquire();
  // Like Acquire; when it gives null, `waiter` is told (once) when a buffer comes back.
  char* AcquireOrWait(StreamWriteAbleObserver* waiter);
  // Gives a buffer back (null is ignored).
  void Release(char* buffer);
  // Forgets a waiter (its owner is going away).
  void RemoveWaiter(StreamWriteAbleObserver* waiter);
  // Frees every free buffer (a transfer lane's thread ends).
  void Drain();

  // Buffers handed out at once at most (0: no limit). For tests and memory-tight deployments.
  void SetOutstandingLimit(size_t limit);
  size_t outstanding() const;
  size_t free_count() const;

 private:
  XferBufferPool() = default;
  char* TakeLocked();
  void TellWaitersLocked();

  mutable std::mutex lock_;
  std::vector<char*> free_;
  std::vector<StreamWriteAbleObserver*> waiters_;
  size_t outstanding_ = 0;
  size_t limit_ = 0;
};

}  // namespace wXfer
