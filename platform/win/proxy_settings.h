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

namespace win {

// The current user's Internet Explorer (WinINet) proxy settings, from "proxy.ie.auto_detect"
// (bool), "proxy.ie.auto_config_url", "proxy.ie.proxy" and "proxy.ie.bypass" (texts; empty or
// missing: absent). Strings are GlobalAlloc'ed wide texts the caller releases with GlobalFree.
struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  int fAutoDetect = 0;
  wchar_t* lpszAutoConfigUrl = nullptr;
  wchar_t* lpszProxy = nullptr;
  wchar_t* lpszProxyBypass = nullptr;
};

// Non-zero with the record filled; zero with the last error set: 87 for a null record, else the
// number in "proxy.ie.error" when that setting is present (the read fails as configured).
int WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);

// ASSOCSTR_EXECUTABLE: the program an association starts.
inline constexpr int kAssocStrExecutable = 2;
// The executable that the verb `verb` of `assoc` starts, from "os.default_browser" (for "http");
// 0 (S_OK) with the text, else a failure code (last error 2). `out_chars` is the buffer's size in
// wide characters including the terminator; on S_OK it receives the length written with it.
int32_t AssocQueryStringW(uint32_t flags, int str, const wchar_t* assoc, const wchar_t* verb, wchar_t* out,
                          uint32_t* out_chars);

}  // namespace win
