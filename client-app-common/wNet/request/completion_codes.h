// Completion codes a request can end with besides libcurl's public CURLcode values.
#pragma once

#include <curl/curl.h>

namespace QV_webservice::httprequest {

// A name-resolution failure reported by the resolver build the host ships with libcurl; it is
// not a public CURLcode and counts as CURLE_COULDNT_RESOLVE_HOST wherever the code is judged.
inline constexpr int kCurlCodeResolverFailure = 998;

// True for the codes that mean the host name could not be resolved.
inline bool IsNameResolutionFailure(int code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == kCurlCodeResolverFailure;
}

}  // namespace QV_webservice::httprequest
