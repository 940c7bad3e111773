/*
 * Answers proxy auto-detection, the current user's proxy configuration and the default browser
 * lookup from settings instead of the system. Each call reads the settings afresh, and returned
 * text is converted from UTF-8 to wide characters. Most failures also set the last error.
 */
#include "win/proxy_settings.h"

#include "settings/settings.h"
#include "veklib/utf8.h"
#include "win/win_error.h"

#include <cwchar>
#include <string_view>

namespace win {

// DNS is asked before DHCP when both flags are given, and an empty setting falls through to the
// next. With neither flag the call fails and leaves url empty.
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

namespace win {
namespace {

// Empty text becomes null, which is how an unset field is reported. Other results come from
// GlobalAlloc and belong to the caller, to be released with GlobalFree.
wchar_t* GlobalWide(const std::string& utf8) {
  if (utf8.empty()) return nullptr;
  std::wstring wide = Vek::Utf8ToWide(utf8);
  auto* out = static_cast<wchar_t*>(GlobalAlloc(0, (wide.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::wmemcpy(out, wide.c_str(), wide.size() + 1);
  return out;
}

}  // namespace

int WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (config == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // An integral value here makes the call fail with that number as the last error, before config
  // is touched.
  Json::Value error = platform::settings::Get("proxy.ie.error");
  if (error.isIntegral()) {
    SetLastError(static_cast<uint32_t>(error.asInt64()));
    return 0;
  }
  config->fAutoDetect = platform::settings::GetBool("proxy.ie.auto_detect") ? 1 : 0;
  config->lpszAutoConfigUrl = GlobalWide(platform::settings::GetString("proxy.ie.auto_config_url"));
  config->lpszProxy = GlobalWide(platform::settings::GetString("proxy.ie.proxy"));
  config->lpszProxyBypass = GlobalWide(platform::settings::GetString("proxy.ie.bypass"));
  return 1;
}

int32_t AssocQueryStringW(uint32_t /*flags*/, int str, const wchar_t* assoc, const wchar_t* verb, wchar_t* out,
                          uint32_t* out_chars) {
  constexpr int32_t kNoAssociation = static_cast<int32_t>(0x80070483);  // HRESULT of ERROR_NO_ASSOCIATION
  constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);        // E_POINTER
  constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0x8007007A);  // HRESULT of error 122
  // Missing pointers are reported through the return value only; the last error stays as it was.
  if (out == nullptr || out_chars == nullptr || assoc == nullptr) return kPointer;
  std::string exe = platform::settings::GetString("os.default_browser");
  // Only the executable for "http" is known, with the verb "open" or none.
  if (str != kAssocStrExecutable || std::wstring_view(assoc) != L"http" ||
      (verb != nullptr && std::wstring_view(verb) != L"open") || exe.empty()) {
    SetLastError(kErrorFileNotFound);
    return kNoAssociation;
  }
  std::wstring wide = Vek::Utf8ToWide(exe);
  // Sizes count characters including the terminator. A path of 12 characters needs 13, so a buffer
  // of 12 is refused and 13 is reported back for a retry.
  if (wide.size() + 1 > *out_chars) {
    *out_chars = static_cast<uint32_t>(wide.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return kBufferTooSmall;
  }
  std::wmemcpy(out, wide.c_str(), wide.size() + 1);
  *out_chars = static_cast<uint32_t>(wide.size() + 1);
  return 0;
}

}  // namespace win
