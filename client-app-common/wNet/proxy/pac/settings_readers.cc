/*
 * Finds the user's proxy setup by asking which program opens http links, then reading either the
 * Firefox profile or the Windows settings. The Firefox path goes from the profile list to a
 * preferences file, and hands over to the Windows reader for the type values it does not handle
 * itself, so both paths can end in the same call. Results go out through the reference parameters
 * as each setting is met, and the flags tell which of them apply. Check the return code first:
 * after a failure the outputs can still hold the caller's earlier values.
 */
#include "wNet/proxy/pac/settings_readers.h"

#include "ambit/log.h"
#include "ambit/xqv_ini.h"
#include "veklib/special_folder.h"
#include "veklib/utf8.h"
#include "win/proxy_settings.h"
#include "win/win_error.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/pac/prejs_parser.h"
#include "wnetutils/url_mask.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace xqv {
namespace {

// Text of a GlobalAlloc'ed wide string, released here; empty for null.
std::string TakeWide(wchar_t*& text) {
  // WinHTTP leaves the freeing of these strings to the caller. The pointer is nulled after the
  // free, so a second call on the same field yields empty text instead of a double free.
  if (text == nullptr) return {};
  std::string out = Vek::WideToUtf8(text);
  GlobalFree(text);
  text = nullptr;
  return out;
}

// A directory with that name does not count, while a symbolic link is followed to its target.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RoamingAppData() {
  auto dir = Vek::CFileName::GetSpecialDirectory(kRoamingAppDataFolder, 0, true);
  return Vek::WideToUtf8(dir.GetString());
}

}  // namespace

