// Bypass lists: splitting, the pattern literal and (for short inputs) matching through the engine.
#include "wNet/proxy/pac/bypass_parser.h"

#include "ambit/xqv_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string host = nl == std::string::npos ? std::string("10.1.2.3") : text.substr(0, nl);
  std::string list = nl == std::string::npos ? text : text.substr(nl + 1);
  xqv::bypass_parser_t bypass(list);
  for (const auto& p : bypass.patterns()) {
    (void)xqv::bypass_parser_t::escape_js_string(p);
    (void)ipv4_match_mask(host, p);
  }
  // Every pattern is one engine run; keep the runs few.
  if (bypass.patterns().size() <= 4 && size < 512) (void)bypass.is_match(host);
  return 0;
}
