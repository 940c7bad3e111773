/*
 * Finds the proxies for one URL from the user's proxy settings, a given script location, a
 * browser's configuration or network discovery. Results travel in two forms:
 * get_proxy_with_winhttp merges answer text, each later source going in front, while the other
 * lookups append parsed entries without duplicates, so earlier sources stay ahead. Scripts are run
 * by js_runner_t or ins_runner_t, and for the entry lookups their answers pass through
 * analyze_auto_config_group. The detected bits given by a caller switch off script sources it has
 * already used.
 */
#include "wNet/proxy/pac/proxy_lookups.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "veklib/utf8.h"
#include "win/proxy_settings.h"
#include "win/win_error.h"
#include "win/winhttp.h"
#include "wNet/proxy/pac/bypass_parser.h"
#include "wNet/proxy/pac/ins_parser.h"
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/pac_download.h"
#include "wNet/proxy/pac/settings_readers.h"
#include "wnetutils/url_mask.h"

namespace xqv {

namespace {

// The least wide URL buffer of a WinHTTP query, in characters.
constexpr size_t kMinWideUrlChars = 1024;

bool StartsNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.data(), prefix.size()) == 0;
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsFileLocation(const std::string& location) { return StartsNoCase(location, "file://"); }

// Treats an absent text as an empty one, so callers need to test only empty().
std::string Narrow(const wchar_t* text) { return text == nullptr ? std::string() : Vek::WideToUtf8(text); }

// Releases the texts of the user's settings record when the lookup returns.
struct IeConfigHolder {
  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  ~IeConfigHolder() {
    GlobalFree(config.lpszAutoConfigUrl);
    GlobalFree(config.lpszProxy);
    GlobalFree(config.lpszProxyBypass);
  }
};

// The newest text goes ahead of what is there. An empty answer takes the incoming text unchanged,
// without the splitting and duplicate test of merge_proxy_list.
void MergeInFront(std::string& answer, const std::string& incoming) {
  if (incoming.empty()) return;
  answer = answer.empty() ? incoming : merge_proxy_list(answer, incoming, true);
}

// Runs `script` (or, when empty, the script at `location`) for the URL; the runner's result.
int RunScript(const std::string& script, const std::string& location, const std::string& url,
              const std::string& host, std::string& answer) {
  // An empty script means that the runner gets it from location. A download that succeeded with no
  // bytes therefore takes this path too.
  js_runner_t runner(script);
  if (script.empty()) return runner.run(url, host, location, answer);
  return runner.run(url, host, answer);
}

}  // namespace

// Rewrites a settings list as answer text, because the two use different item forms. For
// "http=a:80; socks=b:1080;c:3128" the result is "PROXY a:80;SOCKS b:1080;PROXY c:3128". Protocol
// names must match in full, in upper or lower case; host and port are not checked here.
std::string manual_list_to_pac(const std::string& manual) {
  std::string out;
  size_t pos = 0;
  while (pos <= manual.size()) {
    size_t end = manual.find(';', pos);
    std::string item = trimmed(std::string_view(manual).substr(pos, end == std::string::npos ? std::string::npos
                                                                                             : end - pos));
    pos = end == std::string::npos ? manual.size() + 1 : end + 1;
    if (item.empty()) continue;
    std::string keyword = "PROXY ";
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string proto = trimmed(std::string_view(item).substr(0, eq));
      if (strcasecmp(proto.c_str(), "http") == 0 || strcasecmp(proto.c_str(), "https") == 0) {
        keyword = "PROXY ";
      } else if (strcasecmp(proto.c_str(), "ftp") == 0) {
        keyword = "FTP ";
      } else if (strcasecmp(proto.c_str(), "socks") == 0) {
        keyword = "SOCKS ";
      } else if (strcasecmp(proto.c_str(), "socks5") == 0) {
        keyword = "SOCKS5 ";
      } else {
        WLOG(2, "mQ4rXh8TzKa", << "manual_list_to_pac drops an item of an unknown protocol");
        continue;
      }
      item = trimmed(std::string_view(item).substr(eq + 1));
      if (item.empty()) continue;
    }
    if (!out.empty()) out += ";";
    out += keyword + item;
  }
  return out;
}