// On failure `path` is left untouched. With `wide` set it is not written at all, and only the
// returned kind tells the result.
int get_default_browser(std::string& path, bool wide) {
  std::vector<wchar_t> buffer(4096);
  uint32_t chars = static_cast<uint32_t>(buffer.size());
  int32_t hr = win::AssocQueryStringW(0, win::kAssocStrExecutable, L"http", L"open", buffer.data(), &chars);
  // `chars` goes in as the buffer's capacity and comes back as the length needed. If 5000 is
  // needed against the 4096 at hand, the buffer grows to 5000 and the query runs once more; an
  // error without a larger length is not retried.
  if (hr != 0 && chars > buffer.size()) {  // a longer path: read it whole
    buffer.resize(chars);
    hr = win::AssocQueryStringW(0, win::kAssocStrExecutable, L"http", L"open", buffer.data(), &chars);
  }
  if (hr != 0) return kBrowserUnknown;
  std::string target = Vek::WideToUtf8(buffer.data());
  WLOG(3, "Xlo88nhcIoM", << "get_default_browser target_buff=" << target << " buflen=" << target.size());
  if (!wide) path = target;
  // Lower-casing comes after the copy into `path`, so the caller gets the original spelling. Only
  // ASCII letters change, which leaves the bytes of multi-byte UTF-8 characters intact.
  std::transform(target.begin(), target.end(), target.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return target.find("firefox") != std::string::npos ? kBrowserFirefox : kBrowserOther;
}

int get_default_firefox_profile(std::string& prefs_path) {
  const std::string app_data = RoamingAppData();
  const std::string list = app_data + "/Mozilla/Firefox/profiles.ini";
  ini_t ini;
  if (!ini.read_file(list)) {
    WLOG(3, "jHsJCC3PPxl", << "get_default_firefox_profile failed to open profile.ini, location as " << list);
    return kNoFirefoxProfile;
  }
  // Sections are taken as Profile0, Profile1 and so on, and the first missing number ends the
  // search, so a profile listed after a gap is not reached. This is also the loop's only way out
  // when no candidate exists.
  for (int i = 0;; ++i) {
    const std::string section = "Profile" + std::to_string(i);
    if (!ini.find_key(section)) return kNoFirefoxProfile;
    std::string relative = ini.read_string(section, "IsRelative", "");
    std::string path = ini.read_string(section, "Path", "");
    // An entry without a path is skipped rather than ending the search, since a later profile may
    // still be usable.
    if (path.empty()) continue;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string candidate;
    // A leading slash makes the path absolute whatever IsRelative says. Otherwise anything but
    // "0", including a missing key, means relative to the Firefox folder: "Profiles\ab" becomes
    // "Profiles/ab" below it, with "/prefs.js" added. With "0" the path is used as it stands,
    // which covers paths that begin with a drive letter.
    if (path.front() == '/') candidate = path + "/prefs.js";
    else if (relative != "0") candidate = app_data + "/Mozilla/Firefox/" + path + "/prefs.js";
    else candidate = path + "/prefs.js";
    if (FileExists(candidate)) {
      prefs_path = candidate;
      return kPacOk;
    }
  }
}

// `flags` starts at 0 here, but the three texts are written only when Windows supplies them, so a
// caller should pass them in empty. Each non-null string must go through TakeWide, or its memory
// leaks.
int get_proxy_config_from_IE(uint32_t& flags, std::string& pac_url, std::string& manual, std::string& bypass) {
  flags = 0;
  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  if (!win::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    WLOG(3, "5wEXBbTFYXD", << "get_proxy_config_from_IE failed to retrieves proxy configuration get_last_errno()="
                            << get_last_errno());
    return kPacOtherFailure;
  }
  // The flags add up, so one call can report several sources: detection plus a PAC URL gives 8 + 2
  // = 10.
  if (config.fAutoDetect) flags |= kProxyFlagAutoDetect;
  if (config.lpszAutoConfigUrl != nullptr) {
    flags |= kProxyFlagPacUrl;
    pac_url = TakeWide(config.lpszAutoConfigUrl);
    WLOG(3, "YS6a3a9kIfI", << "get_proxy_config_from_IE autoconfig url " << wnetutils::MaskUrlForLog(pac_url));
  }
  if (config.lpszProxy != nullptr) {
    manual = TakeWide(config.lpszProxy);
    WLOG(3, "pZ7PImyeZom", << "get_proxy_configuration_from_IE proxy server list " << mask_proxy_text(manual));
    flags |= kProxyFlagManual;
  }
  if (config.lpszProxyBypass != nullptr) {
    bypass = TakeWide(config.lpszProxyBypass);
    WLOG(3, "81Az1FG4Wzk", << "get_proxy_config_from_IE bypass " << bypass << " out_len=" << bypass.size());
  }
  // A bypass list sets no flag. When it is the only thing configured, the result is still 808,
  // although `bypass` has been filled.
  return flags == 0 ? kPacNoBrowserProxy : kPacOk;
}

// Unlike the Windows reader, this one does not clear `flags` at the start: on an early error or
// type 0 the caller's value stays. Where a type is handled here, the flags are assigned whole, so
// exactly one bit is set.
int get_proxy_config_from_firefox(uint32_t& flags, std::string& pac_url, std::string& manual, std::string& bypass) {
  std::string prefs_path;
  int rv = get_default_firefox_profile(prefs_path);
  if (rv != kPacOk) {
    WLOG(3, "UdxXE25D99U", << "get_proxy_config_from_firefox failed to retrieve firefox profile rv=" << rv);
    return rv;
  }
  prejs_parser prefs(prefs_path);
  rv = prefs.load_file("network.proxy");
  if (rv != kPacOk) {
    WLOG(3, "bnilshbdE1b", << "get_proxy_config_from_firefox failed to load firefox profile rv=" << rv);
    return rv;
  }
  // A profile without this preference counts as type 3, which the switch passes on to the Windows
  // settings.
  int type = prefs.get_int_value("network.proxy.type", 3);
  WLOG(3, "eeo87TGYVJ7", << "get_proxy_config_from_firefox type=" << type);
  switch (type) {
    case 0:
      return kPacNoBrowserProxy;
    case 1: {
      flags = kProxyFlagManual;
      bypass = prefs.get_value("network.proxy.no_proxies_on");
      // An empty list is replaced by the local names, so requests to the own machine are still
      // listed for bypass.
      if (bypass.empty()) bypass = "localhost, 127.0.0.1";
      WLOG(3, "pjblRRZ5YEc", << "get_proxy_config_from_firefox bypass = " << bypass);
      struct Pair {
        const char* host_key;
        const char* port_key;
        const char* lead_in;
      };
      static constexpr Pair kPairs[] = {
          {"network.proxy.http", "network.proxy.http_port", "http = "},
          {"network.proxy.ftp", "network.proxy.ftp_port", ";ftp = "},
          {"network.proxy.socks", "network.proxy.socks_port", ";socks = "},
          {"network.proxy.ssl", "network.proxy.ssl_port", ";https = "},
      };
      // Builds one text from the four host and port pairs. With http "a" on 8080 and ssl "b" on
      // 443 the result is "http = a:8080;https = b:443"; the ssl preference is written under the
      // name https.
      std::string list;
      for (const auto& p : kPairs) {
        std::string host = prefs.get_value(p.host_key);
        int port = prefs.get_int_value(p.port_key, 0);
        WLOG(3, "IhF0XZFKopJ", << "get_proxy_config_from_firefox " << p.host_key << " proxy_item=" << host
                                << " proxy_port=" << port);
        // A pair needs both halves: a host whose port is missing or 0 is left out.
        if (!host.empty() && port != 0) list += p.lead_in + host + ":" + std::to_string(port);
      }
      WLOG(3, "uvSHNrN6qcp", << "get_proxy_config_from_firefox " << mask_proxy_text(list));
      manual = list;
      return kPacOk;
    }
    case 2:
      pac_url = prefs.get_value("network.proxy.autoconfig_url");
      WLOG(3, "i7EWGB9sQQT", << "get_proxy_config_from_firefox script_url=" << wnetutils::MaskUrlForLog(pac_url));
      flags = kProxyFlagPacUrl;
      return kPacOk;
    case 4:
      flags = kProxyFlagAutoDetect;
      return kPacOk;
    default:
      return get_proxy_config_from_IE(flags, pac_url, manual, bypass);
  }
}

int get_proxy_configuration_from_default_browser(uint32_t& flags, std::string& pac_url, std::string& manual,
                                                 std::string& bypass) {
  // Passing true for `wide` keeps the path from being written, as only the browser kind matters
  // here.
  std::string unused;
  switch (get_default_browser(unused, true)) {
    case kBrowserFirefox: return get_proxy_config_from_firefox(flags, pac_url, manual, bypass);
    case kBrowserOther: return get_proxy_config_from_IE(flags, pac_url, manual, bypass);
    default:
      WLOG(3, "iCwS094ev9I", << "get_proxy_configuration_from_default_browser failed to retrieve browser type");
      return kPacOtherFailure;
  }
}

// The scheme has to go first, since its own colon would otherwise end the host. "h:8080/x" gives
// "h", and a text without "://" is cut in the same way.
std::string host_from_url(const std::string& url) {
  std::string host = url;
  size_t scheme = host.find("://");
  if (scheme != std::string::npos) host.erase(0, scheme + 3);
  host = host.substr(0, host.find('/'));
  return host.substr(0, host.find(':'));
}

}  // namespace xqv
