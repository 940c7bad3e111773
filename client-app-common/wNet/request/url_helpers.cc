#include "wNet/request/url_helpers.h"

#include <curl/curl.h>

#include <memory>

namespace QV_webservice::httprequest {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A parsed URL handle, or null when libcurl refuses the text.
UrlHandle Parse(const Vek::CStringT<char>& url) {
  UrlHandle handle(curl_url());
  if (!handle) return nullptr;
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return handle;
}

// Stores one part when libcurl gives it.
bool GetPart(CURLU* handle, CURLUPart part, Vek::CStringT<char>& out) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return false;
  out = value;
  curl_free(value);
  return true;
}

}  // namespace

bool ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                        Vek::CStringT<char>& path, Vek::CStringT<char>& query) {
  if (url.IsEmpty()) return false;
  const int separator = url.Find("://");
  if (separator < 0) return false;
  const int question = url.Find('?');
  if (question >= 0 && question < separator) return false;
  UrlHandle handle = Parse(url);
  if (!handle) return false;
  GetPart(handle.get(), CURLUPART_SCHEME, scheme);
  GetPart(handle.get(), CURLUPART_HOST, host);
  Vek::CStringT<char> rawPath;
  if (GetPart(handle.get(), CURLUPART_PATH, rawPath)) {
    if (rawPath.StartsWith("/")) rawPath.Delete(0, 1);
    path = rawPath;
  }
  GetPart(handle.get(), CURLUPART_QUERY, query);
  return true;
}

bool ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                Vek::CStringT<char>& host, Vek::CStringT<char>& path, Vek::CStringT<char>& query,
                                Vek::CStringT<char>& port) {
  if (!ParseUrlComponents(url, scheme, host, path, query)) return false;
  UrlHandle handle = Parse(url);
  if (handle) GetPart(handle.get(), CURLUPART_PORT, port);
  return true;
}

Vek::CStringT<char> MakeSchemeHostUrl(const Vek::CStringT<char>& url) {
  Vek::CStringT<char> full = url;
  const bool prefixed = url.Find("://") < 0;
  if (prefixed) full = "https://" + url;
  UrlHandle handle = Parse(full);
  if (!handle) return full;
  Vek::CStringT<char> scheme;
  Vek::CStringT<char> host;
  GetPart(handle.get(), CURLUPART_SCHEME, scheme);
  GetPart(handle.get(), CURLUPART_HOST, host);
  if (prefixed) return host;
  return scheme + "://" + host;
}

}  // namespace QV_webservice::httprequest
