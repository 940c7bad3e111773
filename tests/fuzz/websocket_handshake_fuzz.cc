// The WebSocket upgrade's response-head judgement and status-line parser on arbitrary heads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wNet/websocket/web_socket_handshake.h"

// Aborts if a head is accepted with a status other than 101, or if one of its CRLF-separated lines
// parses to a code outside 0 to 999.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  const auto verdict =
      QV_webservice::httprequest::JudgeWebSocketUpgradeResponse(head, "dGhlIHNhbXBsZSBub25jZQ==", {"chat"});
  if (verdict.accepted && verdict.status != 101) std::abort();
  size_t start = 0;
  // With <=, the empty text after a final CRLF is parsed too: "ab\r\n" gives starts 0 and 4, then
  // 6 ends the loop.
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const int code = QV_webservice::httprequest::ParseStatusLine(std::string_view(head).substr(start, end - start));
    if (code < 0 || code > 999) std::abort();
    start = end + 2;
  }
  return 0;
}
