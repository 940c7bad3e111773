#include "wNet/proxy/pac/pac_download.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "settings/settings.h"
#include "wnetutils/url_mask.h"
#include "win/proxy_settings.h"

#include <curl/curl.h>
#include <strings.h>


namespace xqv {
namespace {

constexpr int64_t kDefaultConnectTimeoutMs = 10000;
constexpr int64_t kDefaultTotalTimeoutMs = 30000;

bool StartsNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.data(), prefix.size()) == 0;
}

bool IsHttpUrl(const std::string& url) { return StartsNoCase(url, "http://") || StartsNoCase(url, "https://"); }

struct Sink {
  std::string* buff;
  bool too_big = false;
};

size_t OnData(char* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<Sink*>(userp);
  size_t n = size * nmemb;
  if (n > download_t::kMaxScriptBytes - sink->buff->size()) {
    sink->too_big = true;
    return 0;  // aborts the transfer
  }
  if (sink->buff->size() + n > sink->buff->capacity()) sink->buff->reserve(sink->buff->capacity() * 2);
  sink->buff->append(data, n);
  return n;
}

}  // namespace

download_t::download_t() { m_buff.reserve(kInitialBufferBytes); }

int download_t::download_file(const std::string& path) {
  switch (read_whole_file(path, kMaxScriptBytes, m_buff)) {
    case FileRead::kOk: m_finished = true; return kPacOk;
    case FileRead::kCannotOpen: return kPacOpenFailed;
    case FileRead::kTooLarge:
    case FileRead::kReadFailed: return kPacReadFailed;
  }
  return kPacReadFailed;
}

int download_t::download(const std::string& file_url, bool reload, bool local_allowed) {
  WLOG(3, "y3u6KGOjBg8", << "download_t::download file_url=" << wnetutils::MaskUrlForLog(file_url)
                          << " reload=" << reload << " m_finished=" << m_finished);
  m_download_url = file_url;
  m_finished = false;
  m_buff.clear();
  std::string url = trimmed(file_url);
  if (url.empty()) return kPacMalformed;

  if (StartsNoCase(url, "file://")) {
    if (!local_allowed || StartsNoCase(url, "file:////")) {
      WLOG(1, "0W4POX5Yqpn", << "download_t::download refuses this file location");
      return kPacMalformed;
    }
    std::string path = url.substr(7);  // "file:///abs" keeps its root slash
    if (path.empty() || path[0] != '/') return kPacMalformed;
    int rv = download_file(path);
    WLOG(3, "nI3x1UByr8f", << "download_t::download file rv=" << rv << " m_data_len=" << m_buff.size());
    return rv;
  }
  if (!IsHttpUrl(url)) {
    WLOG(1, "tz6Pn4uac3K", << "download_t::download only http(s) locations are fetched");
    return kPacMalformed;
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    WLOG(1, "LdwRPFzBNqS", << "download_t::download failed to open Internet instance failed");
    return kPacOpenFailed;
  }
  Sink sink{&m_buff};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "WININET Download");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(platform::settings::GetInt("proxy.pac.download_connect_timeout_ms",
                                                                kDefaultConnectTimeoutMs)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(platform::settings::GetInt("proxy.pac.download_timeout_ms",
                                                                kDefaultTotalTimeoutMs)));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxScriptBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  if (rc == CURLE_OK && (status < 200 || status > 299)) {
    WLOG(1, "tC5X8kWAnmn", << "download_t::download failed to open download handle failed status=" << status);
    m_buff.clear();
    return kPacOpenFailed;
  }
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_UNSUPPORTED_PROTOCOL ||
      rc == CURLE_URL_MALFORMAT) {
    WLOG(1, "2xV4T8moWO1", << "download_t::download failed to open download handle failed curl=" << rc << " "
                            << error);
    m_buff.clear();
    return kPacOpenFailed;
  }
  if (rc != CURLE_OK || sink.too_big) {
    WLOG(1, "yeDQmwUGYi8", << "download_t::download not finished curl=" << rc << " too_big=" << sink.too_big
                            << " " << error);
    m_buff.clear();
    return kPacReadFailed;
  }
  m_finished = true;
  WLOG(3, "LEVC0Pfip4B", << "download_t::download finished m_data_len=" << m_buff.size());
  return kPacOk;
}

int download_t::detect_autoproxy_url(std::string& url) {
  std::string found;
  if (!win::DetectAutoProxyUrl(found, win::kAutoDetectDns) && !win::DetectAutoProxyUrl(found, win::kAutoDetectDhcp)) {
    WLOG(1, "XzoRzyFv23S", << "download_t::detect_autoproxy_download has not retrieve url");
    return kPacNoAutoScript;
  }
  if (!IsHttpUrl(trimmed(found))) {
    WLOG(1, "Ypu8y7n2lFa", << "download_t::detect_autoproxy_url discovered a location that is not http(s)");
    return kPacNoAutoScript;
  }
  url = trimmed(found);
  return kPacOk;
}

int download_t::detect_autoproxy_download(std::string& location) {
  int rv = detect_autoproxy_url(location);
  WLOG(3, "EgA3PEg9lFb", << "download_t::detect_autoproxy_download rv=" << rv
                          << " location=" << wnetutils::MaskUrlForLog(location));
  if (rv != kPacOk) return rv;
  return download(location, true);
}

}  // namespace xqv
