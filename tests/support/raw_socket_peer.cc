/*
 * Serves scripted bytes on a loopback port, over plain TCP or TLS, and keeps what clients send, so
 * that tests can give broken answers and inspect exact requests. A constructor opens the listener
 * and starts an accept thread, which runs Serve on a new thread for each connection. Serve takes
 * the next scripted reply, normally frames one request first, writes the reply and then keeps,
 * closes, resets or holds the connection. The script and the records are shared under one mutex,
 * with a condition variable for the waiting methods. Stop wakes threads in poll through an eventfd
 * and the others through the condition variable, then joins them.
 */
#include "raw_socket_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace wnet_test {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadBlock = 16 * 1024;
// How long an ordinary close waits for the client to close too.
constexpr std::chrono::milliseconds kDrainTime{200};
constexpr std::chrono::seconds kHandshakeTimeout{10};
// Both marks lie outside real lengths: a framed request has at least the 4 bytes of its blank
// line.
constexpr size_t kNeedMore = 0;
constexpr size_t kMalformed = static_cast<size_t>(-1);

using Clock = std::chrono::steady_clock;

// Passes the front of `text` as the name of a lone header, leaving the comparison to HasHeader. It
// accepts longer texts, so callers that want a whole name also check the size.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return HasHeader({{std::string(text.substr(0, prefix.size())), ""}}, prefix);
}

// The result is a view into the caller's text, valid only as long as that text is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct RequestFrame {
  size_t head_length = 0;  // including the blank line; 0 while the head is incomplete
  bool expects_continue = false;
  size_t total_length = kNeedMore;  // kNeedMore, kMalformed or the whole request's length
};

// Finds the extent of the first request in `buffer`.
RequestFrame FrameRequest(std::string_view buffer) {
  RequestFrame frame;
  size_t blank = buffer.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    // The limit applies only while no blank line has been found; up to it, the caller is told to
    // read on.
    if (buffer.size() > kMaxHeadBytes) frame.total_length = kMalformed;
    return frame;
  }
  frame.head_length = blank + 4;
  // Keeps the line break of the last header, so every line has an end to find. For "GET /
  // HTTP/1.1", "A: b" and a blank line, `blank` is 20 and the head 22 bytes; the loop reads bytes
  // 16 to 19 and stops at 20.
  std::string_view head = buffer.substr(0, blank + 2);
  size_t content_length = 0;
  bool chunked = false;
  // Starts at the end of the request line, which is therefore not parsed as a header.
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    size_t next = head.find("\r\n", line_start + 2);
    std::string_view line = head.substr(line_start + 2, next - line_start - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = Trim(line.substr(colon + 1));
      if (StartsWithNoCase(name, "Content-Length") && name.size() == 14) {
        // Starting again from zero makes the last of several such headers count.
        content_length = 0;
        for (char c : value) {
          // The bound is tested before the multiplication, so the sum stays far below 64 bits.
          if (c < '0' || c > '9' || content_length > (1ull << 40)) return {frame.head_length, false, kMalformed};
          content_length = content_length * 10 + static_cast<size_t>(c - '0');
        }
      } else if (StartsWithNoCase(name, "Transfer-Encoding") && name.size() == 17) {
        chunked = value.find("chunked") != std::string_view::npos;
      } else if (StartsWithNoCase(name, "Expect") && name.size() == 6) {
        frame.expects_continue = StartsWithNoCase(value, "100-continue");
      }
    }
    line_start = next;
  }
  if (!chunked) {
    // Without a length header the request ends with its head. With a head of 50 bytes and a length
    // of 7, it is whole at 57 bytes; anything beyond belongs to the next request.
    if (buffer.size() >= frame.head_length + content_length) frame.total_length = frame.head_length + content_length;
    return frame;
  }
  // Walks the chunks from the first one on every call, since no position is kept between reads.
  // For "b", 11 bytes of data and "0", counted from the body's start, the data begins at 3, the
  // next size line at 16, and the body ends at 21.
  size_t pos = frame.head_length;
  while (true) {
    size_t eol = buffer.find("\r\n", pos);
    if (eol == std::string_view::npos) return frame;
    size_t size = 0;
    size_t digits = 0;
    // A chunk extension, from the semicolon on, is skipped.
    for (size_t i = pos; i < eol && buffer[i] != ';'; ++i) {
      char c = buffer[i];
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      // Twelve hexadecimal digits are 48 bits, so neither the size nor the position added to it
      // can overflow.
      if (v < 0 || ++digits > 12) {
        frame.total_length = kMalformed;
        return frame;
      }
      size = size * 16 + static_cast<size_t>(v);
    }
    // A size line without digits is not a zero chunk, which would end the body.
    if (digits == 0) {
      frame.total_length = kMalformed;
      return frame;
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailers, if any, end with a blank line.
      if (buffer.substr(pos, 2) == "\r\n") {
        frame.total_length = pos + 2;
        return frame;
      }
      size_t end = buffer.find("\r\n\r\n", pos);
      if (end != std::string_view::npos) frame.total_length = end + 4;
      return frame;
    }
    // The 2 stands for the line break after the data; until it has arrived too, more must be read.
    if (buffer.size() < pos + size + 2) return frame;
    pos += size + 2;
  }
}

}  // namespace

