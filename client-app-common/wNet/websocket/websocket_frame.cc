/*
 * Builds masked client frames and turns the server's byte stream back into events. Received bytes
 * enter through Feed, which uses ReadHeader to validate and measure a frame and Deliver to act on
 * it once it is whole; a frame split across reads waits in pending_. The endpoint sits between
 * parser and upper sink, adding the replies the protocol needs and forwarding each event. Failures
 * go through Fail, which ends the parser before telling the sink, and the endpoint then sends the
 * matching close. The close_sent_ flag is shared by the sending paths, so one close frame goes out
 * and later sends are refused.
 */
#include "wNet/websocket/websocket_frame.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/random.h"
#include "veklib/vek_time.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/trace_points.h"
#include "wNet/websocket/web_socket_handshake.h"

namespace QV_webservice {

namespace {

// First-byte bits.
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kControlBit = 0x08;
// Second-byte bits and the two extended length forms.
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr uint64_t kLargest16 = 0xFFFF;
// A 64-bit length with this bit set is refused.
constexpr uint64_t kTopBit64 = 1ull << 63;
// Longest frame header the server may send (no mask): 2 bytes and the 64-bit length.
constexpr size_t kMaxHeader = 10;
// Mask keys drawn from the kernel at a time, per thread.
constexpr size_t kMaskKeysPerBlock = 64;

// Bumped in a forked child, so that it never reuses keys its parent drew before the fork.
std::atomic<uint64_t> g_fork_generation{0};
// Registered once during static initialisation. A child process inherits copies of its parent's
// key blocks, and the changed generation makes it discard them.
[[maybe_unused]] const int g_fork_hook =
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });

// A fresh mask key: the next unused one of this thread's block of kernel random bytes (one
// getrandom call per block instead of one per frame). Each key is used once and wiped.
uint32_t NextMaskKey() {
  struct Block {
    uint32_t keys[kMaskKeysPerBlock] = {};
    // Starting at the end marks the block as used up, so a thread's first call fills it.
    size_t next = kMaskKeysPerBlock;
    uint64_t generation = 0;
  };
  thread_local Block block;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (block.next == kMaskKeysPerBlock || block.generation != generation) {
    // On failure neither next nor generation changes, so the following call tries to refill again
    // and leftover keys from before a fork stay unused.
    if (!VekGetRandomBytes(block.keys, sizeof(block.keys))) return VekGetRandomNumber2();
    block.next = 0;
    block.generation = generation;
  }
  const uint32_t key = block.keys[block.next];
  block.keys[block.next++] = 0;
  return key;
}

}  // namespace

