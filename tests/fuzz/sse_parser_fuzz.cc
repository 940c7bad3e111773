// The server-sent-event parser, fed in pieces of every size: it never holds more than its bound
// and hands on only events whose data looks like JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/request/helpers/sse_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  QV_webservice::SseEventParser parser(256);
  const size_t cut = data[0] % 17 + 1;
  for (size_t pos = 0; pos < input.size(); pos += cut) {
    const auto status = parser.Feed(input.substr(pos, cut), [](std::string&& event) {
      if (!QV_webservice::SseDataLooksLikeJson(event)) __builtin_trap();
    });
    if (parser.buffered() > parser.max_event_bytes()) __builtin_trap();
    if (status != QV_webservice::SseEventParser::Status::kOk) break;
  }
  return 0;
}
