// Vek::CVekSaftyDeque<T>: a double-ended queue with its own Vek::CCritical; every operation holds
// the lock for its whole duration, so any thread may call any operation.
//
// T is usually a pointer to a heap object (IHttpRequest*, a heap text, an event record). The queue
// never owns or frees what it holds: whoever pops an element owns it, and whoever destroys a queue
// that still holds elements must drain it first if they are owned.
//
// ForEachWhile calls its predicate under the queue's lock: the predicate must not use this queue
// (the lock is re-entrant, so it would not deadlock, but the iteration would be invalidated).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "veklib/critical.h"

namespace Vek {

template <typename T>
class CVekSaftyDeque {
 public:
  CVekSaftyDeque() = default;
  CVekSaftyDeque(const CVekSaftyDeque&) = delete;
  CVekSaftyDeque& operator=(const CVekSaftyDeque&) = delete;
  ~CVekSaftyDeque() { Clear(); }

  void PushBack(T element) {
    CAutoLock guard(lock_);
    items_.push_back(std::move(element));
  }
  void PushFront(T element) {
    CAutoLock guard(lock_);
    items_.push_front(std::move(element));
  }
  // Removes and answers the first element; T{} (null for pointers) when the queue is empty.
  T PopFront() {
    CAutoLock guard(lock_);
    if (items_.empty()) return T{};
    T element = std::move(items_.front());
    items_.pop_front();
    return element;
  }
  // Removes the first element into `out`; false (out untouched) when the queue is empty. Use this
  // form when T{} is a legitimate element.
  bool PopFront(T& out) {
    CAutoLock guard(lock_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  // Exchanges the contents of two queues. Both locks are taken together in a deadlock-free order,
  // so two threads swapping the same pair in opposite directions cannot block each other.
  void Swap(CVekSaftyDeque& other) {
    if (&other == this) return;
    std::scoped_lock guard(lock_, other.lock_);
    items_.swap(other.items_);
  }
  // Moves every element out, in order, into `out` (which is cleared first).
  void TakeAll(std::deque<T>& out) {
    out.clear();
    CAutoLock guard(lock_);
    out.swap(items_);
  }
  // Visits elements from the front until `pred` answers false; true when every element was visited.
  template <typename Pred>
  bool ForEachWhile(Pred&& pred) {
    CAutoLock guard(lock_);
    for (auto& element : items_) {
      if (!pred(element)) return false;
    }
    return true;
  }
  // Removes every element for which `pred` answers true; answers how many were removed.
  template <typename Pred>
  size_t RemoveIf(Pred&& pred) {
    CAutoLock guard(lock_);
    const size_t before = items_.size();
    std::erase_if(items_, pred);
    return before - items_.size();
  }
  bool IsEmpty() {
    CAutoLock guard(lock_);
    return items_.empty();
  }
  size_t Size() {
    CAutoLock guard(lock_);
    return items_.size();
  }
  // Drops every element (does not free them).
  void Clear() {
    CAutoLock guard(lock_);
    items_.clear();
  }

 private:
  CCritical lock_;
  std::deque<T> items_;
};

}  // namespace Vek