Vek::CStringT<char> BuildWebSocketFrame(uint8_t opcode, const void* payload, size_t length, uint32_t key) {
  // Two fixed bytes, then 0, 2 or 8 extended length bytes, then the 4-byte mask. A 300-byte
  // payload takes an 8-byte header, 308 bytes in all.
  const size_t header = length <= kWsMaxControlPayload ? 6 : length <= kLargest16 ? 8 : 14;
  std::string frame(header + length, '\0');
  auto* out = reinterpret_cast<uint8_t*>(frame.data());
  out[0] = static_cast<uint8_t>(kFinBit | (opcode & kOpcodeBits));
  size_t at = 2;
  if (length <= kWsMaxControlPayload) {
    // Short lengths sit beside the mask bit: 5 gives 0x85.
    out[1] = static_cast<uint8_t>(kMaskBit | length);
  } else if (length <= kLargest16) {
    out[1] = kMaskBit | kLength16;
    // Most significant byte first: 300 is 0x012C, written as 0x01 then 0x2C.
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    at = 4;
  } else {
    out[1] = kMaskBit | kLength64;
    const uint64_t wide = length;
    // The shift runs from 56 down to 0, so 65536 becomes 00 00 00 00 00 01 00 00.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(wide >> (56 - 8 * i));
    at = 10;
  }
  // Splitting the key by shifts makes the wire order independent of the host's byte order. The
  // same four bytes are sent in the header and used for masking, so the server can undo it.
  const uint8_t mask[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                           static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
  std::memcpy(out + at, mask, 4);
  at += 4;
  const auto* in = static_cast<const uint8_t*>(payload);
  // The mask repeats every four bytes: payload byte 5 uses mask[1]. With length zero the payload
  // pointer is never read.
  for (size_t i = 0; i < length; ++i) out[at + i] = static_cast<uint8_t>(in[i] ^ mask[i & 3]);
  return Vek::CStringT<char>(std::move(frame));
}

Vek::CStringT<char> BuildWebSocketFrame(uint8_t opcode, const void* payload, size_t length) {
  return BuildWebSocketFrame(opcode, payload, length, NextMaskKey());
}

// Decodes each sequence to its code point and then checks the value's range. E2 82 AC starts with
// 2, becomes 0x82, then 0x20AC, which is accepted. An empty input is valid.
bool IsValidUtf8(const uint8_t* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t value = 0;
    // The least value that needs this many bytes; anything below it is an overlong form. C0 80
    // decodes to 0, under 0x80, and is refused.
    uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1Fu;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0Fu;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      value = lead & 0x07u;
      smallest = 0x10000;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above.
      return false;
    }
    // A sequence cut off by the end of the data is invalid. Checking this first keeps data[i + k]
    // in bounds; since i < length, the subtraction cannot wrap.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t next = data[i + k];
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The gaps matter: 1004 to 1006, 1015 and 2999 are all refused.
bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

uint64_t WebSocketMaxMessageBytes() {
  const int64_t configured = platform::settings::GetInt(kWsMaxMessageSetting, 0);
  // Testing the sign before the cast keeps a negative setting from turning into a huge unsigned
  // limit.
  return configured > 0 ? static_cast<uint64_t>(configured) : kWsDefaultMaxMessageBytes;
}

// ---- Parser -------------------------------------------------------------------------------------

CWebSocketFrameParser::CWebSocketFrameParser(IWebSocketFrameSink* sink, uint64_t maxMessageBytes, std::string name,
                                             wNet::RequestDiagnosticInfo* diagnostic)
    : sink_(sink), max_message_bytes_(maxMessageBytes), name_(std::move(name)), diagnostic_(diagnostic) {}

void CWebSocketFrameParser::Fail(int closeCode, const char* why, uint64_t value) {
  WLOG(1, "Wf2kTz8QmR4", << "[CWebSocketChannel::ParseWebSocketData] ID:" << name_ << " " << why << value
                         << ", close code " << closeCode);
  // State is settled before the sink hears of the failure, so a callback that asks sees Ended()
  // true and no pending bytes. shrink_to_fit asks for the buffer's memory back, as no later frame
  // will use it.
  ended_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  pending_needed_ = 0;
  if (sink_ != nullptr) sink_->OnWebSocketFailure(closeCode);
}

// Checks run in the order the bytes arrive, so a bad first or second byte fails the stream without
// waiting for the extended length. Nothing in the parser changes on kNeedMore, which lets Feed
// call again with more bytes from the same frame start.
CWebSocketFrameParser::Step CWebSocketFrameParser::ReadHeader(const uint8_t* data, size_t length, Header& header) {
  if (length < 2) return Step::kNeedMore;
  const uint8_t first = data[0];
  const uint8_t second = data[1];
  header.opcode = first & kOpcodeBits;
  if ((first & kRsvBits) != 0) {
    Fail(kWsCloseProtocolError, "WebSocket Frame ERROR: RSV1, RSV2, RSV3 MUST 0: ", first);
    return Step::kStop;
  }
  if ((second & kMaskBit) != 0) {
    Fail(kWsCloseProtocolError, "ERROR: a masked frame from the server: opcode ", header.opcode);
    return Step::kStop;
  }
  const bool control = (header.opcode & kControlBit) != 0;
  // This client does not join fragments, so a non-final data frame gets 1003; control frames may
  // not be fragmented at all and get 1002.
  if ((first & kFinBit) == 0) {
    if (control) {
      Fail(kWsCloseProtocolError, "ERROR: a fragmented control frame: opcode ", header.opcode);
    } else {
      Fail(kWsCloseUnsupportedData, "ERROR: not final fragment message, fragment not support now! opcode ",
           header.opcode);
    }
    return Step::kStop;
  }
  // Fragmented messages have been refused above, so a final continuation has no message to belong
  // to.
  if (header.opcode == CWebSocketOpCode_Continuation) {
    Fail(kWsCloseProtocolError, "ERROR: a continuation frame without a fragmented message: ", 0);
    return Step::kStop;
  }
  const uint8_t form = second & kLengthBits;
  if (form < kLength16) {
    header.payload_length = form;
    header.header_length = 2;
  } else if (form == kLength16) {
    if (length < 4) return Step::kNeedMore;
    header.payload_length = (static_cast<uint64_t>(data[2]) << 8) | data[3];
    header.header_length = 4;
    // A length must use its shortest form. 126 followed by 00 7D encodes 125, which fits in the
    // second byte, so it is refused.
    if (header.payload_length <= kWsMaxControlPayload) {
      Fail(kWsCloseProtocolError, "invalid payload_len2: ", header.payload_length);
      return Step::kStop;
    }
  } else {
    if (length < kMaxHeader) return Step::kNeedMore;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | data[2 + i];
    header.payload_length = value;
    header.header_length = kMaxHeader;
    // The same shortest-form rule: 65535 fits in 16 bits, so 65536 is the least value accepted
    // here.
    if (value <= kLargest16 || (value & kTopBit64) != 0) {
      Fail(kWsCloseProtocolError, "Protocol Error. invalid payload_len4: ", value);
      return Step::kStop;
    }
  }
  // Catches, for example, a 200-byte ping, whose 16-bit length is otherwise well formed.
  if (control && header.payload_length > kWsMaxControlPayload) {
    Fail(kWsCloseProtocolError, "ERROR: a control frame longer than 125 bytes: ", header.payload_length);
    return Step::kStop;
  }
  // Tested on the header alone, before Feed reserves memory for the payload, so an oversized
  // announcement costs no buffer.
  if (header.payload_length > max_message_bytes_) {
    Fail(kWsCloseMessageTooBig, "Message Too Big invalid payload_len5: ", header.payload_length);
    return Step::kStop;
  }
  return Step::kFrame;
}

void CWebSocketFrameParser::Deliver(const Header& header, const uint8_t* payload) {
  const size_t length = static_cast<size_t>(header.payload_length);
  // Recorded ahead of the payload checks, so a frame that then fails is traced too.
  if (diagnostic_ != nullptr) {
    wNet::RecordTraceByte(diagnostic_, wNet::kTraceWsOpcode, header.opcode);
    wNet::RecordTraceText(diagnostic_, wNet::kTraceWsFrameText3, wNet::FormatTraceTime(Vek::Time::Now()));
  }
  switch (header.opcode) {
    case CWebSocketOpCode_Text:
      // Text is checked as one whole message, so a character cannot be split across calls. Valid
      // text falls through to share the binary delivery.
      if (!IsValidUtf8(payload, length)) {
        Fail(kWsCloseInvalidPayload, "ERROR: text that is not UTF-8, length ", length);
        return;
      }
      [[fallthrough]];
    case CWebSocketOpCode_Binary:
      // An empty message is dropped without an event and the stream goes on.
      if (length != 0 && sink_ != nullptr) sink_->OnWebSocketMessage(header.opcode, payload, length);
      return;
    case CWebSocketOpCode_Close: {
      // A close payload is either empty or starts with a two-byte code, so a single byte cannot be
      // valid.
      if (length == 1) {
        Fail(kWsCloseProtocolError, "ERROR: a close frame of one byte", 0);
        return;
      }
      int code = -1;
      if (length >= 2) {
        // The code is big-endian: 03 E8 gives 3 * 256 + 232 = 1000.
        code = (payload[0] << 8) | payload[1];
        if (!IsValidReceivedCloseCode(code)) {
          Fail(kWsCloseProtocolError, "ERROR: an invalid close code ", static_cast<uint64_t>(code));
          return;
        }
        if (!IsValidUtf8(payload + 2, length - 2)) {
          Fail(kWsCloseInvalidPayload, "ERROR: a close reason that is not UTF-8, length ", length - 2);
          return;
        }
      }
      WLOG(3, "Wf5nQx3HvB7", << "[CWebSocketChannel::OnDataReceived] Got Close frame, ID: " << name_
                             << ", status code:" << code);
      // Set before the callback, so Feed's loop stops after this frame and any bytes behind it in
      // the same read are dropped.
      ended_ = true;
      if (sink_ != nullptr) sink_->OnWebSocketClose(code, length >= 2 ? payload + 2 : payload, length >= 2 ? length - 2 : 0);
      return;
    }
    case CWebSocketOpCode_Ping:
      if (sink_ != nullptr) sink_->OnWebSocketPing(payload, length);
      return;
    case CWebSocketOpCode_Pong:
      WLOG(3, "Wf8cLp6TzN1", << "[CWebSocketChannel::OnHeartBeat] receive pong frame, ID: " << name_);
      if (sink_ != nullptr) sink_->OnWebSocketPong(payload, length);
      return;
    default:
      WLOG(1, "Wf3vRk9MqD5", << "[CWebSocketChannel::OnDataReceived] unsupport opcode: "
                             << static_cast<int>(header.opcode) << ", close websocket channel.");
      // The payload is handed over before Fail, because nothing may follow a failure.
      // CWebSocketOpCode_ExtImage has no case of its own and ends here as well.
      if (sink_ != nullptr) sink_->OnWebSocketExtraPayload(header.opcode, payload, length);
      Fail(kWsCloseProtocolError, "ERROR: an unknown opcode ", header.opcode);
      return;
  }
}

// One read may hold several frames, part of one, or the end of one and the start of the next. Each
// pass consumes bytes or stores them, and the loop rechecks ended_ because Deliver can end the
// stream.
bool CWebSocketFrameParser::Feed(const uint8_t* data, size_t length) {
  while (!ended_ && length > 0) {
    if (!pending_.empty()) {
      // Finish the frame held from earlier reads: first its header, then exactly its payload.
      if (pending_needed_ == 0) {
        // At most ten bytes are gathered while the size is unknown. pending_ holds at most nine
        // here, since ten always complete a header, so the subtraction cannot wrap.
        const size_t take = std::min(length, kMaxHeader - pending_.size());
        const size_t before = pending_.size();
        pending_.insert(pending_.end(), data, data + take);
        Header header;
        const Step step = ReadHeader(pending_.data(), pending_.size(), header);
        if (step == Step::kStop) return false;
        if (step == Step::kNeedMore) {
          data += take;
          length -= take;
          continue;
        }
        // The header is complete: keep only its bytes and whatever of the payload was taken.
        pending_needed_ = header.header_length + static_cast<size_t>(header.payload_length);
        // The bytes taken may run past a short frame. Holding 1 byte of a 7-byte frame and taking
        // 9, used is 6; the other 3 are cut from pending_ and stay in data for the next frame. The
        // header was incomplete before, so pending_needed_ exceeds before.
        const size_t used = std::min(take, pending_needed_ - before);
        pending_.resize(before + used);
        pending_.reserve(pending_needed_);
        data += used;
        length -= used;
      } else {
        // Stops at the frame's end so that the next frame's bytes are not swallowed.
        const size_t take = std::min(length, pending_needed_ - pending_.size());
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        length -= take;
      }
      // Also true right after the header completes if the payload is empty or was already taken.
      if (pending_needed_ != 0 && pending_.size() == pending_needed_) {
        Header header;
        (void)ReadHeader(pending_.data(), pending_.size(), header);  // checked when it completed
        std::vector<uint8_t> frame;
        // Moving the bytes to a local leaves the parser ready for a new frame and keeps the
        // payload alive during Deliver, even if Fail clears pending_.
        frame.swap(pending_);
        pending_needed_ = 0;
        Deliver(header, frame.data() + header.header_length);
      }
      continue;
    }
    Header header;
    const Step step = ReadHeader(data, length, header);
    if (step == Step::kStop) return false;
    if (step == Step::kFrame && header.header_length + header.payload_length <= length) {
      const size_t whole = header.header_length + static_cast<size_t>(header.payload_length);
      // A frame wholly inside this read is delivered straight from the caller's buffer without a
      // copy.
      Deliver(header, data + header.header_length);
      data += whole;
      length -= whole;
      continue;
    }
    // Incomplete: hold it, with room for the whole frame once its size is known.
    if (step == Step::kFrame) {
      // Left at 0 when the header itself is incomplete, which tells the next call to finish the
      // header first.
      pending_needed_ = header.header_length + static_cast<size_t>(header.payload_length);
      pending_.reserve(pending_needed_);
    }
    // The bytes are copied because the caller's buffer need not outlive this call. After the
    // reserve above they fit without another allocation.
    pending_.assign(data, data + length);
    length = 0;
  }
  return !ended_;
}

// ---- Endpoint -----------------------------------------------------------------------------------

CWebSocketFrameEndpoint::CWebSocketFrameEndpoint(std::shared_ptr<httprequest::IWebSocketDataSender> sender,
                                                 IWebSocketFrameSink* upper, uint64_t maxMessageBytes, std::string name)
    : sender_(std::move(sender)), upper_(upper), parser_(this, maxMessageBytes, std::move(name)) {}

int CWebSocketFrameEndpoint::SendFrame(uint8_t opcode, const void* payload, size_t length) {
  // Nothing may be sent after a close frame, so a late message or pong returns 0 here.
  if (sender_ == nullptr || close_sent_.load()) return 0;
  auto frame = std::make_unique<Vek::CStringT<char>>(BuildWebSocketFrame(opcode, payload, length));
  return sender_->WebSocketSendData(std::move(frame));
}

void CWebSocketFrameEndpoint::Close(int code) {
  // The exchange lets just one caller through, even when two threads close at once or a received
  // close follows our own.
  if (close_sent_.exchange(true)) return;
  // Built directly and not through SendFrame, which would refuse it now that close_sent_ is set.
  // 1000 becomes 03 E8; for a negative code the length passed is 0 and these bytes are not sent.
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  if (sender_ != nullptr) {
    (void)sender_->WebSocketSendData(
        std::make_unique<Vek::CStringT<char>>(BuildWebSocketFrame(CWebSocketOpCode_Close, payload, code >= 0 ? 2 : 0)));
  }
  // Asked after the close frame has been handed over, so the frame is ahead of the shutdown.
  if (sender_ != nullptr) sender_->WebSocketClosed();
}

void CWebSocketFrameEndpoint::OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) {
  if (upper_ != nullptr) upper_->OnWebSocketMessage(opcode, data, length);
}