// Reset, KeepOpen and Hold build on this and change only what happens after the bytes.
RawReply RawReply::Close(std::string bytes) {
  RawReply r;
  r.bytes = std::move(bytes);
  return r;
}
RawReply RawReply::Reset(std::string bytes) {
  RawReply r = Close(std::move(bytes));
  r.after = After::kReset;
  return r;
}
RawReply RawReply::KeepOpen(std::string bytes) {
  RawReply r = Close(std::move(bytes));
  r.after = After::kKeepOpen;
  return r;
}
RawReply RawReply::Hold(std::string bytes) {
  RawReply r = Close(std::move(bytes));
  r.after = After::kHold;
  return r;
}
// Returns the reply itself so that calls can be chained. A piece size of 0 sends everything at
// once.
RawReply& RawReply::Slow(size_t piece, std::chrono::milliseconds pause) {
  piece_size = piece;
  pause_between_pieces = pause;
  return *this;
}
// Serve then answers as soon as the connection is ready, without reading or recording a request
// first.
RawReply& RawReply::Immediately() {
  wait_for_request = false;
  return *this;
}

// The descriptors, port and TLS context are set before the accept thread starts and are read
// without the lock; the fields from `replies` on are shared between threads and guarded by `mu`.
struct RawSocketPeer::Impl {
  int listen_fd = -1;
  int stop_fd = -1;
  int port = -1;
  SSL_CTX* ssl_ctx = nullptr;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Never empty, because NextReply takes the size minus one; SetReplies keeps that rule.
  std::vector<RawReply> replies{RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")};
  size_t next_reply = 0;
  std::vector<std::string> requests;
  std::vector<std::string> connections;
  // Runs parallel to `connections`: both are indexed by the order of acceptance and grow together.
  std::vector<bool> ended;
  std::vector<std::thread> connection_threads;
  // `stopping` tells the threads to end, while `stopped` makes a second Stop return at once.
  bool stopping = false;
  bool stopped = false;

  struct Connection {
    int index = 0;
    int fd = -1;
    SSL* ssl = nullptr;
  };

  bool Listen();
  void AcceptLoop();
  void Serve(Connection c);
  RawReply NextReply();
  // A sleep that a stop cuts short: true when the peer is stopping, false when the full time has
  // passed.
  bool WaitForStop(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, duration, [this] { return stopping; });
  }
  // Waits until `fd` is readable or the peer stops; false on stop or when `deadline` passes.
  bool WaitReadable(const Connection& c, Clock::time_point deadline);
  // Reads what is there (blocking for at most the deadline); 0 on end, error or stop.
  ssize_t Read(const Connection& c, char* data, size_t size, Clock::time_point deadline);
  bool Write(const Connection& c, std::string_view data);
  // Called for each block read, so the connection's record also holds bytes that never became a
  // whole request.
  void Record(int index, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu);
    connections[static_cast<size_t>(index)].append(bytes);
    cv.notify_all();
  }
};

