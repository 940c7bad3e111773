/*
 * Plays the server side of a WebSocket connection from a script and decodes what the client sent.
 * Script() turns a WebSocketScript into a reply for the raw peer, whose answer function builds the
 * head from the request and appends the scripted frames, which tests can make with the frame
 * builders here. In the other direction, the bytes recorded per connection are split at the first
 * blank line: the request head before it, client frames after it. The class holds no state besides
 * raw_ and decodes the recording afresh on each call.
 */
#include "websocket_peer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace wnet_test {

namespace {

// Takes unsigned char because tolower() is undefined for negative values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Picks the shortest of the three length forms, big-endian, with the mask bit clear: 125 gives 7D,
// 300 gives 7E 01 2C, and 65536 gives 7F followed by eight bytes.
std::string LengthBytes(uint64_t length) {
  std::string out;
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(length >> (8 * i)));
  }
  return out;
}

}  // namespace

// The key is hashed as text, without decoding it. The 20-byte digest becomes 28 base64 characters
// and a terminating null, which fits `out`.
std::string WebSocketAccept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, sizeof(digest));
  return reinterpret_cast<char*>(out);
}

// The first matching line wins. The colon is part of the comparison, so a longer header name with
// the same beginning does not match. Leading spaces are dropped, trailing ones kept.
std::string HeadValue(const std::string& head, const std::string& name) {
  const std::string wanted = Lower(name) + ":";
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    if (Lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    if (end == start) break;  // the blank line ends the head
    start = end + 2;
  }
  return {};
}

std::string UpgradeAnswer(const std::string& request, const std::string& extraLines) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         WebSocketAccept(HeadValue(request, "Sec-WebSocket-Key")) + "\r\n" + extraLines + "\r\n";
}

// `first` goes out unchecked, so a test can send reserved bits or opcodes. Masking, which the
// protocol forbids to servers, uses a fixed key to keep the bytes predictable.
std::string RawServerFrame(uint8_t first, const std::string& payload, bool masked) {
  std::string out(1, static_cast<char>(first));
  std::string length = LengthBytes(payload.size());
  if (masked) length[0] = static_cast<char>(length[0] | 0x80);
  out += length;
  if (!masked) return out + payload;
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return out;
}

// 0x80 is the FIN bit: opcode 1 with "hi" gives 81 02 68 69.
std::string ServerFrame(uint8_t opcode, const std::string& payload) {
  return RawServerFrame(static_cast<uint8_t>(0x80 | opcode), payload);
}

// The code leads the payload in network byte order: 1000 becomes 03 E8.
std::string ServerClose(int code, const std::string& reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code));
  return ServerFrame(8, payload + reason);
}

std::vector<ClientFrame> DecodeClientFrames(const std::string& bytes) {
  std::vector<ClientFrame> frames;
  size_t at = 0;
  // Two bytes are the shortest header. `at` moves only past whole frames, so it never exceeds the
  // size and the subtraction cannot wrap.
  while (bytes.size() - at >= 2) {
    ClientFrame frame;
    frame.first = static_cast<uint8_t>(bytes[at]);
    const uint8_t second = static_cast<uint8_t>(bytes[at + 1]);
    frame.masked = (second & 0x80) != 0;
    uint64_t length = second & 0x7F;
    size_t header = 2;
    // 126 and 127 are not lengths but announce a 2-byte or 8-byte length field.
    if (length == 126) {
      if (bytes.size() - at < 4) break;
      length = (static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) | static_cast<uint8_t>(bytes[at + 3]);
      header = 4;
    } else if (length == 127) {
      if (bytes.size() - at < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[at + 2 + i]);
      header = 10;
    }
    uint8_t key[4] = {};
    if (frame.masked) {
      if (bytes.size() - at < header + 4) break;
      for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(bytes[at + header + i]);
      // The first key byte on the wire is the highest: 11 22 33 44 reads as 0x11223344.
      frame.key = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
      header += 4;
    }
    // Compares with what remains instead of adding, so a huge 64-bit length cannot overflow the
    // sum.
    if (bytes.size() - at - header < length) break;
    frame.payload = bytes.substr(at + header, length);
    if (frame.masked) {
      for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i & 3]);
    }
    frames.push_back(std::move(frame));
    at += header + length;
  }
  return frames;
}

// The empty script makes an unscripted peer answer a correct 101 and then hold the connection.
ScriptedWebSocketPeer::ScriptedWebSocketPeer() { Script({}); }

ScriptedWebSocketPeer::ScriptedWebSocketPeer(const ServerTlsFiles& tls) : raw_(tls) { Script({}); }

std::string ScriptedWebSocketPeer::Url(const std::string& path) const {
  const std::string base = raw_.BaseUrl();  // http://... or https://...
  return (base.rfind("https", 0) == 0 ? "wss" + base.substr(5) : "ws" + base.substr(4)) + path;
}

// The lambda keeps its own copy of the script, as it outlives this call. It runs on the request
// because the accept value depends on the client's key. With a scripted head, extra_lines is
// ignored.
void ScriptedWebSocketPeer::Script(const WebSocketScript& script) {
  RawReply reply;
  reply.after = script.after;
  reply.piece_size = script.piece_size;
  reply.answer = [script](const std::string& request) {
    return (script.head.empty() ? UpgradeAnswer(request, script.extra_lines) : script.head) + script.frames;
  };
  raw_.SetReply(std::move(reply));
}

// The blank line stays in the result; without one, the head is incomplete and the answer is empty.
std::string ScriptedWebSocketPeer::Request(size_t index) const {
  const std::vector<std::string> connections = raw_.Connections();
  if (index >= connections.size()) return {};
  const size_t end = connections[index].find("\r\n\r\n");
  return end == std::string::npos ? std::string() : connections[index].substr(0, end + 4);
}

// A frame still arriving is left out and shows up in a later call.
std::vector<ClientFrame> ScriptedWebSocketPeer::ClientFrames(size_t index) const {
  const std::vector<std::string> connections = raw_.Connections();
  if (index >= connections.size()) return {};
  const size_t end = connections[index].find("\r\n\r\n");
  if (end == std::string::npos) return {};
  return DecodeClientFrames(connections[index].substr(end + 4));
}

// Decodes the recording from the start at each check. A count of 0 is met once the request head is
// complete.
bool ScriptedWebSocketPeer::WaitForClientFrames(size_t count, std::chrono::milliseconds timeout, size_t index) const {
  return raw_.WaitForConnectionBytes(
      index,
      [count](const std::string& bytes) {
        const size_t end = bytes.find("\r\n\r\n");
        return end != std::string::npos && DecodeClientFrames(bytes.substr(end + 4)).size() >= count;
      },
      timeout);
}

}  // namespace wnet_test
