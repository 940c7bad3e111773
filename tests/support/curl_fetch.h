// A plain libcurl client for the kit's self-tests: one blocking transfer with a bounded time.
#pragma once

#include "http_script.h"

#include <curl/curl.h>

#include <string>
#include <vector>

namespace wnet_test {

struct FetchOptions {
  std::string method;                // empty: GET, or POST when a body is given
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // CURLOPT_CAINFO; peer and host verification stay on
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries, e.g. "localhost:443:127.0.0.1"
  bool follow_redirects = false;
  long timeout_ms = 10000;
};

struct FetchResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  HeaderList headers;  // response headers of the last response, in order
  std::string error;   // libcurl's error text
};

FetchResult Fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace wnet_test
