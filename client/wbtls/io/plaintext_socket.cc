/*
 * Connects, adopts or borrows an IPv4 socket handle and moves bytes over it through an
 * exchangeable strategy object. Dial, Adopt or Attach must first supply a handle; Read and Write
 * then pass it to io_, and the wait methods poll it. Ownership decides the end: shutdown and close
 * act only on an owned handle, so a borrowed one is left open. Methods ending in Locked, and
 * fillAddresses, expect the caller to hold lock_, because the mutex is not recursive.
 */
#include "wbtls/io/plaintext_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "wbtls/io/socket_error.h"

namespace wbtls::io {
namespace {

// Fills an address record from a socket address.
Status RecordFrom(const sockaddr_in& sa, AddressRecord* out) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text)) == nullptr) {
    return MakeSocketError(errno, "failed to getsockname");
  }
  std::shared_ptr<BIO_ADDR> addr(BIO_ADDR_new(), BIO_ADDR_free);
  // BIO_ADDR_rawmake takes the port in network order, so sin_port goes in unconverted, while the
  // record's own port field is converted with ntohs below.
  if (!addr || BIO_ADDR_rawmake(addr.get(), AF_INET, &sa.sin_addr, sizeof(sa.sin_addr), sa.sin_port) != 1) {
    return MakeSSLError(0, "failed to make BIO addr");
  }
  // The record is written only after both conversions have succeeded, so a failure leaves the
  // caller's old record as it was.
  out->ip = text;
  out->port = ntohs(sa.sin_port);
  out->bio_addr = std::move(addr);
  return OkStatus();
}

// The system error that a failed getaddrinfo reports.
ErrorPtr ResolveError(int rc, const std::string& text) {
  // EAI_SYSTEM means that the real cause is in errno. Other resolver codes are not errno numbers,
  // so gai_strerror has to supply their meaning in the text.
  if (rc == EAI_SYSTEM && errno != 0) return MakeSocketError(errno, text);
  return std::make_shared<SocketError>(rc, text + ": " + gai_strerror(rc));
}

}  // namespace

// ---- DefaultIO ----

