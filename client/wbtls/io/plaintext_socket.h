// The TLS library's own TCP (or UDP) socket, with an exchangeable byte-moving strategy.
//
// Thread rules: the socket's lock guards handle ownership, mode, strategy exchange, shut-down and
// close. `FD`, `Address`, `Read`, `Write`, `WaitRead` and `WaitWrite` do not take it: the owner
// must not exchange the strategy or close the socket while another thread reads or writes. Sends
// never raise SIGPIPE (a closed peer is an error result).
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wbtls/io/deadline.h"
#include "wbtls/io/io.h"

namespace wbtls::io {

// One end of a connection.
struct AddressRecord {
  std::string ip;                      // as inet_ntop writes it
  uint16_t port = 0;                   // host order
  std::shared_ptr<BIO_ADDR> bio_addr;  // the same address for OpenSSL
};

class PlaintextSocket : public ISocket {
 public:
  // Moves the bytes of a socket; replaced by the TLS strategy after a handshake.
  class IO {
   public:
    virtual ~IO() = default;
    virtual ErrorOrResult<size_t> Write(SocketHandle handle, const void* data, size_t size) = 0;
    virtual ErrorOrResult<size_t> Read(SocketHandle handle, void* buffer, size_t size) = 0;
    // Called once when the socket shuts down.
    virtual void Close() = 0;
  };

  static constexpr int32_t kStream = 1;    // TCP
  static constexpr int32_t kDatagram = 2;  // UDP

  explicit PlaintextSocket(int32_t socket_type = kStream);
  ~PlaintextSocket() override;
  PlaintextSocket(const PlaintextSocket&) = delete;
  PlaintextSocket& operator=(const PlaintextSocket&) = delete;

  // Connects to "host:port" (IPv4). The handle stays owned by the socket on every failure path.
  Status Dial(const std::string& address, const DialOptions& options = DialOptions());

  SocketHandle FD() const override { return handle_; }
  Status Adopt(SocketHandle handle) override;
  Status Attach(SocketHandle handle) override;
  SocketHandle Release() override;
  std::string Address() const override { return host_; }
  Status SetIOMode(int32_t mode) override;
  bool IsNonBlocking() const override;
  void Shutdown() override;
  void Close() override;

  ErrorOrResult<size_t> Read(void* buffer, size_t size) override;
  ErrorOrResult<size_t> Write(const void* data, size_t size) override;
  Status WaitRead(std::optional<int64_t> timeout_ms) override;
  Status WaitWrite(std::optional<int64_t> timeout_ms) override;

  void SetIO(std::unique_ptr<IO> io);
  AddressRecord LocalAddress() const;
  AddressRecord RemoteAddress() const;

 private:
  Status setIOModeLocked(int32_t mode);
  Status fillAddresses();
  void shutdownLocked();
  // poll for `events`; a time-out is success (callers check their deadline) and, with
  // `timed_out`, is reported there so a caller can tell it from readiness.
  Status wait(short events, std::optional<int64_t> timeout_ms, bool* timed_out = nullptr);

  mutable std::mutex lock_;
  int32_t socket_type_;
  SocketHandle handle_ = kInvalidSocket;
  bool owned_ = false;
  std::unique_ptr<IO> io_;
  std::string host_;
  AddressRecord local_;
  AddressRecord remote_;
  bool shut_down_ = false;
  bool non_blocking_ = false;
};

// `send`/`recv` with no special flags (sends add MSG_NOSIGNAL).
class DefaultIO : public PlaintextSocket::IO {
 public:
  ErrorOrResult<size_t> Write(SocketHandle handle, const void* data, size_t size) override;
  ErrorOrResult<size_t> Read(SocketHandle handle, void* buffer, size_t size) override;
  void Close() override {}
};

}  // namespace wbtls::io
