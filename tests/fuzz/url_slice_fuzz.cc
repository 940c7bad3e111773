// The plain http(s) URL slice against libcurl's URL interface: whatever text it takes, libcurl
// takes too and gives the same host and query.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wNet/request/url_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  if (url.find('\0') != std::string::npos) return 0;
  QV_webservice::httprequest::PlainHttpUrl slice;
  if (!QV_webservice::httprequest::SlicePlainHttpUrl(url, slice)) return 0;
  CURLU* handle = curl_url();
  if (handle == nullptr) return 0;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) __builtin_trap();
  std::string host;
  std::string query;
  char* part = nullptr;
  if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) host = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(handle, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part != nullptr) query = part;
  curl_free(part);
  curl_url_cleanup(handle);
  if (host != slice.host || query != slice.query) __builtin_trap();
  return 0;
}
