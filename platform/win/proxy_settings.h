// Proxy facts Windows keeps for the current user, read from the settings source.
//
// WPAD discovery answers the URL in "proxy.wpad.dns" (DNS discovery) or "proxy.wpad.dhcp" (DHCP
// discovery); a missing or empty value means the method found nothing. Any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace win {

// Discovery methods of DetectAutoProxyUrl.
inline constexpr uint32_t kAutoDetectDhcp = 1;  // PROXY_AUTO_DETECT_TYPE_DHCP
inline constexpr uint32_t kAutoDetectDns = 2;   // PROXY_AUTO_DETECT_TYPE_DNS_A

// True with the discovered URL; false (last error 2) when the methods asked for find nothing.
[[nodiscard]] bool DetectAutoProxyUrl(std::string& url, uint32_t detect_flags);

}  // namespace win
