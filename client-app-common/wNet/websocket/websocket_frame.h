// WebSocket frames (RFC 6455): the client's frame writer and an incremental parser of what the server
// sends.
//
// Writing: `BuildWebSocketFrame` makes one complete frame (FIN set, masked with a fresh key) in one
// allocation of exactly its final size and masks it in one pass.
//
// Reading: `CWebSocketFrameParser` takes the bytes of each read as they come, in any split, and
// reports each whole frame to its `IWebSocketFrameSink`. A frame whose header or payload is not yet
// complete is kept (its bytes copied once, into a buffer sized for the whole frame when its header is
// known) and finished by later reads. Anything the client must not accept fails the stream with the
// close code to send (1002 protocol error, 1003 fragmented message, 1007 bad UTF-8, 1009 too big); a
// close frame or a failure ends the parser, and later bytes are ignored. Fragmented messages are not
// supported.
//
// `CWebSocketFrameEndpoint` puts a parser in front of a data sender: it answers pings with pongs,
// echoes a received close, sends the close of a failure and asks the sender to close the connection
// once it has gone out, and passes messages on.
//
// Threads: `BuildWebSocketFrame` on any thread. A parser, and an endpoint's `Feed`, are used by one
// thread at a time (the thread that pumps the connection's received bytes); an endpoint's
// `SendFrame` and `Close` may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"

namespace wNet {
class RequestDiagnosticInfo;
}

namespace QV_webservice {

namespace httprequest {
class IWebSocketDataSender;
}

// Frame opcodes.
enum CWebSocketOpCode : uint8_t {
  CWebSocketOpCode_Continuation = 0,
  CWebSocketOpCode_Text = 1,
  CWebSocketOpCode_Binary = 2,
  CWebSocketOpCode_ExtImage = 5,
  CWebSocketOpCode_Close = 8,
  CWebSocketOpCode_Ping = 9,
  CWebSocketOpCode_Pong = 10,
};

// Close status codes the client sends.
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseProtocolError = 1002;
inline constexpr int kWsCloseUnsupportedData = 1003;  // a fragmented message
inline constexpr int kWsCloseInvalidPayload = 1007;    // text that is not UTF-8
inline constexpr int kWsCloseMessageTooBig = 1009;

// Longest payload of a control frame.
inline constexpr size_t kWsMaxControlPayload = 125;
// Default limit of one message's payload, and the setting that changes it.
inline constexpr uint64_t kWsDefaultMaxMessageBytes = 64ull * 1024 * 1024;
inline constexpr const char* kWsMaxMessageSetting = "websocket.max_message_bytes";

// One frame: FIN, `opcode`, masked with `key` (its bytes taken most significant first).
Vek::CStringT<char> BuildWebSocketFrame(uint8_t opcode, const void* payload, size_t length, uint32_t key);
// The same with a fresh key from the kernel's generator (read ahead in blocks per thread, each key used once).
Vek::CStringT<char> BuildWebSocketFrame(uint8_t opcode, const void* payload, size_t length);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(const uint8_t* data, size_t length);
// True for a close code a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool IsValidReceivedCloseCode(int code);
// The message limit: the setting when it is positive, else the default.
uint64_t WebSocketMaxMessageBytes();

// What a parser finds. Pointers are valid during the call only.
class IWebSocketFrameSink {
 public:
  virtual ~IWebSocketFrameSink() = default;
  // A whole text (1) or binary (2) message of at least one byte; text is valid UTF-8.
  virtual void OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) = 0;
  virtual void OnWebSocketPing(const uint8_t* data, size_t length) = 0;
  virtual void OnWebSocketPong(const uint8_t* data, size_t length) = 0;
  // A valid close frame: `code` -1 when it carried no payload; `reason` is valid UTF-8.
  virtual void OnWebSocketClose(int code, const uint8_t* reason, size_t length) = 0;
  // The payload of a frame with an opcode this client does not know; a failure with 1002 follows.
  virtual void OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) = 0;
  // The stream broke the protocol; `closeCode` is the close code to send. Nothing follows.
  virtual void OnWebSocketFailure(int closeCode) = 0;
};

class CWebSocketFrameParser {
 public:
  // `sink` outlives the parser; `diagnostic` (may be null) receives the opcode and receive time of
  // each frame; `name` prefixes the log lines.
  CWebSocketFrameParser(IWebSocketFrameSink* sink, uint64_t maxMessageBytes, std::string name = {},
                        wNet::RequestDiagnosticInfo* diagnostic = nullptr);

  // Takes the next received bytes. False once the stream has ended (a close frame or a failure);
  // bytes given after that are ignored.
  bool Feed(const uint8_t* data, size_t length);
  bool Ended() const { return ended_; }
  // Bytes of an incomplete frame held for the next read.
  size_t PendingBytes() const { return pending_.size(); }

 private:
  enum class Step { kNeedMore, kFrame, kStop };
  struct Header {
    uint8_t opcode = 0;
    size_t header_length = 0;
    uint64_t payload_length = 0;
  };
  // Reads a frame header from `data`; kNeedMore when it is not complete, kStop after a failure.
  Step ReadHeader(const uint8_t* data, size_t length, Header& header);
  // Acts on one whole frame.
  void Deliver(const Header& header, const uint8_t* payload);
  void Fail(int closeCode, const char* why, uint64_t value = 0);

  IWebSocketFrameSink* sink_;
  uint64_t max_message_bytes_;
  std::string name_;
  wNet::RequestDiagnosticInfo* diagnostic_;
  bool ended_ = false;
  std::vector<uint8_t> pending_;  // the incomplete frame, from its first byte
  size_t pending_needed_ = 0;     // its whole size once its header is complete, else 0
};

// A parser whose events are answered through a data sender and passed on to `upper`.
class CWebSocketFrameEndpoint : private IWebSocketFrameSink {
 public:
  CWebSocketFrameEndpoint(std::shared_ptr<httprequest::IWebSocketDataSender> sender, IWebSocketFrameSink* upper,
                          uint64_t maxMessageBytes, std::string name = {});

  // False once the stream has ended.
  bool Feed(const uint8_t* data, size_t length) { return parser_.Feed(data, length); }
  // Sends one frame; 1 when the sender queued it. Any thread.
  [[nodiscard]] int SendFrame(uint8_t opcode, const void* payload, size_t length);
  // Sends a close frame with `code` (none when negative) and asks the sender to close once it is out.
  void Close(int code);

 private:
  void OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) override;
  void OnWebSocketPing(const uint8_t* data, size_t length) override;
  void OnWebSocketPong(const uint8_t* data, size_t length) override;
  void OnWebSocketClose(int code, const uint8_t* reason, size_t length) override;
  void OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) override;
  void OnWebSocketFailure(int closeCode) override;

  std::shared_ptr<httprequest::IWebSocketDataSender> sender_;
  IWebSocketFrameSink* upper_;
  std::atomic<bool> close_sent_{false};
  CWebSocketFrameParser parser_;
};

}  // namespace QV_webservice
