/*
 * Runs a TLS client over a plain socket with OpenSSL. Connect dials first, then handshakeCli
 * prepares the context, verifier and SSL object and repeats SSL_connect until it succeeds, fails
 * or must wait. After success the negotiated values are recorded and an SSLIO is installed in the
 * socket, so later reads and writes pass through TLS. `conn_lock_` covers connecting and socket
 * settings, while `io_lock_` covers data transfer and the final shutdown.
 */
#include "wbtls/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "wbtls/har_provider.h"
#include "wbtls/io/socket_error.h"

namespace wbtls {
namespace {

// SSL modes: partial writes and a write buffer that may move between retries.
constexpr long kSSLModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
// The group text of a key-transport (RSA) suite.
constexpr char kRSAKeyExchange[] = "rsa";

// OpenSSL writes to the socket with write(): a peer that has gone would raise SIGPIPE. Blocks it
// on this thread for the scope and discards one that arrived meanwhile.
class ScopedNoSigPipe {
 public:
  ScopedNoSigPipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was already waiting, so that the destructor does not swallow a
    // signal raised elsewhere.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
  }
  ~ScopedNoSigPipe() {
    // If blocking failed, `old_` holds no valid mask to restore.
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      // The zero timeout makes this a poll that ends once no SIGPIPE is pending. It must come
      // before the mask is restored, or the signal would be delivered then.
      while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedNoSigPipe(const ScopedNoSigPipe&) = delete;
  ScopedNoSigPipe& operator=(const ScopedNoSigPipe&) = delete;

 private:
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
};

}  // namespace

// ---- SSLIO ----

ErrorOrResult<size_t> SSLIO::result(int ret, size_t done) {
  if (ret > 0) return done;
  // Saved first because the calls below may change errno.
  const int saved_errno = errno;
  switch (int e = SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Both directions give the same error, so the caller does not learn which one OpenSSL is
      // waiting for.
      return io::MakeWillBlockSocketError();
    case SSL_ERROR_SYSCALL:
      return io::ErrorFromSystemNumber(saved_errno);
    case SSL_ERROR_ZERO_RETURN:
      // The peer ended the stream with a close_notify alert. A connection cut without one takes
      // another branch.
      return io::MakeEOFError();
    default:
      return MakeSSLSocketError(e);
  }
}

ErrorOrResult<size_t> SSLIO::Write(io::SocketHandle, const void* data, size_t size) {
  ScopedNoSigPipe no_sigpipe;
  size_t done = 0;
  // Cleared so that a failure which sets no errno does not report an older one.
  errno = 0;
  // Partial writes are enabled, so `done` may be less than `size`: of 40000 bytes, one call may
  // send a single record of 16384. The caller must send the rest.
  int ret = SSL_write_ex(ssl_, data, size, &done);
  return result(ret, done);
}

ErrorOrResult<size_t> SSLIO::Read(io::SocketHandle, void* buffer, size_t size) {
  size_t done = 0;
  errno = 0;
  int ret = SSL_read_ex(ssl_, buffer, size, &done);
  return result(ret, done);
}

void SSLIO::Close() {
  ScopedNoSigPipe no_sigpipe;
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

// ---- Conn ----

ErrorOrResult<std::shared_ptr<Conn>> Conn::Dial(const std::string& address, const TLSConfig& config,
                                               const io::DialOptions& options) {
  if (config.ConnectionType() == ConnectionType::QUIC) {
    if (options.io_mode != io::kNonBlocking) return MakeError("quic connection type requires nonblocking io mode");
    // OpenSSL 3.0 has no QUIC client: refused before any socket is made.
    return MakeError(kQUICUnsupported);
  }
  auto conn = std::make_shared<Conn>(io::PlaintextSocket::kStream);
  auto connected = conn->Connect(address, config, options);
  if (connected.Ok()) return conn;
  if (ErrorIs<io::WillBlockSocketError>(connected.GetError())) {
    return ErrorPtr(std::make_shared<HandshakeInProgressError>(conn));
  }
  // `conn` holds the only reference, so returning here destroys the connection and closes its
  // socket.
  return connected.GetError();
}

// Closes while the members still exist. `ssl_` is declared before `socket_` and so destroyed after
// it, which keeps the SSLIO's borrowed pointer valid; keep that order.
Conn::~Conn() { Close(); }

Status Conn::Connect(const std::string& address, const TLSConfig& config, const io::DialOptions& options) {
  std::lock_guard<std::mutex> lock(conn_lock_);
  config_ = config;
  LogRoutine(__FILE__, __LINE__, "Connect", "connecting: " + address);
  // With a deadline the handshake runs non-blocking and waits within it.
  io::DialOptions dial = options;
  if (options.deadline.has_value()) dial.io_mode = io::kNonBlocking;
  auto dialed = socket_.Dial(address, dial);
  if (dialed.IsError()) return dialed;
  auto shaken = handshakeCli(options.deadline);
  if (shaken.IsError()) return shaken;
  // Gives the caller back the blocking mode it asked for, once the handshake is over.
  if (options.deadline.has_value() && options.io_mode != io::kNonBlocking) return socket_.SetIOMode(options.io_mode);
  return OkStatus();
}

std::string Conn::ServerName() const {
  const std::string name = config_.ServerName();
  // Uses `socket_` directly: handshakeCli calls this with `conn_lock_` held, and Address() would
  // lock that mutex again and deadlock.
  return name.empty() ? socket_.Address() : name;
}

ConnInfo Conn::GetConnInfo() const {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return conn_info_;
}

Status Conn::handshakeCli(const std::optional<io::Deadline>& deadline) {
  if (!ssl_) {
    ctx_ = WrapSSLCtx(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return MakeError("unable to make SSL context");
    // The order matters. The name must be in `config_` before the verifier receives it, and Setup
    // must finish with the context before makeSSL, because an SSL object copies its context's
    // settings when created.
    config_.SetServerName(ServerName());
    auto setup = verifier_.Setup(ctx_, config_, &conn_info_, std::make_unique<SSLHARProvider>(&conn_info_), nullptr);
    if (setup.IsError()) return setup;
    auto made = makeSSL();
    if (made.IsError()) return made;
  }
  while (true) {
    LogRoutine(__FILE__, __LINE__, "handshakeCli", "running SSL_connect()");
    // SSL_get_error also looks at this thread's error queue; a stale entry would turn a plain wait
    // into a fatal error.
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      auto ssl_error = std::static_pointer_cast<SSLError>(MakeSSLError(e));
      auto verifier_error = verifier_.GetLastError();
      LogError(__FILE__, __LINE__, "handshakeCli",
               "ssl_err: code: " + std::to_string(e) + " msg: " + ssl_error->Message());
      return ErrorPtr(std::make_shared<HandshakeError>(conn_info_, verifier_error, ssl_error));
    }
    if (!deadline.has_value()) {
      LogRoutine(__FILE__, __LINE__, "handshakeCli", "nonblock connect needs more data");
      return io::MakeWillBlockSocketError();
    }
    // Checked on each round, and the wait gets only the time left: with 3000 ms of 5000 used, it
    // lasts at most 2000. A server sending small pieces therefore cannot stretch the handshake.
    if (deadline->Expired()) return io::MakeTimeoutError();
    auto waited = e == SSL_ERROR_WANT_READ ? socket_.WaitRead(deadline->Remaining())
                                           : socket_.WaitWrite(deadline->Remaining());
    if (waited.IsError()) return waited;
  }
  fillRecord();
  LogRoutine(__FILE__, __LINE__, "handshakeCli", "TLS Version: " + ValueOrMessage(conn_info_.GetVersion()));
  LogRoutine(__FILE__, __LINE__, "handshakeCli", "Cipher: " + ValueOrMessage(conn_info_.GetCipher()));
  // Installed only now, since the handshake itself works on the descriptor given to SSL_set_fd.
  socket_.SetIO(std::make_unique<SSLIO>(ssl_.get()));
  return OkStatus();
}

void Conn::fillRecord() {
  SSL* ssl = ssl_.get();
  if (SSL_SESSION* session = SSL_get_session(ssl)) {
    conn_info_.version_ = SSL_SESSION_get_protocol_version(session);
  }
  conn_info_.is_quic_ = false;
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  // The protocol name has no terminating zero, so its length is passed along. Without a negotiated
  // protocol `alpn_` stays as it was.
  if (proto != nullptr && proto_len > 0) conn_info_.alpn_ = std::string(reinterpret_cast<const char*>(proto), proto_len);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  // RSA key transport negotiates no group, so a fixed text stands in. TLS 1.3 suites do not name a
  // key exchange and take the other branch.
  if (cipher != nullptr && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_rsa) {
    conn_info_.group_ = kRSAKeyExchange;
  } else {
    auto group = NegotiatedGroupName(ssl);
    conn_info_.group_ = group.Ok() ? group.Value() : std::string("<unknown>");
  }
  if (cipher != nullptr) conn_info_.cipher_ = SSL_CIPHER_get_name(cipher);
  conn_info_.handshake_complete_ = true;
  conn_info_.secure_renegotiation_ = SSL_get_secure_renegotiation_support(ssl) == 1;
}

Status Conn::makeSSL() {
  ssl_ = WrapSSL(SSL_new(ctx_.get()));
  if (!ssl_) return MakeError("failed to make SSL object");
  // Needs the socket already dialed. The SSL object does not own the descriptor, and `socket_`
  // remains the one to close it.
  if (SSL_set_fd(ssl_.get(), socket_.FD()) != 1) return MakeError("unable to set SSL fd");
  const std::string name = ServerName();
  if (name.empty()) return MakeError("no server name available");
  if (SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1) return MakeError("failed to set server name");
  SSL_set_mode(ssl_.get(), kSSLModes);
  return OkStatus();
}

io::SocketHandle Conn::FD() const {
  // Connect holds this lock through the whole handshake, so the call waits for it. Calling it from
  // a verification callback on the same thread would deadlock.
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.FD();
}

Status Conn::Adopt(io::SocketHandle handle) {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.Adopt(handle);
}

io::SocketHandle Conn::Release() {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.Release();
}

Status Conn::Attach(io::SocketHandle handle) {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.Attach(handle);
}

std::string Conn::Address() const {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.Address();
}

Status Conn::SetIOMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.SetIOMode(mode);
}

bool Conn::IsNonBlocking() const {
  std::lock_guard<std::mutex> lock(conn_lock_);
  return socket_.IsNonBlocking();
}

ErrorOrResult<size_t> Conn::Read(void* buffer, size_t size) {
  // Write takes the same lock, so a read that blocks holds up writers until it returns. Waiting in
  // WaitRead first avoids this, as that takes no lock here.
  std::lock_guard<std::mutex> lock(io_lock_);
  ERR_clear_error();
  return socket_.Read(buffer, size);
}

Status Conn::WaitRead(std::optional<int64_t> timeout_ms) { return socket_.WaitRead(timeout_ms); }

ErrorOrResult<size_t> Conn::Write(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(io_lock_);
  ERR_clear_error();
  return socket_.Write(data, size);
}

Status Conn::WaitWrite(std::optional<int64_t> timeout_ms) { return socket_.WaitWrite(timeout_ms); }

void Conn::Shutdown() { stop(false); }

void Conn::Close() { stop(true); }

void Conn::stop(bool close) {
  ERR_clear_error();
  // A failed try means that another thread is inside Read, Write or stop.
  std::unique_lock<std::mutex> io(io_lock_, std::try_to_lock);
  bool interrupted = false;
  if (!io.owns_lock()) {
    // A thread is inside a read or write: shutting the socket wakes it; the TLS layer's own
    // shutdown waits for the I/O lock and sends nothing on the dead socket.
    const io::SocketHandle fd = socket_.FD();
    // Shuts the connection but keeps the descriptor open, so its number cannot be reused while the
    // other thread still works with it.
    if (fd != io::kInvalidSocket) ::shutdown(fd, SHUT_RDWR);
    interrupted = true;
    io.lock();
  }
  // In quiet mode SSL_shutdown only updates its own state and writes no close_notify. Set after
  // the lock is held, because an SSL object must not be used by two threads at once.
  if (interrupted && ssl_) SSL_set_quiet_shutdown(ssl_.get(), 1);
  if (close) {
    socket_.Close();
  } else {
    socket_.Shutdown();
  }
  ERR_clear_error();
}

}  // namespace wbtls