ErrorOrResult<size_t> DefaultIO::Write(SocketHandle handle, const void* data, size_t size) {
  while (true) {
    ssize_t n = send(handle, data, size, MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return MakeEOFError();
    // A signal that arrives before any byte has moved is no failure, so the call is simply
    // repeated.
    if (errno == EINTR) continue;
    return ErrorFromSystemNumber(errno);
  }
}

ErrorOrResult<size_t> DefaultIO::Read(SocketHandle handle, void* buffer, size_t size) {
  while (true) {
    ssize_t n = recv(handle, buffer, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // On a stream, recv returns 0 when the peer has closed its sending side and all earlier bytes
    // have been read.
    if (n == 0) return MakeEOFError();
    if (errno == EINTR) continue;
    return ErrorFromSystemNumber(errno);
  }
}

// ---- PlaintextSocket ----

PlaintextSocket::PlaintextSocket(int32_t socket_type) : socket_type_(socket_type), io_(std::make_unique<DefaultIO>()) {}

PlaintextSocket::~PlaintextSocket() { Close(); }

Status PlaintextSocket::Dial(const std::string& address, const DialOptions& options) {
  // The split is at the first colon: "example.org:443" gives host "example.org" and port "443".
  // The port stays text because getaddrinfo parses it.
  size_t colon = address.find(':');
  if (colon == std::string::npos) {
    return MakeSocketError(EINVAL, "address must be in the form <domain:port>");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);

  {
    // The lock covers only the exchange of handles. It is released before the lookup and the
    // connect, which may take long, so that other locked calls are not held up meanwhile.
    std::lock_guard<std::mutex> lock(lock_);
    if (owned_ && handle_ != kInvalidSocket) {
      shutdownLocked();
      ::close(handle_);
    }
    // The new handle needs its own shut-down later; with the flag still set from an earlier
    // connection, shutdownLocked would skip it.
    shut_down_ = false;
    handle_ = ::socket(AF_INET, (socket_type_ == kDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (handle_ == kInvalidSocket) {
      owned_ = false;
      return MakeSocketError(errno, "failed to make socket");
    }
    owned_ = true;
  }

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port, which getsockname reads back for local_.
  any.sin_port = 0;
  if (::bind(handle_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    return MakeSocketError(errno, "failed to bind socket");
  }
  {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      return MakeSocketError(errno, "failed to getsockname");
    }
    std::lock_guard<std::mutex> lock(lock_);
    auto filled = RecordFrom(local, &local_);
    if (filled.IsError()) return filled;
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found) freeaddrinfo(found);
    return ResolveError(rc, "failed to getaddrinfo(" + host + ", " + port + ")");
  }
  sockaddr_in target{};
  // The hints admit only AF_INET, so the first result holds a sockaddr_in. It is copied out
  // because the list is freed at once.
  std::memcpy(&target, found->ai_addr, sizeof(target));
  freeaddrinfo(found);

  // Connecting a UDP socket only fixes its peer and exchanges no packets, so there is nothing to
  // wait for.
  if (socket_type_ == kDatagram) {
    if (::connect(handle_, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
      return MakeSocketError(errno, "failed to associate UDP socket with: " + address);
    }
  } else {
    // In blocking mode connect itself would wait, out of reach of the deadline. In non-blocking
    // mode it returns at once and the wait below sets the bound.
    auto mode = SetIOMode(kNonBlocking);
    if (mode.IsError()) return mode;
    int r;
    do {
      r = ::connect(handle_, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      int err = errno;
      ErrorPtr mapped = ErrorFromSystemNumber(err);
      if (!ErrorIs<WillBlockSocketError>(mapped) && !ErrorIs<InProgressSocketError>(mapped)) {
        return MakeSocketError(err, "failed to connect to: " + address);
      }
      // A poll that ends without the socket writable is the connect's time-out, even when it
      // ends a moment before the deadline: the connection is not there to read addresses from.
      bool timed_out = false;
      // Remaining is computed only here, so time already spent on the name lookup counts against
      // the deadline: with 5000 ms given and 1200 ms used, poll gets at most 3800.
      auto waited = wait(POLLOUT, options.deadline ? std::optional<int64_t>(options.deadline->Remaining()) : std::nullopt,
                         &timed_out);
      if (waited.IsError()) return waited;
      if (timed_out || (options.deadline && options.deadline->Expired())) return MakeTimeoutError();
    }
    // A socket also becomes writable when its connect has failed, so readiness alone proves
    // nothing. SO_ERROR gives the outcome: 0 for connected, otherwise the errno of the failure,
    // such as ECONNREFUSED.
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      return MakeSocketError(errno, "failed to connect to: " + address);
    }
    if (pending != 0) return MakeSocketError(pending, "failed to connect to: " + address);
  }

  {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      return MakeSocketError(errno, "failed to getpeername");
    }
    std::lock_guard<std::mutex> lock(lock_);
    auto filled = RecordFrom(peer, &remote_);
    if (filled.IsError()) return filled;
  }
  // Undoes the temporary non-blocking mode of the connect unless the caller asked for it; a mode
  // other than 1 ends up blocking.
  auto mode = SetIOMode(options.io_mode == kNonBlocking ? kNonBlocking : kBlocking);
  if (mode.IsError()) return mode;
  std::lock_guard<std::mutex> lock(lock_);
  host_ = host;
  return OkStatus();
}

Status PlaintextSocket::fillAddresses() {
  // sockaddr_storage has room for an address of any family, so the family can be checked before
  // the cast to sockaddr_in.
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t plen = sizeof(peer);
  socklen_t llen = sizeof(local);
  if (getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return MakeSocketError(errno, "failed to getpeername");
  }
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return MakeSocketError(errno, "failed to getsockname");
  }
  // The layer speaks IPv4 only.
  if (peer.ss_family != AF_INET || local.ss_family != AF_INET) {
    return MakeSocketError(EAFNOSUPPORT, "failed to getsockname");
  }
  auto r = RecordFrom(*reinterpret_cast<sockaddr_in*>(&peer), &remote_);
  if (r.IsError()) return r;
  return RecordFrom(*reinterpret_cast<sockaddr_in*>(&local), &local_);
}

Status PlaintextSocket::Adopt(SocketHandle handle) {
  std::lock_guard<std::mutex> lock(lock_);
  handle_ = handle;
  owned_ = true;
  shut_down_ = false;
  // The handle is already owned here, so when the addresses cannot be read, Close or the
  // destructor still closes it.
  return fillAddresses();
}

Status PlaintextSocket::Attach(SocketHandle handle) {
  std::lock_guard<std::mutex> lock(lock_);
  handle_ = handle;
  owned_ = false;
  shut_down_ = false;
  return fillAddresses();
}

// Hands the handle over without shutting it down. The caller must close it if this socket owned
// it, since Close and the destructor now find nothing to do.
SocketHandle PlaintextSocket::Release() {
  std::lock_guard<std::mutex> lock(lock_);
  SocketHandle handle = handle_;
  handle_ = kInvalidSocket;
  owned_ = false;
  return handle;
}

Status PlaintextSocket::SetIOMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(lock_);
  return setIOModeLocked(mode);
}

Status PlaintextSocket::setIOModeLocked(int32_t mode) {
  non_blocking_ = (mode == kNonBlocking);
  // The present flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  int flags = fcntl(handle_, F_GETFL, 0);
  if (flags < 0) return MakeSocketError(errno, "setting nonblocking error");
  flags = non_blocking_ ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(handle_, F_SETFL, flags) != 0) return MakeSocketError(errno, "setting nonblocking error");
  return OkStatus();
}

