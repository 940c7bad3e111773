// The TLS library's own client connection: a socket with an OpenSSL TLS layer on top, verified
// by the library's verifier as libcurl connections are. Only the HTTP client for OCSP and AIA
// fetches makes them.
//
// Thread rules: `Dial` (and `Connect`) run the handshake, and with it the verification, on the
// calling thread under the connection lock. `Read` and `Write` are serialised by the I/O lock, so
// one thread may read while another writes. `WaitRead`, `WaitWrite`, `Shutdown` and `Close` take
// no connection lock and may run while another thread is blocked in a read: `Close` then shuts
// the socket first to wake that thread and runs OpenSSL's shutdown only under the I/O lock, so
// OpenSSL never sees two threads on one connection.
//
// A dial deadline bounds the connect and the whole handshake (verification included): a server
// that stalls gives "operation timed out".
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wbtls/conn_info.h"
#include "wbtls/io/deadline.h"
#include "wbtls/io/plaintext_socket.h"
#include "wbtls/ossl_ptr.h"
#include "wbtls/tls_configified.h"
#include "wbtls/verifier.h"

namespace wbtls {

// A failed handshake: the record as it stood, the verifier's reason (may be empty) and OpenSSL's.
class HandshakeError : public Error {
 public:
  HandshakeError(ConnInfo info, std::shared_ptr<VerifierError> verifier_error, std::shared_ptr<SSLError> ssl_error)
      : Error("failed to perform TLS handshake"),
        info_(std::move(info)),
        verifier_error_(std::move(verifier_error)),
        ssl_error_(std::move(ssl_error)) {}
  const ConnInfo& Info() const { return info_; }
  std::shared_ptr<VerifierError> GetVerifierError() const { return verifier_error_; }
  std::shared_ptr<SSLError> GetSSLError() const { return ssl_error_; }

 private:
  ConnInfo info_;
  std::shared_ptr<VerifierError> verifier_error_;
  std::shared_ptr<SSLError> ssl_error_;
};

class Conn;

// A non-blocking handshake that needs more data; keeps the connection alive for its holder.
class HandshakeInProgressError : public Error {
 public:
  explicit HandshakeInProgressError(std::shared_ptr<Conn> conn)
      : Error("handshake in progress"), conn_(std::move(conn)) {}
  std::shared_ptr<Conn> GetConn() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
};

// Moves application data through the SSL object once the handshake is done.
class SSLIO : public io::PlaintextSocket::IO {
 public:
  explicit SSLIO(SSL* ssl) : ssl_(ssl) {}
  ErrorOrResult<size_t> Write(io::SocketHandle handle, const void* data, size_t size) override;
  ErrorOrResult<size_t> Read(io::SocketHandle handle, void* buffer, size_t size) override;
  void Close() override;

 private:
  ErrorOrResult<size_t> result(int ret, size_t done);
  SSL* ssl_;  // not owned: the connection owns the SSL object and outlives its strategy
};

class Conn : public io::ISocket, public TLSConfigified {
 public:
  // Creates, connects and handshakes a connection to "host:port".
  static ErrorOrResult<std::shared_ptr<Conn>> Dial(const std::string& address, const TLSConfig& config,
                                                   const io::DialOptions& options);

  explicit Conn(int32_t socket_type = io::PlaintextSocket::kStream) : socket_(socket_type) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Connect(const std::string& address, const TLSConfig& config, const io::DialOptions& options);
  // The configured server name, else the dialed host.
  std::string ServerName() const;
  // A copy of the record the handshake and the verifier filled.
  ConnInfo GetConnInfo() const;

  io::SocketHandle FD() const override;
  Status Adopt(io::SocketHandle handle) override;
  io::SocketHandle Release() override;
  Status Attach(io::SocketHandle handle) override;
  std::string Address() const override;
  Status SetIOMode(int32_t mode) override;
  void Shutdown() override;
  bool IsNonBlocking() const override;
  ErrorOrResult<size_t> Read(void* buffer, size_t size) override;
  Status WaitRead(std::optional<int64_t> timeout_ms) override;
  ErrorOrResult<size_t> Write(const void* data, size_t size) override;
  Status WaitWrite(std::optional<int64_t> timeout_ms) override;
  void Close() override;

 private:
  Status handshakeCli(const std::optional<io::Deadline>& deadline);
  Status makeSSL();
  void fillRecord();
  // Shuts the socket and, under the I/O lock, the TLS layer (`close` also releases the handle).
  void stop(bool close);

  mutable std::mutex conn_lock_;
  std::mutex io_lock_;
  SSL_Ptr ssl_;
  SSL_CTX_Ptr ctx_;
  io::PlaintextSocket socket_;
  Verifier verifier_;
  ConnInfo conn_info_;
};

}  // namespace wbtls
