// URLs from servers and settings (redirects, PAC answers, proxy settings): an accepted split is
// sane, and the log form of a URL hides its query values and holds no control bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wnetutils/url_mask.h"
#include "wnetutils/url_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  wnetutils::UrlParts parts;
  if (wnetutils::SplitUrl(url, parts)) {
    if (parts.host.empty() || parts.port < -1 || parts.port > 65535) __builtin_trap();
    if (!parts.path.empty() && parts.path[0] != '/') __builtin_trap();
    for (unsigned char c : url) {
      if (c <= 0x20 || c == 0x7F) __builtin_trap();
    }
    (void)parts.EffectivePort();
    (void)parts.HostForUrl();
  }
  if (url.find("Zq7") == std::string_view::npos && url.find('#') == std::string_view::npos) {
    const std::string masked = wnetutils::MaskUrlForLog(std::string(url) + "?k=Zq7Secret");
    if (masked.find("Zq7Secret") != std::string::npos) __builtin_trap();
    for (unsigned char c : masked) {
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  return 0;
}
