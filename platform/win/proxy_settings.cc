#include "win/proxy_settings.h"

#include "settings/settings.h"
#include "win/win_error.h"

namespace win {

bool DetectAutoProxyUrl(std::string& url, uint32_t detect_flags) {
  if (detect_flags & kAutoDetectDns) {
    url = platform::settings::GetString("proxy.wpad.dns");
    if (!url.empty()) return true;
  }
  if (detect_flags & kAutoDetectDhcp) {
    url = platform::settings::GetString("proxy.wpad.dhcp");
    if (!url.empty()) return true;
  }
  url.clear();
  SetLastError(kErrorFileNotFound);
  return false;
}

}  // namespace win
