#include "wNet/proxy/pac/pac_download.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "settings/settings.h"
#include "wnetutils/url_mask.h"
#include "veklib/event_log.h"
#include "veklib/utf8.h"
#include "wNet/proxy/pac/pac_event.h"
#include "win/proxy_settings.h"
#include "win/win_error.h"
#include "win/wininet.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>


namespace xqv {
namespace {

constexpr int64_t kDefaultConnectTimeoutMs = 10000;
constexpr int64_t kDefaultTotalTimeoutMs = 30000;

using wNet::event_log::kPacDownload;
using wNet::event_log::kWpadDiscovery;

bool StartsNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.data(), prefix.size()) == 0;
}

bool IsHttpUrl(const std::string& url) { return StartsNoCase(url, "http://") || StartsNoCase(url, "https://"); }

// Closes a WinINet handle when it goes out of scope.
struct InternetHandle {
  // Owned: the destructor closes it, so a copy of this struct would close the same handle twice.
  win::HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h != nullptr) (void)win::InternetCloseHandle(h);
  }
};

// WinINet takes these time-outs as 32-bit milliseconds, so a setting that is zero, negative or
// above INT32_MAX is replaced by the fallback instead of being cut by the cast. A setting of
// 4294967297, for example, would otherwise become 1 ms.
uint32_t TimeoutSetting(const char* key, int64_t fallback) {
  int64_t ms = platform::settings::GetInt(key, fallback);
  if (ms <= 0 || ms > INT32_MAX) ms = fallback;
  return static_cast<uint32_t>(ms);
}

}  // namespace

download_t::download_t() { m_buff.reserve(kInitialBufferBytes); }

// Closes the event entry opened in download and fixes the object's state. On failure the buffer is
// emptied, so data() does not show the part of a script received before a read error.
int download_t::finish(int rv) {
  if (rv == kPacOk) {
    m_finished = true;
    add_pac_event(m_event_log, kPacDownload, ns_event_log::EventLogPhase_End,
                  Vek::WValue::Dict().Set("failed_run", false));
  } else {
    m_buff.clear();
    add_pac_event(m_event_log, kPacDownload, ns_event_log::EventLogPhase_End,
                  Vek::WValue::Dict().Set("failed_run", true).Set("error_code", rv));
  }
  return rv;
}

int download_t::download_file(const std::string& path) {
  switch (read_whole_file(path, kMaxScriptBytes, m_buff)) {
    case FileRead::kOk: return kPacOk;
    case FileRead::kCannotOpen: return kPacOpenFailed;
    case FileRead::kTooLarge:
    case FileRead::kReadFailed: return kPacReadFailed;
  }
  return kPacReadFailed;
}

int download_t::download(const std::string& file_url, bool reload, bool local_allowed) {
  WLOG(3, "y3u6KGOjBg8", << "download_t::download file_url=" << wnetutils::MaskUrlForLog(file_url)
                          << " reload=" << reload << " m_download_url=" << wnetutils::MaskUrlForLog(m_download_url)
                          << " m_finished=" << m_finished);
  add_pac_event(m_event_log, kPacDownload, ns_event_log::EventLogPhase_Begin,
                Vek::WValue::Dict().Set("downloader", "wininet"));
  // Stored before the checks, so download_url() also names a location that is refused below.
  m_download_url = file_url;
  m_finished = false;
  if (!m_buff.empty()) {
    WLOG(3, "Qe0lK8vJm2S", << "download_t::download already download some data before, should be reload mode "
                            << "m_data_len=" << m_buff.size());
    m_buff.clear();
  }
  std::string url = trimmed(file_url);
  if (url.empty()) return kPacMalformed;

  if (StartsNoCase(url, "file://")) {
    if (!local_allowed || StartsNoCase(url, "file:////")) {
      WLOG(1, "0W4POX5Yqpn", << "download_t::download refuses this file location");
      return finish(kPacMalformed);
    }
    std::string path = url.substr(7);  // "file:///abs" keeps its root slash
    if (path.empty() || path[0] != '/') return finish(kPacMalformed);
    int rv = download_file(path);
    WLOG(3, "nI3x1UByr8f", << "download_t::download file rv=" << rv << " m_data_len=" << m_buff.size());
    return finish(rv);
  }
  if (!IsHttpUrl(url)) {
    WLOG(1, "tz6Pn4uac3K", << "download_t::download only http(s) locations are fetched");
    return finish(kPacMalformed);
  }
  return finish(download_http(url));
}

