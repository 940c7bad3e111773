/*
 * Runs one blocking libcurl transfer and gathers what came back in a FetchResult. Fetch makes a
 * new handle for each call, so no connection is reused between calls. During curl_easy_perform
 * libcurl runs both callbacks on the calling thread, and they fill the same result object.
 */
#include "curl_fetch.h"

namespace wnet_test {
namespace {

// The body arrives in fragments, hence the append. Returning fewer bytes than were offered would
// make libcurl abort the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<FetchResult*>(user)->body.append(data, size * count);
  return size * count;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<FetchResult*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    result->headers.clear();  // a new response (after a redirect or 100 Continue)
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    // Spaces after the colon are skipped, and a header without a value is kept with an empty
    // string.
    size_t value = line.find_first_not_of(' ', colon + 1);
    result->headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  return size * count;
}

}  // namespace

FetchResult Fetch(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  // Zeroed so that a transfer without an error message reports an empty text.
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  for (const std::string& r : options.resolve) resolve = curl_slist_append(resolve, r.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The asterisk disables proxies, including ones from the environment, so loopback requests go
  // straight to the server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    // Drops the default certificate directory so that it cannot add roots to ca_file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (!options.body.empty() || options.method == "POST") {
    // Libcurl does not copy this buffer, so options.body must stay alive until the transfer ends.
    // The explicit size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }
  // Replaces only the method word, so a PUT body still travels by way of the POST fields above.
  if (!options.method.empty()) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.error = error;
  // The handle refers to both lists, so it goes first.
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return result;
}

}  // namespace wnet_test
