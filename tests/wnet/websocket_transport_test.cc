// The WebSocket transport end to end: requests on the runner's WebSocket worker against the scripted
// WebSocket peer (plain and TLS), a recording connection callback that parses what arrives and
// answers through the connection's data sender. Upgrades accepted and refused, frames both ways,
// sends from several threads, local and remote closes, cancels and shutdown with open connections.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner_test_util.h"
#include "test_pki_fixture.h"
#include "websocket_peer.h"
#include "websocket_recorder.h"
#include "wNet/request/response_buffer.h"
#include "wNet/websocket/web_socket_handshake.h"
#include "wNet/websocket/websocket_frame.h"

namespace wnet_websocket_test {
namespace {

using wnet_test::RawReply;
using wnet_test::ScriptedWebSocketPeer;
using wnet_test::ServerClose;
using wnet_test::ServerFrame;
using wnet_test::WebSocketScript;

// A piece size of 0 sends the frames in one write. By default the peer then holds the connection
// open, so an end that the test sees comes from the client.
WebSocketScript Frames(std::string frames, size_t piece = 0, RawReply::After after = RawReply::After::kHold) {
  WebSocketScript script;
  script.frames = std::move(frames);
  script.piece_size = piece;
  script.after = after;
  return script;
}

std::vector<int> ClientOpcodes(const ScriptedWebSocketPeer& peer) {
  std::vector<int> out;
  for (const auto& frame : peer.ClientFrames()) out.push_back(frame.opcode());
  return out;
}

// The code is the first two payload bytes, high byte first: 0x03 0xE8 is 768 + 232 = 1000. The
// casts matter because a signed char would turn 0xE8 negative. A close frame without a code gives
// -1.
int CloseCodeOf(const wnet_test::ClientFrame& frame) {
  if (frame.payload.size() < 2) return -1;
  return (static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]);
}

class WebSocketOverTls : public wnet_request_test::TrustsTestPki {};

// The caller chooses the peer and the worker mode, so the plain, polling and TLS tests go through
// identical steps. The client sends four frames in a known order: the pong, a text, a binary
// message and the close.
void RunUpgradeFramesAndLocalClose(ScriptedWebSocketPeer& peer, int wakeupUse = 1) {
  ASSERT_TRUE(peer.ok());
  // The head and the first frames come in one write; the client must see the upgrade first.
  peer.Script(Frames(ServerFrame(1, "hello") + ServerFrame(9, "p1")));
  Connection c(wakeupUse);
  c.h.sink.fill_tls = true;  // wss is verified by the library, against the test PKI
  c.Start(peer.Url("/chat?room=1"));
  ASSERT_TRUE(c.callback.WaitForMessages(1)) << testing::PrintToString(c.callback.Events());
  EXPECT_EQ(c.callback.Messages()[0], std::make_pair(1, std::string("hello")));
  // The recorder merely notes a ping, so this pong is the client's own doing. Waiting for it here
  // also fixes it as frame 0, ahead of what the test sends below.
  ASSERT_TRUE(peer.WaitForClientFrames(1, kWait));
  EXPECT_EQ(peer.ClientFrames()[0].opcode(), 10);
  EXPECT_EQ(peer.ClientFrames()[0].payload, "p1");
  const std::vector<std::string> events = c.callback.Events();
  ASSERT_GE(events.size(), 2u);
  // "good" has to be the first event although the frames arrived together with the head; a message
  // reported earlier would reach a channel that does not yet know it is connected.
  EXPECT_EQ(events[0], "good");

  const std::string request = peer.Request();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.raw().port()) + "\r\n";
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. The
  // "?room=1" of the URL is gone because Start leaves both pingEx and keepQuery at 0.
  EXPECT_EQ(request.rfind("GET /chat HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: ", 0),
            0u)
      << request;
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(request.find("QX-CAP: "), std::string::npos);  // the request's own lines follow
  EXPECT_EQ(wnet_test::HeadValue(request, "Sec-WebSocket-Key").size(), 24u);

