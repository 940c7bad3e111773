// Proxy lookups from the user's settings rather than from a cached script: the Windows (Internet
// Explorer) settings with the WinHTTP auto-proxy service, and one browser's settings (manual
// proxies, the configured PAC script, WPAD auto-detection).
//
// `detected_bits` / `already_detected`: bit 2 the auto-detected script already ran for this
// request, bit 4 the configured script already ran; a lookup does not run them again.
//
// No state is kept between calls; any thread may call (the PAC runner service calls them on its
// worker). WinHTTP calls and downloads block the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wNet/proxy/pac/pac_answer.h"

namespace xqv {

// Bits of detected_bits / already_detected.
inline constexpr uint32_t kDetectedAutoScript = 2;  // the auto-detected (WPAD) script ran
inline constexpr uint32_t kDetectedConfScript = 4;  // the configured PAC script ran

// Browser types of get_proxy_from_special_browser.
inline constexpr int kSpecialBrowserFirefox = 0;
inline constexpr int kSpecialBrowserIE = 1;

// The browser lookups' result when they found nothing.
inline constexpr int kLookupNothingFound = 7;

// Merges the Windows settings' answers into `answer` (a PAC answer text; may stay empty). 0, or 1
// when a buffer cannot be allocated; failing sources are logged and leave the answer as it is.
int get_proxy_with_winhttp(const std::string& host, const std::string& url, std::string& answer,
                           uint32_t detected_bits);
// Firefox's settings: get_proxy_from_special_browser(kSpecialBrowserFirefox, ...).
int get_proxy_from_firefox(const std::string& host, const std::string& url, std::vector<proxy_entry_t>& entries,
                           bool& is_auto_detect, uint32_t already_detected);
// 0, 2 for an unknown browser type, 7 when nothing was found, or the first fatal error (reader,
// download, discovery, runner) by its code.
int get_proxy_from_special_browser(int browser_type, const std::string& host, const std::string& url,
                                   std::vector<proxy_entry_t>& entries, bool& is_auto_detect,
                                   uint32_t already_detected);
// Appends the manual list's usable items unless `host` is on the bypass list. 0, or 7 when the
// entries are empty.
int get_proxy_from_manual_config(const std::string& manual, const std::string& host, const std::string& bypass,
                                 std::vector<proxy_entry_t>& entries);
// One manual item ("host:port" or "protocol=host:port"): 0 with the host in `item`; 2 for a missing
// host or port or a zero port, 508 for an unknown protocol.
[[nodiscard]] int analyze_manual_proxy_item(std::string& item, int32_t& kind, uint16_t& port);
// Runs the script (or .ins file) at `location` and appends its answer's entries. A "file://"
// location is read only with `local_source` (it came from the user's local settings).
int get_proxy_from_script_url(const std::string& location, const std::string& host, const std::string& url,
                              std::vector<proxy_entry_t>& entries, bool local_source);
// Discovers the WPAD script (http(s) only), runs it and appends its answer's entries.
int get_proxy_from_auto_detect(const std::string& host, const std::string& url, std::vector<proxy_entry_t>& entries);

// A manual proxy list of the Windows settings as a PAC answer text, item by item: a
// "protocol=server" item gets the keyword of its protocol (http and https "PROXY", ftp "FTP",
// socks "SOCKS", socks5 "SOCKS5"), a bare server "PROXY"; items of other protocols are dropped.
std::string manual_list_to_pac(const std::string& manual);

}  // namespace xqv
