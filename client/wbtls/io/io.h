// The byte-I/O interfaces of the TLS library: readers, writers, closers and sockets.
//
// `IBase` is a shared virtual base, so an object that is both reader and writer has one. Results
// carry the errors of socket_error.h: would-block, in-progress, end of file, time-out, socket
// errors. A timeout given to `WaitRead`/`WaitWrite` is a count of milliseconds; none means wait
// without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wbtls/result.h"

namespace wbtls::io {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

class IBase {
 public:
  virtual ~IBase() = default;
  virtual bool IsNonBlocking() const { return false; }
};

class IReader : public virtual IBase {
 public:
  virtual ErrorOrResult<size_t> Read(void* buffer, size_t size) = 0;
  virtual Status WaitRead(std::optional<int64_t> timeout_ms) {
    (void)timeout_ms;
    return OkStatus();
  }
};

class IWriter : public virtual IBase {
 public:
  virtual ErrorOrResult<size_t> Write(const void* data, size_t size) = 0;
  virtual Status WaitWrite(std::optional<int64_t> timeout_ms) {
    (void)timeout_ms;
    return OkStatus();
  }
};

class ICloser {
 public:
  virtual ~ICloser() = default;
  virtual void Close() = 0;
};

class IReadWriteCloser : public IReader, public IWriter, public ICloser {};

// Socket modes of `SetIOMode`.
enum IOMode : int32_t {
  kBlocking = 0,
  kNonBlocking = 1,
};

class ISocket : public IReadWriteCloser {
 public:
  virtual SocketHandle FD() const = 0;
  // Takes an already connected handle, owned (closed with the socket) or not.
  virtual Status Adopt(SocketHandle handle) = 0;
  virtual SocketHandle Release() = 0;
  virtual Status Attach(SocketHandle handle) = 0;
  virtual std::string Address() const = 0;
  virtual Status SetIOMode(int32_t mode) = 0;
  virtual void Shutdown() = 0;
};

}  // namespace wbtls::io