  ASSERT_EQ(c.callback.Send(1, "from client"), 1);
  // The length is given because the payload starts with a zero byte, where a plain C string would
  // end.
  ASSERT_EQ(c.callback.Send(2, std::string("\0\1\2", 3)), 1);
  c.callback.Close(1000);
  ASSERT_TRUE(peer.WaitForClientFrames(4, kWait));
  const auto frames = peer.ClientFrames();
  EXPECT_EQ(frames[1].payload, "from client");
  EXPECT_EQ(frames[2].payload, std::string("\0\1\2", 3));
  EXPECT_EQ(frames[3].opcode(), 8);
  EXPECT_EQ(CloseCodeOf(frames[3]), 1000);
  // A client must mask its frames under the WebSocket standard, and here each message also fits in
  // a single final frame.
  for (const auto& frame : frames) EXPECT_TRUE(frame.masked && frame.fin());
  // The connection ends once the close is out, and the request comes back.
  EXPECT_TRUE(peer.WaitForEnd(kWait));
  ASSERT_TRUE(c.Delivered());
  // The recorder still holds its endpoint after the end, so this 0 comes from the refused send and
  // not from a missing endpoint.
  EXPECT_EQ(c.callback.Send(1, "late"), 0);
  c.request.reset();
  EXPECT_EQ(c.callback.Send(1, "after the request"), 0);  // the stream outlives it, invalidated
}

TEST(WebSocketTransport, UpgradeFramesBothWaysAndALocalClose) {
  ScriptedWebSocketPeer peer;
  RunUpgradeFramesAndLocalClose(peer);
}

TEST(WebSocketTransport, OnAPollingWorkerToo) {
  ScriptedWebSocketPeer peer;
  RunUpgradeFramesAndLocalClose(peer, /*wakeupUse=*/0);
}

TEST_F(WebSocketOverTls, UpgradeFramesBothWaysAndALocalClose) {
  ScriptedWebSocketPeer peer(pki_.leaf().ForServer());
  RunUpgradeFramesAndLocalClose(peer);
}