bool RawSocketPeer::Impl::Listen() {
  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Checked after both calls; on any failure here the descriptors already opened stay in the
  // fields, and Stop closes them.
  if (stop_fd < 0 || listen_fd < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  if (::listen(listen_fd, 64) != 0) return false;
  socklen_t length = sizeof(addr);
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return false;
  port = ntohs(addr.sin_port);
  // Started last, when all it reads without the lock is set.
  accept_thread = std::thread([this] { AcceptLoop(); });
  return true;
}

void RawSocketPeer::Impl::AcceptLoop() {
  while (true) {
    // The wait has no time limit, so the stop descriptor is what ends an idle accept loop.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the thread is stored. Either this loop sees `stopping`, or Stop finds the thread
    // to join.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    Connection c;
    c.index = static_cast<int>(connections.size());
    c.fd = fd;
    // Both records must exist before the thread starts, since Serve reaches them by index.
    connections.emplace_back();
    ended.push_back(false);
    connection_threads.emplace_back([this, c] { Serve(c); });
    cv.notify_all();
  }
}

RawReply RawSocketPeer::Impl::NextReply() {
  std::lock_guard<std::mutex> lock(mu);
  // The last reply repeats: with two replies, calls one to four take 0, 1, 1 and 1.
  size_t index = std::min(next_reply, replies.size() - 1);
  if (next_reply < replies.size()) ++next_reply;
  return replies[index];
}

bool RawSocketPeer::Impl::WaitReadable(const Connection& c, Clock::time_point deadline) {
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could wait for
  // data that is already here.
  if (c.ssl != nullptr && SSL_pending(c.ssl) > 0) return true;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The stop descriptor is never read, so once signalled it stays readable and wakes every
    // thread that polls it.
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

ssize_t RawSocketPeer::Impl::Read(const Connection& c, char* data, size_t size, Clock::time_point deadline) {
  if (!WaitReadable(c, deadline)) return 0;
  if (c.ssl != nullptr) {
    // The socket may be readable with only part of a TLS record there; the receive timeout set in
    // Serve then limits this call.
    int n = SSL_read(c.ssl, data, static_cast<int>(size));
    return n > 0 ? n : 0;
  }
  ssize_t n = ::recv(c.fd, data, size, 0);
  return n > 0 ? n : 0;
}

// Loops because one call may take only part of the data. False means the connection is no longer
// usable for writing.
bool RawSocketPeer::Impl::Write(const Connection& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = 0;
    if (c.ssl != nullptr) {
      n = SSL_write(c.ssl, data.data(), static_cast<int>(data.size()));
    } else {
      n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawSocketPeer::Impl::Serve(Connection c) {
  // These limits stay on the socket after the handshake, so a client that stops reading cannot
  // block a write forever.
  timeval timeout{static_cast<time_t>(kHandshakeTimeout.count()), 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (ssl_ctx != nullptr) {
    c.ssl = SSL_new(ssl_ctx);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      ::close(c.fd);
      // A failed handshake still counts as a connection, with no bytes, and is marked as ended so
      // that waiters return.
      std::lock_guard<std::mutex> lock(mu);
      ended[static_cast<size_t>(c.index)] = true;
      cv.notify_all();
      return;
    }
  }
  // Lives across requests: bytes read beyond one request are the start of the next on a kept
  // connection.
  std::string buffer;
  char block[kReadBlock];
  bool open = true;
  RawReply::After after = RawReply::After::kClose;
  std::string own_request;  // this connection's latest request
  while (open) {
    // Taken before the request is read, so a connection already waiting keeps its reply even if
    // SetReplies changes the script.
    RawReply reply = NextReply();
    after = reply.after;
    if (reply.wait_for_request) {
      bool continue_sent = false;
      Clock::time_point deadline = Clock::now() + RawReply::kMaxHold;
      while (true) {
        RequestFrame frame = FrameRequest(buffer);
        if (frame.total_length == kMalformed) {
          open = false;
          break;
        }
        if (frame.total_length != kNeedMore) {
          // Recorded before any of the answer is written, so a client that has its answer finds
          // its request in the list.
          std::lock_guard<std::mutex> lock(mu);
          own_request = buffer.substr(0, frame.total_length);
          requests.push_back(own_request);
          buffer.erase(0, frame.total_length);
          cv.notify_all();
          break;
        }
        // A client that sent Expect may hold its body back until it gets this interim answer. It
        // is sent once per request, when the head is complete and the body is not.
        if (frame.head_length > 0 && frame.expects_continue && reply.answer_100_continue && !continue_sent) {
          continue_sent = true;
          Write(c, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        ssize_t n = Read(c, block, sizeof(block), deadline);
        if (n <= 0) {
          open = false;
          break;
        }
        buffer.append(block, static_cast<size_t>(n));
        Record(c.index, std::string_view(block, static_cast<size_t>(n)));
      }
      if (!open) {
        // A malformed or unfinished request gets no reply, and the connection closes in the
        // ordinary way whatever the reply had planned.
        after = RawReply::After::kClose;
        break;
      }
    }
    if (reply.delay.count() > 0 && WaitForStop(reply.delay)) break;
    // The answer is made from this connection's own request: with several connections open at
    // once, the newest request of the peer may be another connection's.
    if (reply.answer) reply.bytes = reply.answer(own_request);
    std::string_view rest = reply.bytes;
    while (!rest.empty()) {
      size_t piece = reply.piece_size == 0 ? rest.size() : std::min(reply.piece_size, rest.size());
      if (!Write(c, rest.substr(0, piece))) {
        open = false;
        break;
      }
      rest.remove_prefix(piece);
      // Pauses fall only between pieces, not after the last one.
      if (!rest.empty() && reply.pause_between_pieces.count() > 0 && WaitForStop(reply.pause_between_pieces)) {
        open = false;
        break;
      }
    }
    if (after != RawReply::After::kKeepOpen) break;
  }

  if (after == RawReply::After::kHold) {
    // Silent until the peer stops; whatever arrives meanwhile is still recorded.
    Clock::time_point deadline = Clock::now() + RawReply::kMaxHold;
    while (true) {
      ssize_t n = Read(c, block, sizeof(block), deadline);
      if (n <= 0) break;
      Record(c.index, std::string_view(block, static_cast<size_t>(n)));
    }
  }
  if (after == RawReply::After::kReset) {
    // Lingering switched on with zero seconds makes close() drop the connection with a reset
    // instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  } else {
    // Sends the TLS closing alert before the write side is shut, since nothing can be sent
    // afterwards.
    if (c.ssl != nullptr) SSL_shutdown(c.ssl);
    ::shutdown(c.fd, SHUT_WR);
    // Unread bytes at close() would turn the FIN into a reset: read until the client closes too.
    Clock::time_point deadline =
        Clock::now() + (after == RawReply::After::kHalfClose ? std::chrono::milliseconds(RawReply::kMaxHold) : kDrainTime);
    while (true) {
      ssize_t n = Read(c, block, sizeof(block), deadline);
      if (n <= 0) break;
      Record(c.index, std::string_view(block, static_cast<size_t>(n)));
    }
  }
  SSL_free(c.ssl);
  ::close(c.fd);
  std::lock_guard<std::mutex> lock(mu);
  // Set after the socket is closed, so WaitForConnectionEnd returns true only once the connection
  // is really gone.
  ended[static_cast<size_t>(c.index)] = true;
  cv.notify_all();
}

RawSocketPeer::RawSocketPeer() : impl_(std::make_unique<Impl>()) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that has left would otherwise
  // end the process. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!impl_->Listen()) impl_->port = -1;
}

RawSocketPeer::RawSocketPeer(const ServerTlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, tls.cert_chain_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    // Leaves the port at -1 with no listener or thread, so ok() is false.
    return;
  }
  // Has to come before Listen, whose thread starts connections that read it.
  impl_->ssl_ctx = ctx;
  if (!impl_->Listen()) impl_->port = -1;
}

RawSocketPeer::~RawSocketPeer() {
  // Joins the connection threads first, as they use the TLS context freed next.
  Stop();
  SSL_CTX_free(impl_->ssl_ctx);
}

bool RawSocketPeer::ok() const { return impl_->port > 0; }
int RawSocketPeer::port() const { return impl_->port; }

std::string RawSocketPeer::BaseUrl() const {
  return std::string(impl_->ssl_ctx != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void RawSocketPeer::SetReply(RawReply reply) { SetReplies({std::move(reply)}); }

void RawSocketPeer::SetReplies(std::vector<RawReply> replies) {
  // An empty script becomes one reply without bytes, which keeps the list non-empty for NextReply.
  if (replies.empty()) replies.push_back(RawReply::Close(""));
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replies = std::move(replies);
  impl_->next_reply = 0;
}

std::vector<std::string> RawSocketPeer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can read it while connections go on.
  return impl_->requests;
}

std::vector<std::string> RawSocketPeer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

size_t RawSocketPeer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections.size();
}

bool RawSocketPeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Returns at once if enough requests were recorded before the call; false means the time ran
  // out.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool RawSocketPeer::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections.size() >= count; });
}

bool RawSocketPeer::WaitForConnectionBytes(size_t index, const std::function<bool(const std::string&)>& done,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    // `done` runs with the mutex held, so it must not call this peer's locking methods. An index
    // not yet accepted simply keeps waiting.
    return index < impl_->connections.size() && done(impl_->connections[index]);
  });
}

bool RawSocketPeer::WaitForConnectionEnd(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return index < impl_->ended.size() && impl_->ended[index]; });
}

void RawSocketPeer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  // Wakes threads in a reply delay or pause; the write below wakes those in poll. Both are needed.
  impl_->cv.notify_all();
  if (impl_->stop_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop_fd, &one, sizeof(one));
  }
  // Joined first, so that no further connection thread can be added once the list is taken.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Moved out so that the joins run without the lock, which each ending Serve needs to mark its
    // connection.
    threads.swap(impl_->connection_threads);
  }
  for (std::thread& t : threads) t.join();
  // Closed only after the joins: a thread still polling could otherwise meet a closed or reused
  // descriptor.
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
  impl_->listen_fd = impl_->stop_fd = -1;
}

}  // namespace wnet_test