// Returns 0 on every path: a source that fails only leaves answer as it was. The sources are taken
// in the order script, WinHTTP, manual list, and each is put in front, so a manual list that
// applies ends up first.
int get_proxy_with_winhttp(const std::string& host, const std::string& url, std::string& answer,
                           uint32_t detected_bits) {
  WLOG(3, "Hb2tV9cLq0W", << "get_proxy_with_winhttp host=" << host << " url=" << wnetutils::MaskUrlForLog(url)
                          << " detected_bits=" << detected_bits);
  IeConfigHolder ie;
  bool auto_detect_wanted = false;
  bool call_winhttp = false;
  bool have_settings = win::WinHttpGetIEProxyConfigForCurrentUser(&ie.config) != 0;
  win::WINHTTP_AUTOPROXY_OPTIONS options;
  if (!have_settings) {
    auto_detect_wanted = true;
    WLOG(1, "p3SnC0xUe7R", << "get_proxy_with_winhttp WinHttpGetIEProxyConfigForCurrentUser failed "
                            << get_last_errno());
    call_winhttp = true;
  } else {
    // The user's switch counts only while the caller's bits do not mark automatic detection as
    // done.
    auto_detect_wanted = ie.config.fAutoDetect != 0 && (detected_bits & kDetectedAutoScript) == 0;
    std::string pac_url = trimmed(Narrow(ie.config.lpszAutoConfigUrl));
    // With no script URL, or one the caller has already dealt with, WinHTTP is needed for
    // discovery alone.
    if ((detected_bits & kDetectedConfScript) != 0 || pac_url.empty()) {
      call_winhttp = auto_detect_wanted;
    } else {
      WLOG(3, "a8LkP2vYw5N", << "get_proxy_with_winhttp lpszAutoConfigUrl from WinHttpGetIEProxyConfigForCurrentUser "
                              << wnetutils::MaskUrlForLog(pac_url));
      std::string run_answer;
      if (!StartsNoCase(pac_url, "http") && !IsFileLocation(pac_url)) {
        download_t download;
        if (download.download(pac_url, true) == kPacOk && !download.data().empty()) {
          (void)RunScript(download.data(), pac_url, url, host, run_answer);
        }
        call_winhttp = auto_detect_wanted;
      } else if (IsFileLocation(pac_url)) {
        // The location comes from the user's own settings: a local file is allowed.
        (void)RunScript(std::string(), pac_url, url, host, run_answer);
        call_winhttp = auto_detect_wanted;
      } else if (EndsWith(pac_url, ".ins")) {
        WLOG(3, "Fs7dJ1nQo4Z", << "get_proxy_with_winhttp lpszAutoConfigUrl from WinHttpGetIEProxyConfigForCurrentUser is .ins "
                                << wnetutils::MaskUrlForLog(pac_url));
        ins_runner_t ins;
        (void)ins.run(url, host, pac_url, run_answer, true);
        call_winhttp = auto_detect_wanted;
      } else {
        // Other http(s) scripts are not fetched here: WinHTTP downloads and runs them itself, in
        // the same query as discovery when both are wanted.
        options.dwFlags = win::kWinHttpAutoProxyConfigUrl;
        call_winhttp = true;
      }
      MergeInFront(answer, run_answer);
    }
  }
  // When the settings record was read, having both bits set already leaves call_winhttp false;
  // this test matters when the record could not be read and discovery was switched on regardless
  // of the bits.
  if (call_winhttp && (detected_bits & (kDetectedAutoScript | kDetectedConfScript)) !=
                          (kDetectedAutoScript | kDetectedConfScript)) {
    win::HINTERNET session = win::WinHttpOpen(nullptr, win::kWinHttpAccessTypeNoProxy, nullptr, nullptr, 0);
    if (session == nullptr) {
      WLOG(1, "Z0cR5mWb8Tq", << "get_proxy_with_winhttp failed to create http session " << get_last_errno());
    } else {
      // Kept in a local for the whole block because options holds a bare pointer to its text
      // during the queries below.
      std::wstring wide_pac = Vek::Utf8ToWide(trimmed(Narrow(ie.config.lpszAutoConfigUrl)));
      options.lpszAutoConfigUrl = (options.dwFlags & win::kWinHttpAutoProxyConfigUrl) != 0 ? wide_pac.c_str() : nullptr;
      options.fAutoLogonIfChallenged = 1;
      if (auto_detect_wanted) {
        options.dwFlags |= win::kWinHttpAutoProxyAutoDetect;
        options.dwAutoDetectFlags = win::kWinHttpAutoDetectDhcp | win::kWinHttpAutoDetectDnsA;
      }
      std::wstring wide_url = Vek::Utf8ToWide(url);
      wide_url.reserve(std::max(wide_url.size() + 1, kMinWideUrlChars));
      win::WINHTTP_PROXY_INFO info;
      int ok = win::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
      if (ok == 0 && get_last_errno() == win::kErrorWinHttpLoginFailure) {
        ok = win::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
      }
      if (ok == 0) {
        WLOG(1, "Ue6hN3pXa9J", << "get_proxy_with_winhttp failed to WinHttpGetProxyForUrl " << get_last_errno());
      } else {
        // Copied before the release below; after a successful query the caller has to free both
        // texts.
        std::string list = Narrow(info.lpszProxy);
        std::string bypass = Narrow(info.lpszProxyBypass);
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
        if (!list.empty()) {
          WLOG(3, "Kd1xW7sEe2M", << "get_proxy_with_winhttp proxy server list from WinHttpGetProxyForUrl "
                                  << mask_proxy_text(list));
          bool bypassed = false;
          if (!bypass.empty()) {
            WLOG(3, "Qn5bY8gVr3C", << "get_proxy_with_winhttp bypass from WinHttpGetProxyForUrl " << bypass << " "
                                    << bypass.size());
            bypassed = bypass_parser_t(bypass).is_match(host);
            if (bypassed) {
              WLOG(3, "Gm9vT4kZp6A", << "get_proxy_with_winhttp in bypass list from WinHttpGetProxyForUrl " << host
                                      << " " << bypass);
            }
          }
          // A bypass match drops the WinHTTP list alone: a script's answer merged earlier stays,
          // and the manual list is still considered.
          if (!bypassed) MergeInFront(answer, list);
        }
      }
      // No return leaves this block early, so this one call closes the session in each case; a
      // return added above would have to close it too.
      win::WinHttpCloseHandle(session);
    }
  }
  std::string manual = trimmed(Narrow(ie.config.lpszProxy));
  if (!manual.empty()) {
    WLOG(3, "Xr2cL6nBt8F", << "get_proxy_with_winhttp proxy server list from WinHttpGetIEProxyConfigForCurrentUser "
                            << mask_proxy_text(manual));
    std::string bypass = Narrow(ie.config.lpszProxyBypass);
    if (!bypass.empty()) {
      WLOG(3, "Jp7wE1sYc4H", << "get_proxy_with_winhttp bypass from WinHttpGetIEProxyConfigForCurrentUser " << bypass
                              << " " << bypass.size());
      if (bypass_parser_t(bypass).is_match(host)) {
        WLOG(3, "Vb3nQ8zXk5D", << "get_proxy_with_winhttp in bypass list from WinHttpGetIEProxyConfigForCurrentUser "
                                << host << " " << bypass);
        // Leaves out the manual list only; what the script and WinHTTP gave is kept.
        return 0;
      }
    }
    MergeInFront(answer, manual_list_to_pac(manual));
  }
  return 0;
}

