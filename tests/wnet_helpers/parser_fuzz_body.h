// One fuzz step over the helpers that read outside input: the event-stream parser, the HTTP date
// reader, the cookie-line reader, the port stripper and the maker-service host test. Shared by the
// libFuzzer target (Clang builds) and the seeded random test (every build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/request/helpers/cookie_list.h"
#include "wNet/request/helpers/maker_service_host.h"
#include "wNet/request/helpers/sse_parser.h"
#include "wNet/request/helpers/vorl_helper.h"

namespace wnet_helpers_test {

inline void FuzzParsersOnce(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The parser never holds more than its limit, whatever the cut of the input.
  QV_webservice::SseEventParser parser(256);
  size_t cut = size == 0 ? 0 : data[0] % 17 + 1;
  for (size_t pos = 0; pos < input.size(); pos += cut) {
    auto status = parser.Feed(input.substr(pos, cut), [](std::string&& event) {
      if (!QV_webservice::SseDataLooksLikeJson(event)) __builtin_trap();
    });
    if (parser.buffered() > parser.max_event_bytes()) __builtin_trap();
    if (status != QV_webservice::SseEventParser::Status::kOk) break;
  }

  int64_t seconds = 0;
  QV_webservice::CVorlHelper::HttpDateToTime(Vek::CStringT<char>(input), seconds);

  std::string value;
  QV_webservice::ParseCookieLine(input, "sid", value);

  std::string stripped = QV_webservice::StripPort(input);
  if (stripped.size() > input.size()) __builtin_trap();
  QV_webservice::ClassifyMakerServiceUrl(Vek::CStringT<char>(input));
}

}  // namespace wnet_helpers_test
