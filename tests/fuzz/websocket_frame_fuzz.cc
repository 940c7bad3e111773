// The WebSocket frame parser on arbitrary server bytes: fed whole and in pieces whose sizes come
// from the input, it must give the same events both ways and never read past what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wNet/websocket/websocket_frame.h"

namespace {

class Events : public QV_webservice::IWebSocketFrameSink {
 public:
  void OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) override { Add('m', opcode, data, length); }
  void OnWebSocketPing(const uint8_t* data, size_t length) override { Add('i', 0, data, length); }
  void OnWebSocketPong(const uint8_t* data, size_t length) override { Add('o', 0, data, length); }
  void OnWebSocketClose(int code, const uint8_t* reason, size_t length) override {
    Add('c', static_cast<uint8_t>(code & 0xFF), reason, length);
  }
  void OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) override {
    Add('x', opcode, data, length);
  }
  void OnWebSocketFailure(int closeCode) override { Add('f', static_cast<uint8_t>(closeCode & 0xFF), nullptr, 0); }
  std::string log;

 private:
  void Add(char kind, uint8_t value, const uint8_t* data, size_t length) {
    log.push_back(kind);
    log.push_back(static_cast<char>(value));
    log += std::to_string(length);
    if (data != nullptr) log.append(reinterpret_cast<const char*>(data), length);
    log.push_back('|');
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece size, the second the message limit.
  const size_t piece = 1 + data[0] % 37;
  const uint64_t limit = 1 + static_cast<uint64_t>(data[1]) * 97;
  data += 2;
  size -= 2;
  const std::vector<uint8_t> copy(data, data + size);  // ASan catches reads past the end

  Events whole;
  QV_webservice::CWebSocketFrameParser a(&whole, limit);
  a.Feed(copy.data(), copy.size());

  Events pieces;
  QV_webservice::CWebSocketFrameParser b(&pieces, limit);
  for (size_t at = 0; at < copy.size(); at += piece) {
    const size_t n = copy.size() - at < piece ? copy.size() - at : piece;
    std::vector<uint8_t> chunk(copy.begin() + static_cast<std::ptrdiff_t>(at),
                               copy.begin() + static_cast<std::ptrdiff_t>(at + n));
    b.Feed(chunk.data(), chunk.size());
  }
  if (whole.log != pieces.log) std::abort();
  return 0;
}
