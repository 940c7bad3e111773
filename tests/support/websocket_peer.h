// A scripted WebSocket server on the raw-bytes peer (plain or TLS), and the decoding of what a
// client sends.
//
//     wnet_test::ScriptedWebSocketPeer peer;
//     peer.Script({.frames = wnet_test::ServerFrame(1, "hi")});
//     ... client connects to peer.Url("/chat") ...
//     ASSERT_TRUE(peer.WaitForClientFrames(1, std::chrono::seconds(30)));
//     EXPECT_EQ(peer.ClientFrames()[0].payload, "hello");
//
// The peer reads the upgrade request, answers it with a correct 101 (or the scripted head), sends
// the scripted bytes in the chosen pieces, then holds the connection silent (or closes or resets
// it). Every byte the client sends after its request is kept and decoded into frames, with the mask.
//
// Thread-safe, like the raw peer it runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raw_socket_peer.h"

namespace wnet_test {

// The "Sec-WebSocket-Accept" value for a key.
std::string WebSocketAccept(const std::string& key);
// The value of header `name` (any case) in a request or response head; empty when absent.
std::string HeadValue(const std::string& head, const std::string& name);
// A correct 101 answer to `request`, with `extraLines` (each ending in CRLF) before the blank line.
std::string UpgradeAnswer(const std::string& request, const std::string& extraLines = {});

// One server frame (unmasked): `first` is the whole first byte (FIN, RSV bits, opcode).
std::string RawServerFrame(uint8_t first, const std::string& payload, bool masked = false);
// A final server frame of `opcode`, the length in its shortest form.
std::string ServerFrame(uint8_t opcode, const std::string& payload);
// A close frame carrying `code` and `reason`.
std::string ServerClose(int code, const std::string& reason = {});

struct ClientFrame {
  uint8_t first = 0;  // FIN, RSV bits and opcode as sent
  bool masked = false;
  uint32_t key = 0;
  std::string payload;  // unmasked
  uint8_t opcode() const { return first & 0x0F; }
  bool fin() const { return (first & 0x80) != 0; }
};
// The whole frames in `bytes`, in order; an incomplete last frame is left out.
std::vector<ClientFrame> DecodeClientFrames(const std::string& bytes);

struct WebSocketScript {
  std::string head;         // the whole answer head; empty: a correct 101
  std::string extra_lines;  // added to the correct 101
  std::string frames;       // bytes sent right after the head
  size_t piece_size = 0;    // head and frames in pieces of this many bytes (0: at once)
  RawReply::After after = RawReply::After::kHold;
};

class ScriptedWebSocketPeer {
 public:
  ScriptedWebSocketPeer();                                   // plain
  explicit ScriptedWebSocketPeer(const ServerTlsFiles& tls);  // TLS
  bool ok() const { return raw_.ok(); }
  // "ws://127.0.0.1:<port><path>" or "wss://...".
  std::string Url(const std::string& path) const;
  void Script(const WebSocketScript& script);

  // The upgrade request of connection `index` (empty until it has arrived).
  std::string Request(size_t index = 0) const;
  // The frames the client sent on connection `index` after its request.
  std::vector<ClientFrame> ClientFrames(size_t index = 0) const;
  bool WaitForClientFrames(size_t count, std::chrono::milliseconds timeout, size_t index = 0) const;
  bool WaitForEnd(std::chrono::milliseconds timeout, size_t index = 0) const {
    return raw_.WaitForConnectionEnd(index, timeout);
  }
  RawSocketPeer& raw() { return raw_; }

 private:
  RawSocketPeer raw_;
};

}  // namespace wnet_test
