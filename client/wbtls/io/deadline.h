// A point in time after which an operation gives up, measured on the monotonic clock so that
// changes of the wall clock do not move it. A value; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace wbtls::io {

class Deadline {
 public:
  explicit Deadline(int64_t timeout_ms) : start_(std::chrono::steady_clock::now()), timeout_ms_(timeout_ms) {}

  // True once more than the timeout has passed since construction.
  bool Expired() const { return elapsed() > std::chrono::milliseconds(timeout_ms_); }
  // What is left in whole milliseconds, rounded up (a wait of this long reaches the deadline),
  // never below 0.
  int64_t Remaining() const {
    auto left = std::chrono::milliseconds(timeout_ms_) - elapsed();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0 ? ms : 0;
  }
  int64_t Timeout() const { return timeout_ms_; }

 private:
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - start_; }

  std::chrono::steady_clock::time_point start_;
  int64_t timeout_ms_;
};

// Options of `PlaintextSocket::Dial`.
struct DialOptions {
  std::optional<Deadline> deadline;  // bound of the connect; none waits without limit
  int32_t io_mode = 0;               // mode the socket is left in: 1 non-blocking, else blocking
};

}  // namespace wbtls::io
