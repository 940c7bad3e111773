// The result of every fallible operation of the TLS library.
//
// An `ErrorOrResult<T>` holds exactly one of a value of T or a shared, immutable `wbtls::Error`;
// `ErrorOrResult<void>` holds nothing on success. Callers test `IsError()` before they take the
// value. Errors are never thrown; they travel inside these results.
//
// Thread-safety: a result is a plain value owned by one thread at a time; the error it may hold is
// immutable and can be read from any thread.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "wbtls/error.h"

namespace wbtls {

template <typename T>
class [[nodiscard]] ErrorOrResult {
 public:
  ErrorOrResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  ErrorOrResult(ErrorPtr error)                                                // NOLINT: implicit on purpose
      : state_(std::in_place_index<1>, error ? std::move(error) : MakeError("unknown error")) {}

  bool IsError() const { return state_.index() == 1; }
  bool Ok() const { return state_.index() == 0; }

  // The error; empty when the result holds a value.
  ErrorPtr GetError() const { return IsError() ? std::get<1>(state_) : ErrorPtr(); }

  // The value; only valid when `Ok()`.
  const T& Value() const& { return std::get<0>(state_); }
  T& Value() & { return std::get<0>(state_); }
  // Moves the value out of the result.
  T TakeValue() { return std::move(std::get<0>(state_)); }

 private:
  std::variant<T, ErrorPtr> state_;
};

template <>
class [[nodiscard]] ErrorOrResult<void> {
 public:
  ErrorOrResult() = default;
  ErrorOrResult(ErrorPtr error)  // NOLINT: implicit on purpose
      : error_(error ? std::move(error) : MakeError("unknown error")) {}

  bool IsError() const { return error_ != nullptr; }
  bool Ok() const { return error_ == nullptr; }
  ErrorPtr GetError() const { return error_; }

 private:
  ErrorPtr error_;
};

using Status = ErrorOrResult<void>;

// A successful `ErrorOrResult<void>`.
inline Status OkStatus() { return Status(); }

}  // namespace wbtls
