// Readers of where the user's proxy settings live: Internet Explorer (WinINet) through WinHTTP,
// the default browser, and the Firefox profile's preferences. Each delivers flags, the PAC URL,
// the manual proxy list and the bypass list.
//
// Stateless: any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace xqv {

// Reader flags.
inline constexpr uint32_t kProxyFlagManual = 1;      // a manual proxy list is set
inline constexpr uint32_t kProxyFlagPacUrl = 2;      // a PAC URL is set
inline constexpr uint32_t kProxyFlagAutoDetect = 8;  // automatic detection (WPAD) is on

// Result of get_default_browser.
inline constexpr int kBrowserFirefox = 0;  // the default browser is Firefox
inline constexpr int kBrowserOther = 1;    // another browser
inline constexpr int kBrowserUnknown = 2;  // the association cannot be read

// Result of get_default_firefox_profile when no profile with a preference file is found.
inline constexpr int kNoFirefoxProfile = 5;

// The special folder holding Firefox's profile list (the roaming application data).
inline constexpr int kRoamingAppDataFolder = 26;

// 0 when the default browser is Firefox, 1 for another, 2 when unknown. Without `wide` the
// executable path is returned in `path`.
int get_default_browser(std::string& path, bool wide);
// 0 with the first listed profile's "prefs.js" that exists, else 5.
int get_default_firefox_profile(std::string& prefs_path);
// 0, 808 (nothing configured) or 999 (the settings cannot be read).
int get_proxy_config_from_IE(uint32_t& flags, std::string& pac_url, std::string& manual, std::string& bypass);
// 0, 5, 808 (type 0), a prefs reader code, or the Internet Explorer reader's result (types 3, 5+).
int get_proxy_config_from_firefox(uint32_t& flags, std::string& pac_url, std::string& manual, std::string& bypass);
// The default browser's reader, or 999 when the browser is unknown.
int get_proxy_configuration_from_default_browser(uint32_t& flags, std::string& pac_url, std::string& manual,
                                                 std::string& bypass);
// The host of a URL: after "://", before the first "/" and then the first ":".
std::string host_from_url(const std::string& url);

}  // namespace xqv