int get_proxy_from_firefox(const std::string& host, const std::string& url, std::vector<proxy_entry_t>& entries,
                           bool& is_auto_detect, uint32_t already_detected) {
  WLOG(3, "Tc6mA2rWq9E", << "get_proxy_from_firefox host=" << host << " url=" << wnetutils::MaskUrlForLog(url));
  return get_proxy_from_special_browser(kSpecialBrowserFirefox, host, url, entries, is_auto_detect, already_detected);
}

// Runs a browser's sources in the order manual list, script URL, discovery, appending to entries,
// so manual proxies come first. The results of the first two are ignored so that a bad list or
// script does not stop the next source. When discovery runs, its code is what the caller gets,
// even if entries already holds proxies, so the code alone does not tell whether any were found.
int get_proxy_from_special_browser(int browser_type, const std::string& host, const std::string& url,
                                   std::vector<proxy_entry_t>& entries, bool& is_auto_detect,
                                   uint32_t already_detected) {
  is_auto_detect = false;
  uint32_t flags = 0;
  std::string pac_url;
  std::string manual;
  std::string bypass;
  int rv = 0;
  if (browser_type == kSpecialBrowserFirefox) {
    rv = get_proxy_config_from_firefox(flags, pac_url, manual, bypass);
  } else if (browser_type == kSpecialBrowserIE) {
    rv = get_proxy_config_from_IE(flags, pac_url, manual, bypass);
  } else {
    WLOG(1, "Lw8dR3fKy1S", << "get_proxy_from_special_browser browser_type=" << browser_type);
    return kPacMalformed;
  }
  if (rv != 0) {
    WLOG(1, "Nq4sG7hVb2P", << "get_proxy_from_default_browser failed to retrieve proxy configuration rv=" << rv);
    return rv;
  }
  if (flags == 0) return kLookupNothingFound;
  if ((flags & kProxyFlagManual) != 0) (void)get_proxy_from_manual_config(manual, host, bypass, entries);
  if ((flags & kProxyFlagPacUrl) != 0 && (already_detected & kDetectedConfScript) == 0) {
    (void)get_proxy_from_script_url(pac_url, host, url, entries, true);
  }
  // Proxies that were in entries before this call count as found here too.
  if ((already_detected & kDetectedAutoScript) != 0) return entries.empty() ? kLookupNothingFound : 0;
  rv = get_proxy_from_auto_detect(host, url, entries);
  is_auto_detect = true;
  return rv;
}