// The certificate check fails before any HTTP is written, so the peer sees no request and the
// callback gets no event, not even a close. The failure shows up solely as the curl error on the
// request.
TEST_F(WebSocketOverTls, AnUntrustedServerIsNeverUpgraded) {
  ScriptedWebSocketPeer peer(pki_.self_signed_leaf().ForServer());
  ASSERT_TRUE(peer.ok());
  Connection c;
  c.h.sink.fill_tls = true;
  c.Start(peer.Url("/chat"));
  ASSERT_TRUE(c.Delivered());
  EXPECT_EQ(c.request->GetCurlErrorCode(), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(c.callback.Events().empty());
  EXPECT_TRUE(peer.Request().empty());
}

// The code after "closed " tells how far the head got. It is the HTTP status where the status line
// is valid, even if that is 101 with bad headers; -1 where the head is unusable, through its first
// line or its length; and 0 where the peer closes before the head is complete.
TEST(WebSocketTransport, RefusedUpgradesCloseWithTheirCode) {
  const std::string accept = "Sec-WebSocket-Accept: ";
  struct Row {
    const char* name;
    // The head is built from the request because the right accept value depends on the key, which
    // is new for each connection.
    std::function<std::string(const std::string&)> head;  // from the request
    RawReply::After after;
    int code;
  };
  auto good = [](const std::string& request, const std::string& drop, const std::string& extra) {
    std::string head = wnet_test::UpgradeAnswer(request, extra);
    if (!drop.empty()) {
      // Erases the whole header line, line break included. For "Connection: Upgrade" the break is
      // found 19 characters on, so 21 are removed. The text in `drop` has to occur in the head, or
      // `at` is npos and erase throws.
      const size_t at = head.find(drop);
      head.erase(at, head.find("\r\n", at) + 2 - at);
    }
    return head;
  };
  // Several rows capture `good` by reference, so it has to live as long as they do. The "chat"
  // subprotocol is refused here because Start sets none to offer, unlike the list given in the
  // pure test of response heads.
  const std::vector<Row> rows = {
      {"403", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       RawReply::After::kHold, 403},
      {"no accept", [&](const std::string& r) { return good(r, "Sec-WebSocket-Accept", ""); }, RawReply::After::kHold,
       101},
      {"wrong accept",
       [](const std::string&) {
         // This accept value is well formed but belongs to the RFC's sample key, so it cannot fit
         // the key just generated.
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       RawReply::After::kHold, 101},
      {"HTTP/1.0",
       [&](const std::string& r) {
         // The first eight characters are exactly "HTTP/1.1", so just the version changes and the
         // rest remains a correct answer.
         std::string head = good(r, "", "");
         head.replace(0, 8, "HTTP/1.0");
         return head;
       },
       RawReply::After::kHold, -1},
      {"no upgrade", [&](const std::string& r) { return good(r, "Upgrade: websocket", ""); }, RawReply::After::kHold,
       101},
      {"no connection", [&](const std::string& r) { return good(r, "Connection: Upgrade", ""); },
       RawReply::After::kHold, 101},
      {"extension", [&](const std::string& r) { return good(r, "", "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
       RawReply::After::kHold, 101},
      {"subprotocol", [&](const std::string& r) { return good(r, "", "Sec-WebSocket-Protocol: chat\r\n"); },
       RawReply::After::kHold, 101},
      {"status line not first",
       [&](const std::string& r) { return "X-Before: 1\r\n" + good(r, "", ""); }, RawReply::After::kHold, -1},
      {"over-long head",
       [&](const std::string& r) { return good(r, "", "X-Long: " + std::string(70 * 1024, 'a') + "\r\n"); },
       RawReply::After::kHold, -1},
      {"close before the end of the head",
       [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: web"); },
       RawReply::After::kClose, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWebSocketPeer peer;
    ASSERT_TRUE(peer.ok());
    RawReply reply;
    reply.after = row.after;
    // The reply is set on the raw peer, which sends these bytes as they are, so heads that break
    // the protocol can be sent too.
    reply.answer = row.head;
    peer.raw().SetReply(reply);
    Connection c;
    c.Start(peer.Url("/x"));
    ASSERT_TRUE(c.callback.WaitForEvent("closed " + std::to_string(row.code)))
        << testing::PrintToString(c.callback.Events());
    ASSERT_TRUE(c.Delivered());
    // The peer holds the connection open in nearly all rows, so its end shows that the client hung
    // up after refusing.
    EXPECT_TRUE(peer.WaitForEnd(kWait));
    const std::vector<std::string> events = c.callback.Events();
    // A refused upgrade must never be announced as good, not even before the close.
    EXPECT_EQ(std::count(events.begin(), events.end(), "good"), 0);
  }
}

// The same rows run once in a single write and once byte by byte, and both must give the same
// events and replies. This exercises a parser that has to stop and resume at any point of a header
// or payload.
TEST(WebSocketTransport, ServerFramesOverTheWireInOneWriteAndInSmallPieces) {
  struct Row {
    const char* name;
    std::string frames;
    RawReply::After after;
    std::vector<std::string> events;  // after "good"
    std::vector<int> replies;         // opcodes the client sends back
    int close_code;                   // of the client's close frame, 0 when none
    bool ends;                        // the connection ends
  };
  // After a close frame the "ignored" text must produce no event. 0xC1 is a final text frame with
  // a reserved bit set, 0x01 is a text frame without the final bit, and C0 AF is an overlong form
  // that UTF-8 forbids. An unknown opcode is reported first as "extra" and then as a failure.
  const std::vector<Row> rows = {
      {"data then the peer's FIN", ServerFrame(1, "last") + ServerFrame(2, "bin"), RawReply::After::kClose,
       {"msg 1 4", "msg 2 3", "closed 0"}, {}, 0, true},
      {"ping and pong", ServerFrame(9, "abc") + ServerFrame(10, "z"), RawReply::After::kHold, {"ping abc", "pong"},
       {10}, 0, false},
      {"peer close is echoed", ServerClose(1001, "bye") + ServerFrame(1, "ignored"), RawReply::After::kHold,
       {"peer close 1001"}, {8}, 1001, true},
      {"reserved bit", wnet_test::RawServerFrame(0xC1, "abc"), RawReply::After::kHold, {"fail 1002"}, {8}, 1002, true},
      {"unknown opcode", ServerFrame(3, "abc"), RawReply::After::kHold, {"extra 3", "fail 1002"}, {8}, 1002, true},
      {"fragment", wnet_test::RawServerFrame(0x01, "abc"), RawReply::After::kHold, {"fail 1003"}, {8}, 1003, true},
      {"bad text", ServerFrame(1, "\xC0\xAF"), RawReply::After::kHold, {"fail 1007"}, {8}, 1007, true},
  };
  for (size_t piece : {size_t{0}, size_t{1}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (piece == 0 ? " whole" : " in one-byte pieces"));
      ScriptedWebSocketPeer peer;
      ASSERT_TRUE(peer.ok());
      peer.Script(Frames(row.frames, piece, row.after));
      Connection c;
      c.Start(peer.Url("/t"));
      // One more than the row lists, for the "good" in front.
      ASSERT_TRUE(c.callback.WaitForEventCount(row.events.size() + 1));
      if (row.ends) {
        ASSERT_TRUE(peer.WaitForEnd(kWait));
      }
      if (!row.replies.empty()) {
        ASSERT_TRUE(peer.WaitForClientFrames(row.replies.size(), kWait));
      }
      std::vector<std::string> expected = {"good"};
      expected.insert(expected.end(), row.events.begin(), row.events.end());
      std::vector<std::string> events = c.callback.Events();
      // Events beyond the expected ones, such as a "closed" that follows the peer's close, are cut
      // off and not judged. The min keeps resize from padding a short list with empty strings.
      events.resize(std::min(events.size(), expected.size()));
      EXPECT_EQ(events, expected) << testing::PrintToString(c.callback.Events());
      // The match is exact, so an empty list demands that the client sent nothing: a bare FIN from
      // the peer is not answered with a close frame.
      EXPECT_EQ(ClientOpcodes(peer), row.replies);
      if (row.close_code != 0) {
        // back() is valid because the rows with a close code also list a reply, which was awaited
        // above.
        EXPECT_EQ(CloseCodeOf(peer.ClientFrames().back()), row.close_code);
      }
      // The ping row stays open, so its request does not come back here and ends with the
      // Connection at the end of the loop body.
      if (row.ends) {
        ASSERT_TRUE(c.Delivered());
      }
    }
  }
}

// At 4 MiB + 7 the message needs the 64-bit length form, and pieces of 100000 bytes split it into
// 42 writes that the client must join.
TEST(WebSocketTransport, LargeMessagesBothWaysArriveWhole) {
  std::string big(4 * 1024 * 1024 + 7, '\0');
  // The second term moves the pattern by one every 512 bytes, so that blocks lost or swapped do
  // not look alike.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Script(Frames(ServerFrame(2, big), 100000));
  Connection c;
  c.Start(peer.Url("/big"));
  ASSERT_TRUE(c.callback.WaitForMessages(1));
  EXPECT_TRUE(c.callback.Messages()[0].second == big);
  ASSERT_EQ(c.callback.Send(2, big), 1);
  // The small frame is sent right behind the large one, which may still be partly unsent; it must
  // wait its turn and not land in the middle.
  ASSERT_EQ(c.callback.Send(1, "tail"), 1);
  ASSERT_TRUE(peer.WaitForClientFrames(2, kWait));
  const auto frames = peer.ClientFrames();
  EXPECT_TRUE(frames[0].payload == big);
  EXPECT_EQ(frames[1].payload, "tail");
}

TEST(WebSocketTransport, SendsFromSeveralThreadsArriveWholeEachThreadInOrder) {
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  Connection c;
  c.Start(peer.Url("/many"));
  ASSERT_TRUE(c.callback.WaitForEvent("good"));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      // The filler grows by 37 and wraps at 300. For thread 0, i = 3 gives 111 + 4 = 115 bytes,
      // which fits the short length form, and i = 4 gives 148 + 4 = 152, which needs the 16-bit
      // one.
      for (int i = 0; i < kPerThread; ++i) {
        // Sizes vary across the length forms.
        const std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string((i * 37) % 300, 'x');
        EXPECT_EQ(c.callback.Send(2, payload), 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(peer.WaitForClientFrames(kThreads * kPerThread, kWait));
  std::vector<int> next(kThreads, 0);
  for (const auto& frame : peer.ClientFrames()) {
    const size_t first = frame.payload.find(':');
    const size_t second = frame.payload.find(':', first + 1);
    const int t = std::stoi(frame.payload.substr(0, first));
    const int i = std::stoi(frame.payload.substr(first + 1, second - first - 1));
    // Threads may interleave, but within one thread the indexes must run 0, 1, 2 without gap or
    // repeat. A frame mixed with another would break the parse or the length check below.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(frame.payload.size() - second - 1, static_cast<size_t>((i * 37) % 300));
  }
  // Together with the check above, reaching 100 proves that no thread lost a message at its end.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// A peer that completes one upgrade and then reads nothing whatever the client does (the raw peer
// answers a client's FIN with its own, which the client would read first); it sends what the test
// gives it, and once the test lets it read, keeps what the client sent.
class SilentUpgradePeer {
 public:
  explicit SilentUpgradePeer(int receive_buffer = 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer (taken over by the accepted socket) keeps the client's bytes on its side.
    if (receive_buffer > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back into
    // the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // On failure port_ stays 0 and no thread is started. ok() reports this, and the destructor
    // copes with it through its checks on the descriptor and the thread.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. The flag and the notify wake a thread waiting on the condition, and the
  // shutdown wakes one still in accept. The descriptor is closed after the join, so its number
  // cannot be reused while the thread might still use it.
  ~SilentUpgradePeer() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // ends a pending accept
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  // Sends `bytes` to the client.
  void Send(std::string bytes) {
    std::lock_guard guard(lock_);
    // Appending keeps bytes from an earlier call that the thread has not yet picked up.
    outgoing_ += bytes;
    cv_.notify_all();
  }
  // From now on the peer reads (bounded in time), keeping what comes.
  void StartReading() {
    std::lock_guard guard(lock_);
    reading_ = true;
    cv_.notify_all();
  }
  // The frames received since StartReading, once `count` of them are in (false after kWait).
  bool WaitForFrames(size_t count) {
    std::unique_lock guard(lock_);
    // The whole buffer is decoded again at each wakeup, so a frame cut in the middle is simply
    // counted later, once its rest has come.
    return cv_.wait_for(guard, kWait, [&] { return wnet_test::DecodeClientFrames(received_).size() >= count; });
  }
  std::vector<wnet_test::ClientFrame> Frames() {
    std::lock_guard guard(lock_);
    return wnet_test::DecodeClientFrames(received_);
  }

 private:
  void Serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char block[4096];
    // The head may arrive in parts, so reading goes on until its blank line. The answer needs the
    // complete key line.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, block, sizeof(block), 0);
      if (n <= 0) break;
      request.append(block, static_cast<size_t>(n));
    }
    const std::string answer = wnet_test::UpgradeAnswer(request);
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // From here the lock is held except around the socket calls.
    std::unique_lock guard(lock_);
    for (;;) {
      cv_.wait(guard, [this] { return stop_ || reading_ || !outgoing_.empty(); });
      // Waking with nothing to send means that stop_ or reading_ is set. Checking the bytes first
      // ensures that what was queued before StartReading is still sent.
      if (outgoing_.empty()) break;
      const std::string bytes = std::move(outgoing_);
      // A moved-from string has an unspecified value, so it is emptied explicitly; leftovers would
      // be sent a second time.
      outgoing_.clear();
      // This send can block for long when the client is slow to read. Holding the lock meanwhile
      // would also block Send, StartReading and the destructor.
      guard.unlock();
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      guard.lock();
    }
    if (!stop_) {
      // With a one-second limit recv returns even when nothing comes, so the loop gets to look at
      // stop_ and the deadline.
      timeval timeout{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        guard.unlock();
        const ssize_t n = ::recv(fd, block, sizeof(block), 0);
        guard.lock();
        // 0 is the client's FIN and ends the reading. EAGAIN or EWOULDBLOCK is just the timeout,
        // and EINTR a signal, so the loop goes on after these.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        if (n > 0) received_.append(block, static_cast<size_t>(n));
        cv_.notify_all();
      }
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reading_ = false;
  std::string outgoing_;  // under lock_
  std::string received_;  // under lock_
  // Started in the constructor's body, when the other members it uses are already initialised, and
  // joined by the destructor before they go.
  std::thread thread_;
};

// The descriptor of this process's TCP connection to 127.0.0.1:`port`, or -1.
int ClientSocketTo(int port) {
  // Both ends of the connection live in this process. Just the client's end has the peer's port as
  // its remote port; the accepted socket sees the client's own port there, and getpeername fails
  // on the listening one.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // atoi turns "." and ".." into 0, so the first test skips them along with the standard
    // streams. The directory's own descriptor is in the listing too and is passed over.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Reading and writing must fail independently: a stream that learned of trouble through reads
// alone would wait here for ever. The silent peer is needed because the shutdown sends it a FIN,
// and an answer to that would end the read side first.
TEST(WebSocketTransport, AWriteErrorBreaksTheConnectionWhileReadsAreQuiet) {
  SilentUpgradePeer peer;
  ASSERT_TRUE(peer.ok());
  Connection c;
  c.Start(peer.Url("/write"));
  ASSERT_TRUE(c.callback.WaitForEvent("good")) << testing::PrintToString(c.callback.Events());
  // The write side goes under the stream: the next write fails, while reading still finds nothing
  // (the peer neither sends nor closes).
  const int fd = ClientSocketTo(peer.port());
  ASSERT_GE(fd, 0);
  // shutdown, not close: the descriptor still belongs to the stream, which goes on using it and
  // closes it itself.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  ASSERT_EQ(c.callback.Send(1, "into a closed write side"), 1) << "queued: the stream learns of it on the write";
  ASSERT_TRUE(c.callback.WaitForEvent("closed " + std::to_string(CURLE_SEND_ERROR)))
      << testing::PrintToString(c.callback.Events());
  ASSERT_TRUE(c.Delivered());
  // The exact list shows that the break is reported once, with no second close when the request
  // ends.
  EXPECT_EQ(c.callback.Events(), (std::vector<std::string>{"good", "closed " + std::to_string(CURLE_SEND_ERROR)}));
  EXPECT_EQ(c.callback.Send(1, "after the break"), 0) << "nothing is written on after a failed write";
}

// A peer that sends pings and does not read gets one pong for all the pings answered while its
// socket took nothing more: a new pong replaces the one that waits.
TEST(WebSocketTransport, APeerThatDoesNotReadGetsOnlyTheLatestPongThatWaited) {
  constexpr int kPings = 20000;
  // With at most five digits in front, the payload is 105 bytes at most, within the 125 that a
  // control frame may carry.
  const std::string pad(100, 'x');
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += wnet_test::ServerFrame(9, std::to_string(i) + pad);
  SilentUpgradePeer peer(4096);
  ASSERT_TRUE(peer.ok());
  Connection c;
  c.Start(peer.Url("/pings"));
  ASSERT_TRUE(c.callback.WaitForEvent("good"));
  // Far more pongs than the client's socket and the peer's buffer take while the peer reads nothing.
  const int fd = ClientSocketTo(peer.port());
  ASSERT_GE(fd, 0);
  const int small = 4096;
  // A pong to the client's 105-byte payload is 111 bytes with header and mask, so 20000 of them
  // come to about 2 MB, far beyond these small buffers.
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  peer.Send(pings);
  // The peer must not read before the client has handled the last ping; otherwise pongs would
  // drain along the way and fewer would have to wait.
  ASSERT_TRUE(c.callback.WaitForEventCount(1 + kPings)) << c.callback.Events().size();  // "good" and every ping
  peer.StartReading();
  const std::string last = std::to_string(kPings - 1) + pad;
  ASSERT_TRUE(peer.WaitForFrames(1));
  // How many pongs survive depends on the buffers, so the end cannot be told by a count. The pong
  // to ping 19999 is the one that must come last.
  const auto done = [&] {
    const auto frames = peer.Frames();
    return !frames.empty() && frames.back().payload == last;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto frames = peer.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload, last);
  // Fewer pongs than pings proves that waiting ones were replaced and not queued up.
  EXPECT_LT(frames.size(), static_cast<size_t>(kPings)) << "every pong went out";
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode(), 10);
    // In order, each answering a later ping than the one before.
    if (i > 0) {
      // stoi stops at the first 'x', so it reads just the ping's number. Strictly less also rules
      // out a pong sent twice.
      EXPECT_LT(std::stoi(frames[i - 1].payload), std::stoi(frames[i].payload));
    }
  }
}

// The frame is 4 header bytes and 1000 of payload. Cut at 500, it leaves the client holding 496
// bytes and waiting for more that never come, so nothing but the cancel can end the read.
TEST(WebSocketTransport, ACancelMidReadClosesTheConnectionAtOnce) {
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  // Half a frame, then silence: the client is in the middle of reading it.
  peer.Script(Frames(ServerFrame(2, std::string(1000, 'h')).substr(0, 500)));
  Connection c;
  c.Start(peer.Url("/hold"));
  ASSERT_TRUE(c.callback.WaitForEvent("good"));
  ASSERT_TRUE(peer.raw().WaitForConnections(1, kWait));
  // The request is found by its ID, which has to be the one that Connection::Start sets.
  c.h.runner->CancelRequest(Vek::CStringT<wchar_t>(L"ws-request"), FS_CancelReason_Default);
  EXPECT_TRUE(peer.WaitForEnd(kWait));
  ASSERT_TRUE(c.Delivered());
  // The half-read message is dropped and not delivered short.
  EXPECT_TRUE(c.callback.Messages().empty());
}

TEST(WebSocketTransport, ShutdownWithAnOpenConnectionLeavesNothingBehind) {
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  Connection c;
  c.Start(peer.Url("/open"));
  ASSERT_TRUE(c.callback.WaitForEvent("good"));
  ASSERT_EQ(c.callback.Send(1, "still here"), 1);
  // Once the frame has arrived, the connection is known to be open and working when the runner
  // goes.
  ASSERT_TRUE(peer.WaitForClientFrames(1, kWait));
  // The runner goes before the request, since its worker may use the request until it has stopped.
  c.h.runner.reset();  // workers stop with the connection open; the request stays the test's
  c.request.reset();
  EXPECT_TRUE(peer.WaitForEnd(kWait));
  // The recorder's endpoint outlives both the runner and the request, so a late send must be
  // turned down and not reach a stream that is gone.
  EXPECT_EQ(c.callback.Send(1, "gone"), 0);
}

}  // namespace
}  // namespace wnet_websocket_test
