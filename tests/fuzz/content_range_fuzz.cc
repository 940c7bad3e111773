// "Content-Range" answer headers of ranged downloads: any text gives an answer without reading out of
// bounds, and an accepted range keeps first <= last < total and reads the same when written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/filexfer/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  wXfer::ContentRange range;
  if (!wXfer::ParseContentRange(text, &range)) return 0;
  if (range.first == -1) {
    if (range.last != -1 || range.total < 0) __builtin_trap();
  } else if (range.first < 0 || range.first > range.last || (range.total != -1 && range.last >= range.total)) {
    __builtin_trap();
  }
  std::string written = "bytes ";
  if (range.first == -1) {
    written += "*";
  } else {
    written += std::to_string(range.first);
    written += '-';
    written += std::to_string(range.last);
  }
  written += '/';
  written += range.total == -1 ? std::string("*") : std::to_string(range.total);
  wXfer::ContentRange again;
  if (!wXfer::ParseContentRange(written, &again) || again.first != range.first || again.last != range.last ||
      again.total != range.total) {
    __builtin_trap();
  }
  return 0;
}
