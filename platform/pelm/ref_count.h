// Intrusive reference counting for records and callbacks that cross threads.
//
// `xqv::ref_count_it` is the counted base: an object starts with a count of 0, every
// `xqv::ref_auto_ptr` that holds it adds one, and the last release deletes it through its virtual
// destructor. The count is atomic: these records are handed between the main thread, request
// workers and file runners, and a plain count would be a data race there.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace xqv {

class ref_count_it {
 public:
  ref_count_it() = default;
  ref_count_it(const ref_count_it&) = delete;
  ref_count_it& operator=(const ref_count_it&) = delete;

  // Adds one reference; returns the new count.
  long AddRef() const { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Drops one reference and deletes the object at zero; returns the new count.
  long Release() const {
    long left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  long RefCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  virtual ~ref_count_it() = default;

 private:
  mutable std::atomic<long> count_{0};
};

// A counted reference to T (any type with AddRef and Release).
template <typename T>
class ref_auto_ptr {
 public:
  ref_auto_ptr() = default;
  ref_auto_ptr(std::nullptr_t) {}
  ref_auto_ptr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  ref_auto_ptr(const ref_auto_ptr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  ref_auto_ptr(ref_auto_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U>
  ref_auto_ptr(const ref_auto_ptr<U>& o) : p_(o.get()) { if (p_) p_->AddRef(); }
  ~ref_auto_ptr() { if (p_) p_->Release(); }

  ref_auto_ptr& operator=(ref_auto_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { ref_auto_ptr().swap(*this); }
  void swap(ref_auto_ptr& o) noexcept { std::swap(p_, o.p_); }

  friend bool operator==(const ref_auto_ptr& a, const ref_auto_ptr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ref_auto_ptr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

template <typename T, typename... Args>
ref_auto_ptr<T> make_ref(Args&&... args) {
  return ref_auto_ptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace xqv
