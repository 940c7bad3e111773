// A loopback TCP (or TLS) peer that records the exact bytes it receives and answers with scripted
// raw bytes: for malformed answers, lying lengths, drops before or inside a status line or body,
// resets, and checks of exactly what a client put on the wire.
//
//     wnet_test::RawSocketPeer peer;
//     peer.SetReply(RawReply::Close("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"));
//     ... client GETs peer.BaseUrl() + "/x" ...
//     ASSERT_TRUE(peer.WaitForRequests(1, std::chrono::seconds(5)));
//     EXPECT_EQ(peer.Requests()[0].substr(0, 6), "GET /x");
//
// Replies are taken in turn, the last repeating: one when a connection opens and one more after
// each reply that keeps the connection open. A reply that waits for a request first reads one
// whole request: the head up to the blank line, then a body by Content-Length or by chunked
// framing (a request announcing "Expect: 100-continue" gets "HTTP/1.1 100 Continue" first unless
// the reply says otherwise). Every byte read is recorded per connection; each whole request is
// also recorded on its own.
//
// Thread-safe: every member may be called from any thread. Connections are served on their own
// threads.
#pragma once

#include "http_script.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wnet_test {

struct RawReply {
  enum class After {
    kClose,     // orderly close (FIN) after the bytes
    kReset,     // abortive close (RST) after the bytes
    kKeepOpen,  // read the next request on this connection and answer it with the next reply
    kHold,      // keep the connection open and silent until the peer stops (at most kMaxHold)
    kHalfClose, // end the sending side (FIN) after the bytes, and read until the peer stops (at most kMaxHold)
  };
  static constexpr std::chrono::seconds kMaxHold{60};

  std::string bytes;  // sent exactly as given
  // When set, the bytes sent are made from the request just read (a reply that waits for one).
  std::function<std::string(const std::string& request)> answer;
  After after = After::kClose;
  bool wait_for_request = true;  // false: answer as soon as the connection opens
  bool answer_100_continue = true;
  std::chrono::milliseconds delay{0};  // before the first byte
  size_t piece_size = 0;               // send in pieces of this many bytes (0: at once)
  std::chrono::milliseconds pause_between_pieces{0};

  static RawReply Close(std::string bytes);
  static RawReply Reset(std::string bytes);
  static RawReply KeepOpen(std::string bytes);
  static RawReply Hold(std::string bytes = {});
  RawReply& Slow(size_t piece, std::chrono::milliseconds pause);
  RawReply& Immediately();  // do not wait for a request
};

class RawSocketPeer {
 public:
  RawSocketPeer();                                   // plain TCP
  explicit RawSocketPeer(const ServerTlsFiles& tls);  // TLS (the recorded bytes are the decrypted ones)
  ~RawSocketPeer();
  RawSocketPeer(const RawSocketPeer&) = delete;
  RawSocketPeer& operator=(const RawSocketPeer&) = delete;

  bool ok() const;
  int port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseUrl() const;

  void SetReply(RawReply reply);
  void SetReplies(std::vector<RawReply> replies);

  // Each whole request read, in order.
  std::vector<std::string> Requests() const;
  // Every byte read on each connection, in order of acceptance.
  std::vector<std::string> Connections() const;
  size_t ConnectionCount() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the bytes read so far on connection `index`.
  bool WaitForConnectionBytes(size_t index, const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds timeout) const;
  // Waits until connection `index` has ended (closed by either side, or by Stop).
  bool WaitForConnectionEnd(size_t index, std::chrono::milliseconds timeout) const;

  // Stops accepting, ends held connections and joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wnet_test
