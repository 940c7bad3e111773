// Vek::CSensitiveStringT: a string for secrets (passwords, session keys, signatures, cookie values)
// that wipes its buffer whenever the buffer is given up: on Empty(), on every reassignment, when it
// grows into a new buffer, on move-from and on destruction. The zeros are written with
// Vek::SecureWipe before the memory goes back to the allocator.
//
// It never hands out a copy by itself: view() and GetString() show the text in place. Reveal() makes
// an ordinary Vek::CStringT copy, which is NOT wiped; use it only where an interface demands one.
// Never log the text.
//
// The allocator parameter exists so tests can watch the memory that is given back.
// Not synchronised: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "veklib/cstring.h"
#include "veklib/secure_wipe.h"

namespace Vek {

template <typename T, typename Alloc = std::allocator<T>>
class CSensitiveStringT {
  using Traits = std::allocator_traits<Alloc>;

 public:
  using ViewType = std::basic_string_view<T>;

  CSensitiveStringT() = default;
  CSensitiveStringT(ViewType text) { Assign(text); }                      // NOLINT
  CSensitiveStringT(const T* text) { Assign(detail::ViewOf(text)); }       // NOLINT
  CSensitiveStringT(const CStringT<T>& text) { Assign(text.view()); }      // NOLINT
  CSensitiveStringT(const CSensitiveStringT& other) : alloc_(other.alloc_) { Assign(other.view()); }
  CSensitiveStringT(CSensitiveStringT&& other) noexcept : alloc_(other.alloc_) { Steal(other); }
  ~CSensitiveStringT() { Release(); }

  CSensitiveStringT& operator=(const CSensitiveStringT& other) {
    if (this != &other) Replace(other.view());
    return *this;
  }
  CSensitiveStringT& operator=(CSensitiveStringT&& other) noexcept {
    if (this == &other) return *this;
    Release();
    if (alloc_ == other.alloc_) {
      Steal(other);
    } else {
      Assign(other.view());
      other.Release();
    }
    return *this;
  }
  CSensitiveStringT& operator=(ViewType text) { return Replace(text); }
  CSensitiveStringT& operator=(const T* text) { return Replace(detail::ViewOf(text)); }
  CSensitiveStringT& operator=(const CStringT<T>& text) { return Replace(text.view()); }

  // Wipes and frees the buffer.
  void Empty() { Release(); }
  bool IsEmpty() const { return size_ == 0; }
  int GetLength() const { return detail::ClampToInt(size_); }
  size_t size() const { return size_; }
  const T* GetString() const { return data_ != nullptr ? data_ : kEmpty; }
  ViewType view() const { return ViewType(GetString(), size_); }
  // An unprotected copy of the text; see the file comment.
  CStringT<T> Reveal() const { return CStringT<T>(view()); }

  CSensitiveStringT& Append(ViewType text) {
    if (text.empty()) return *this;
    if (Aliases(text)) {
      CSensitiveStringT copy(text);
      return Append(copy.view());
    }
    Reserve(size_ + text.size());
    std::memcpy(data_ + size_, text.data(), text.size() * sizeof(T));
    size_ += text.size();
    data_[size_] = T(0);
    return *this;
  }
  CSensitiveStringT& Append(const T* text) { return Append(detail::ViewOf(text)); }
  CSensitiveStringT& Append(const CStringT<T>& text) { return Append(text.view()); }
  CSensitiveStringT& Append(const CSensitiveStringT& text) { return Append(text.view()); }
  CSensitiveStringT& AppendChar(T ch) { return Append(ViewType(&ch, 1)); }
  CSensitiveStringT& operator+=(ViewType text) { return Append(text); }
  CSensitiveStringT& operator+=(const T* text) { return Append(text); }
  CSensitiveStringT& operator+=(T ch) { return AppendChar(ch); }

  friend bool operator==(const CSensitiveStringT& a, const CSensitiveStringT& b) { return a.view() == b.view(); }
  friend bool operator==(const CSensitiveStringT& a, ViewType b) { return a.view() == b; }
  friend bool operator==(const CSensitiveStringT& a, const T* b) { return a.view() == detail::ViewOf(b); }

 private:
  static constexpr T kEmpty[1] = {T(0)};

  CSensitiveStringT& Replace(ViewType text) {
    if (Aliases(text)) {
      // Assigning a piece of ourselves: copy through a protected temporary.
      CSensitiveStringT copy(text);
      *this = std::move(copy);
      return *this;
    }
    Release();
    Assign(text);
    return *this;
  }
  bool Aliases(ViewType text) const {
    if (data_ == nullptr || text.empty()) return false;
    const auto p = reinterpret_cast<std::uintptr_t>(text.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(data_);
    return p >= begin && p < begin + cap_ * sizeof(T);
  }
  // Precondition: no buffer.
  void Assign(ViewType text) {
    if (text.empty()) return;
    Reserve(text.size());
    std::memcpy(data_, text.data(), text.size() * sizeof(T));
    size_ = text.size();
    data_[size_] = T(0);
  }
  void Reserve(size_t length) {
    if (data_ != nullptr && length + 1 <= cap_) return;
    size_t cap = cap_ * 2;
    if (cap < length + 1) cap = length + 1;
    if (cap < 16) cap = 16;
    T* fresh = Traits::allocate(alloc_, cap);
    if (data_ != nullptr) std::memcpy(fresh, data_, (size_ + 1) * sizeof(T));
    const size_t kept = size_;
    Release();
    data_ = fresh;
    cap_ = cap;
    size_ = kept;
    data_[size_] = T(0);
  }
  void Release() {
    if (data_ != nullptr) {
      SecureWipe(data_, cap_ * sizeof(T));
      Traits::deallocate(alloc_, data_, cap_);
    }
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }
  void Steal(CSensitiveStringT& other) {
    data_ = other.data_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.cap_ = 0;
  }

  Alloc alloc_{};
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace Vek