int get_proxy_from_manual_config(const std::string& manual, const std::string& host, const std::string& bypass,
                                 std::vector<proxy_entry_t>& entries) {
  if (!bypass.empty() && bypass_parser_t(bypass).is_match(host)) {
    WLOG(3, "Rk1yH5cMw8B", << "get_proxy_from_manual_config the host in the bypass list " << host << " " << bypass);
    // 0 with nothing added tells the caller that the host is exempt from these proxies, unlike
    // kLookupNothingFound, which stands for a list that left entries empty.
    return 0;
  }
  WLOG(3, "Ys9fB2xNe6L", << "get_proxy_from_manual_config the host in the bypass list " << host << " " << bypass << " "
                          << mask_proxy_text(manual));
  size_t pos = 0;
  while (pos <= manual.size()) {
    size_t end = manual.find(';', pos);
    std::string item = manual.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? manual.size() + 1 : end + 1;
    WLOG(4, "Ca5tP9gLz3V", << "get_proxy_from_manual_config items " << mask_proxy_text(item));
    int32_t kind = 0;
    uint16_t port = 0;
    // The call turns item into the bare host, which is what gets listed below. A bad item is
    // skipped, and the rest of the list still counts.
    if (analyze_manual_proxy_item(item, kind, port) != 0) continue;
    WLOG(3, "Ih3wK6qTd0X", << "get_proxy_from_manual_config add proxy item " << kind << " " << mask_proxy_text(item)
                            << " " << port);
    if (!is_proxy_in_list(entries, kind, item, port)) entries.push_back(proxy_entry_t{kind, item, port});
  }
  return entries.empty() ? kLookupNothingFound : 0;
}