// The pong repeats the ping's payload and is handed to the sender before the upper sink is told.
void CWebSocketFrameEndpoint::OnWebSocketPing(const uint8_t* data, size_t length) {
  (void)SendFrame(CWebSocketOpCode_Pong, data, length);
  if (upper_ != nullptr) upper_->OnWebSocketPing(data, length);
}

void CWebSocketFrameEndpoint::OnWebSocketPong(const uint8_t* data, size_t length) {
  if (upper_ != nullptr) upper_->OnWebSocketPong(data, length);
}

// The sink hears the code and reason first, then the code alone is echoed; -1 produces an empty
// close frame. If the sink has already called Close, the echo does nothing. The endpoint must
// survive the callback, since Close runs on it afterwards.
void CWebSocketFrameEndpoint::OnWebSocketClose(int code, const uint8_t* reason, size_t length) {
  if (upper_ != nullptr) upper_->OnWebSocketClose(code, reason, length);
  Close(code);
}

void CWebSocketFrameEndpoint::OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) {
  if (upper_ != nullptr) upper_->OnWebSocketExtraPayload(opcode, data, length);
}

// closeCode is the code chosen by the parser, not one received from the server.
void CWebSocketFrameEndpoint::OnWebSocketFailure(int closeCode) {
  if (upper_ != nullptr) upper_->OnWebSocketFailure(closeCode);
  Close(closeCode);
}

}  // namespace QV_webservice