bool PlaintextSocket::IsNonBlocking() const {
  std::lock_guard<std::mutex> lock(lock_);
  return non_blocking_;
}

void PlaintextSocket::shutdownLocked() {
  if (handle_ == kInvalidSocket || !owned_ || shut_down_) return;
  // Set before the calls below so that the strategy's Close runs once per connection, even when
  // Shutdown is followed by Close.
  shut_down_ = true;
  // The strategy closes first, while the connection can still carry its last bytes. It runs under
  // lock_, so it must not call back into a method that takes the lock.
  if (io_) io_->Close();
  ::shutdown(handle_, SHUT_RDWR);
}

void PlaintextSocket::Shutdown() {
  std::lock_guard<std::mutex> lock(lock_);
  shutdownLocked();
}

void PlaintextSocket::Close() {
  std::lock_guard<std::mutex> lock(lock_);
  if (handle_ == kInvalidSocket || !owned_) return;
  shutdownLocked();
  ::close(handle_);
  handle_ = kInvalidSocket;
  owned_ = false;
}

ErrorOrResult<size_t> PlaintextSocket::Read(void* buffer, size_t size) {
  if (handle_ == kInvalidSocket) return MakeSocketError(EBADF);
  auto result = io_->Read(handle_, buffer, size);
  if (result.IsError()) {
    auto socket_error = ErrorAs<SocketError>(result.GetError());
    // A strategy may fail without a system error number. Code 0 is then taken as the end of the
    // stream, not as an error.
    if (socket_error && socket_error->Code() == 0) return MakeEOFError();
  }
  return result;
}

ErrorOrResult<size_t> PlaintextSocket::Write(const void* data, size_t size) {
  if (handle_ == kInvalidSocket) return MakeSocketError(EBADF);
  return io_->Write(handle_, data, size);
}

Status PlaintextSocket::wait(short events, std::optional<int64_t> timeout_ms, bool* timed_out) {
  // Without a handle a wait could never end.
  if (handle_ == kInvalidSocket) return MakeSocketError(EBADF);
  pollfd pfd{};
  pfd.fd = handle_;
  pfd.events = events;
  int timeout = -1;
  // poll treats a negative timeout as endless, so negative counts become 0 and return at once;
  // 3000000000 is cut to 2147483647, the largest value an int holds.
  if (timeout_ms.has_value()) timeout = *timeout_ms < 0 ? 0 : (*timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(*timeout_ms));
  while (true) {
    int r = poll(&pfd, 1, timeout);
    // A positive result also covers error and hang-up events, so success does not promise data or
    // room. The next read, write or SO_ERROR query shows the cause.
    if (r >= 0) {  // ready or timed out: the caller checks its deadline
      if (timed_out != nullptr) *timed_out = r == 0;
      return OkStatus();
    }
    if (errno == EINTR) continue;
    return MakeSocketError(errno);
  }
}

Status PlaintextSocket::WaitRead(std::optional<int64_t> timeout_ms) { return wait(POLLIN, timeout_ms); }
Status PlaintextSocket::WaitWrite(std::optional<int64_t> timeout_ms) { return wait(POLLOUT, timeout_ms); }

void PlaintextSocket::SetIO(std::unique_ptr<IO> io) {
  std::lock_guard<std::mutex> lock(lock_);
  // A null argument brings back plain send and recv, so io_ is never null and Read and Write can
  // use it unchecked.
  io_ = io ? std::move(io) : std::make_unique<DefaultIO>();
}

AddressRecord PlaintextSocket::LocalAddress() const {
  std::lock_guard<std::mutex> lock(lock_);
  // The copy shares its bio_addr object with the socket through the shared_ptr, and stays valid
  // after a later Dial replaces the record.
  return local_;
}

AddressRecord PlaintextSocket::RemoteAddress() const {
  std::lock_guard<std::mutex> lock(lock_);
  return remote_;
}

}  // namespace wbtls::io