// Splits one settings item: "https=a:8443" gives kProxyHttps, host a and port 8443, and "a:3128"
// gives kProxyAny. item is both input and output and may already be trimmed or shortened when a
// later check fails, so a caller must not take it for the host after a nonzero result; port is
// written only on success.
int analyze_manual_proxy_item(std::string& item, int32_t& kind, uint16_t& port) {
  trim(item);
  if (item.empty()) return kPacMalformed;
  size_t eq = item.find('=');
  if (eq == std::string::npos) {
    kind = kProxyAny;
  } else {
    std::string proto = trimmed(std::string_view(item).substr(0, eq));
    WLOG(4, "Ob7eM1vSa4G", << "analyze_proxy_item the proxy " << proto);
    // These are prefix tests, so the longer name has to come first: with "http" tested ahead of
    // it, "https" would be taken as kProxyHttp, and "socks5" as kProxySocks in the same way.
    if (StartsNoCase(proto, "https")) {
      kind = kProxyHttps;
    } else if (StartsNoCase(proto, "http")) {
      kind = kProxyHttp;
    } else if (StartsNoCase(proto, "ftp")) {
      kind = kProxyFtp;
    } else if (StartsNoCase(proto, "socks5")) {
      kind = kProxySocks5;
    } else if (StartsNoCase(proto, "socks")) {
      kind = kProxySocks;
    } else {
      WLOG(1, "Eu4jX8rCn2K", << "analyze_manual_proxy_item the proxy type is invalid " << proto);
      return kPacBadItem;
    }
    item = trimmed(std::string_view(item).substr(eq + 1));
  }
  // The last colon is used, so a bracketed IPv6 host keeps its own: "[::1]:8080" splits into
  // "[::1]" and 8080.
  size_t colon = item.rfind(':');
  if (colon == std::string::npos) {
    WLOG(1, "Wz6cF3hYp9Q", << "analyze_manual_proxy_item has no port information " << mask_proxy_text(item));
    return kPacMalformed;
  }
  std::string port_text = trimmed(std::string_view(item).substr(colon + 1));
  if (port_text.empty()) {
    WLOG(1, "Bn2gS7tKx5R", << "analyze_manual_proxy_item port is empty");
    return kPacMalformed;
  }
  uint32_t value = 0;
  // The whole text must be digits: "80x" stops early and "-1" is refused. 70000 is read in full
  // and then rejected by the range test, before the cast could turn it into 4464; a number beyond
  // 32 bits is reported in ec.
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535) {
    WLOG(1, "Md8hV4wNq1T", << "analyze_manual_proxy_item port should be not zero " << port_text);
    return kPacMalformed;
  }
  std::string server = trimmed(std::string_view(item).substr(0, colon));
  if (server.empty()) {
    WLOG(1, "Px1kJ9bRe6U", << "analyze_manual_proxy_item proxy server shoule be not empty");
    return kPacMalformed;
  }
  item = server;
  port = static_cast<uint16_t>(value);
  return 0;
}

// Gets and runs the script at location, then adds its answer to entries; on a nonzero result
// entries is unchanged. An http(s) script is downloaded here and passed on as text, while a file
// location is left for the runner to read. local_source must be true only for a location from the
// user's own settings, since it lets local files be used.
int get_proxy_from_script_url(const std::string& location, const std::string& host, const std::string& url,
                              std::vector<proxy_entry_t>& entries, bool local_source) {
  std::string answer;
  int rv = 0;
  std::string where = trimmed(location);
  const bool is_ins = EndsWith(where, ".ins");
  if (!IsFileLocation(where)) {
    download_t download;
    rv = download.download(where, true);
    if (rv != kPacOk) {
      WLOG(1, "Ge5rT2yWm7C", << "get_proxy_from_script_url failed to retrieve proxy script from the location " << host
                              << " " << wnetutils::MaskUrlForLog(url) << " " << wnetutils::MaskUrlForLog(where));
      return rv;
    }
    if (is_ins) {
      rv = ins_runner_t(download.data()).run(url, host, answer);
    } else {
      rv = RunScript(download.data(), where, url, host, answer);
    }
  } else if (!local_source) {
    WLOG(1, "Sv3qL8dHc0Y", << "get_proxy_from_script_url refuses a file location that did not come from local settings");
    return kPacMalformed;
  } else if (is_ins) {
    rv = ins_runner_t().run(url, host, where, answer, true);
  } else {
    rv = RunScript(std::string(), where, url, host, answer);
  }
  if (rv != kPacOk) {
    WLOG(1, "Dj6nW1xBk4Z", << "get_proxy_from_script_url failed to run js_runner to analyze the script rv=" << rv);
    return rv;
  }
  // Items that do not parse are left out, so a result of 0 can come with no new entry.
  analyze_auto_config_group(answer, entries);
  return 0;
}

// Asks discovery for the URL only; the empty script passed to RunScript then makes the runner load
// it from there. On failure entries is unchanged.
int get_proxy_from_auto_detect(const std::string& host, const std::string& url, std::vector<proxy_entry_t>& entries) {
  download_t discovery;
  std::string location;
  int rv = discovery.detect_autoproxy_url(location);
  if (rv != kPacOk) {
    WLOG(1, "Hy0mC5vPa8N", << "get_proxy_from_auto_detect failed to retrieve detect proxy url rv=" << rv);
    return rv;
  }
  std::string answer;
  rv = RunScript(std::string(), location, url, host, answer);
  if (rv != kPacOk) {
    WLOG(1, "Fc9tZ3kSe1W", << "get_proxy_from_auto_detect failed to run js_runner to analyze the script rv=" << rv);
    return rv;
  }
  analyze_auto_config_group(answer, entries);
  return 0;
}

}  // namespace xqv