int download_t::download_http(const std::string& url) {
  InternetHandle session{win::InternetOpenW(L"WININET Download", win::kInternetOpenTypeDirect, nullptr, nullptr, 0)};
  if (session.h == nullptr) {
    WLOG(1, "LdwRPFzBNqS", << "download_t::download failed to open Internet instance failed url="
                            << wnetutils::MaskUrlForLog(url) << " last_error=" << get_last_errno());
    return kPacOpenFailed;
  }
  const uint32_t connect_ms = TimeoutSetting("proxy.pac.download_connect_timeout_ms", kDefaultConnectTimeoutMs);
  const uint32_t total_ms = TimeoutSetting("proxy.pac.download_timeout_ms", kDefaultTotalTimeoutMs);
  // Set on the session before the URL is opened, since handles opened from it take over its
  // options. If either limit cannot be set, the download is given up rather than run without it.
  if (!win::InternetSetOptionW(session.h, win::kInternetOptionConnectTimeout, &connect_ms, sizeof connect_ms) ||
      !win::InternetSetOptionW(session.h, win::kInternetOptionReceiveTimeout, &total_ms, sizeof total_ms)) {
    return kPacOpenFailed;
  }
  InternetHandle file{win::InternetOpenUrlW(session.h, Vek::Utf8ToWide(url).c_str(), nullptr, 0,
                                            win::kInternetFlagReload | win::kInternetFlagNoCacheWrite, 0)};
  if (file.h == nullptr) {
    WLOG(1, "2xV4T8moWO1", << "download_t::download failed to open download handle failed url="
                            << wnetutils::MaskUrlForLog(url) << " last_error=" << get_last_errno());
    return kPacOpenFailed;
  }
  // An error page is not a script.
  uint32_t status = 0;
  uint32_t status_len = sizeof status;
  if (!win::HttpQueryInfoW(file.h, win::kHttpQueryStatusCode | win::kHttpQueryFlagNumber, &status, &status_len,
                           nullptr) ||
      status < 200 || status > 299) {
    WLOG(1, "tC5X8kWAnmn", << "download_t::download failed to open download handle failed status=" << status
                            << " last_error=" << get_last_errno());
    return kPacOpenFailed;
  }

  // Reads into the free rest of a buffer that doubles whenever it fills; a script longer than
  // kMaxScriptBytes fails instead of growing it further.
  m_buff_len = kInitialBufferBytes;
  m_buff.resize(m_buff_len);
  size_t data_len = 0;
  // At least one byte is free at each read, so read_n == 0 means the end of the script. The buffer
  // goes 102400, 204800 and so on to 13107200, then to 16777217, one byte above the limit: a
  // script of exactly 16777216 bytes leaves that byte free and passes, while one more byte fills
  // it and fails the size test, which must therefore stay ahead of the growth step.
  for (;;) {
    uint32_t read_n = 0;
    if (!win::InternetReadFile(file.h, m_buff.data() + data_len, static_cast<uint32_t>(m_buff_len - data_len),
                               &read_n)) {
      WLOG(1, "yeDQmwUGYi8", << "download_t::download not finished last_error=" << get_last_errno());
      return kPacReadFailed;
    }
    if (read_n == 0) break;
    data_len += read_n;
    if (data_len > kMaxScriptBytes) {
      WLOG(1, "Zr3hV9aPq0c", << "download_t::download the script passed " << kMaxScriptBytes << " bytes");
      return kPacReadFailed;
    }
    if (data_len == m_buff_len) {
      m_buff_len = std::min(m_buff_len * 2, kMaxScriptBytes + 1);
      m_buff.resize(m_buff_len);
      WLOG(3, "aL7Gx2sUe4M", << "download_t::download  extend buff size m_buff_len=" << m_buff_len);
    }
  }
  // resize filled the unused tail with zero bytes; they are cut off so that data() holds the
  // script alone.
  m_buff.resize(data_len);
  WLOG(3, "LEVC0Pfip4B", << "download_t::download finished m_data_len=" << data_len);
  return kPacOk;
}

int download_t::detect_autoproxy_url(std::string& url) {
  add_pac_event(m_event_log, kWpadDiscovery, ns_event_log::EventLogPhase_Begin);
  const auto failed = [this] {
    add_pac_event(m_event_log, kWpadDiscovery, ns_event_log::EventLogPhase_End,
                  Vek::WValue::Dict().Set("error_code", kPacNoAutoScript).Set("failed_run", true));
    return kPacNoAutoScript;
  };
  std::string found;
  // DHCP is asked only when DNS gave nothing; a DNS result that fails the scheme test below is not
  // followed by a DHCP query.
  if (!win::DetectAutoProxyUrl(found, win::kAutoDetectDns) && !win::DetectAutoProxyUrl(found, win::kAutoDetectDhcp)) {
    WLOG(1, "XzoRzyFv23S", << "download_t::detect_autoproxy_download has not retrieve url last_error="
                            << get_last_errno());
    return failed();
  }
  if (!IsHttpUrl(trimmed(found))) {
    WLOG(1, "Ypu8y7n2lFa", << "download_t::detect_autoproxy_url discovered a location that is not http(s)");
    return failed();
  }
  // Written only on success, so a failed discovery leaves the caller's text as it was.
  url = trimmed(found);
  add_pac_event(m_event_log, kWpadDiscovery, ns_event_log::EventLogPhase_End,
                Vek::WValue::Dict().Set("failed_run", false));
  return kPacOk;
}

// The two steps log separate event pairs. A failed discovery returns before download, so m_buff
// and m_finished keep their earlier values.
int download_t::detect_autoproxy_download(std::string& location) {
  int rv = detect_autoproxy_url(location);
  WLOG(3, "EgA3PEg9lFb", << "download_t::detect_autoproxy_download rv=" << rv
                          << " location=" << wnetutils::MaskUrlForLog(location));
  if (rv != kPacOk) return rv;
  return download(location, true);
}

}  // namespace xqv
