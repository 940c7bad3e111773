// Errors of the TLS library's socket layer.
//
// Codes are errno-style numbers. Two classes keep fixed codes whatever number the socket layer
// saw: `WillBlockSocketError` stores 11 (EAGAIN) and `InProgressSocketError` stores 112, the value
// the rest of the system keys on. The mapping from a system error number decides by the symbolic
// errno of this platform (EAGAIN, EINPROGRESS, ECONNABORTED, ECONNRESET) and also accepts the
// Winsock numbers 10035, 10036, 10053 and 10054.
#pragma once

#include <cstdint>
#include <string>

#include "wbtls/error.h"

namespace wbtls::io {

// "socket error: code: N error: SYS" or "socket error msg: TEXT code: N error: SYS".
class SocketError : public Error {
 public:
  explicit SocketError(int32_t code);
  SocketError(int32_t code, const std::string& text);
  int32_t Code() const { return code_; }

 protected:
  // For subclasses whose stored code stands for another system error number (`sys_errno` picks
  // the system text).
  SocketError(int32_t code, int sys_errno, std::nullptr_t);

 private:
  const int32_t code_;
};

// The operation would block (code 11).
class WillBlockSocketError : public SocketError {
 public:
  static constexpr int32_t kCode = 11;
  WillBlockSocketError();
};

// A non-blocking connect is in progress (code 112).
class InProgressSocketError : public SocketError {
 public:
  static constexpr int32_t kCode = 112;
  InProgressSocketError();
};

// A deadline passed: "operation timed out".
class TimeoutError : public Error {
 public:
  TimeoutError() : Error("operation timed out") {}
};

// The peer closed the stream: "end of file".
class EOFError : public Error {
 public:
  EOFError() : Error("end of file") {}
};

// The system's text for an error number (`strerror` under one process-wide mutex).
std::string SystemErrorText(int number);

ErrorPtr MakeSocketError(int32_t code);
ErrorPtr MakeSocketError(int32_t code, const std::string& text);
ErrorPtr MakeWillBlockSocketError();
ErrorPtr MakeInProgressSocketError();
ErrorPtr MakeTimeoutError();
ErrorPtr MakeEOFError();

// Maps a system (or Winsock) error number: would-block, in-progress, connection aborted or reset
// (end of file), or a `SocketError` carrying the number.
ErrorPtr ErrorFromSystemNumber(int number);

}  // namespace wbtls::io
