// The outgoing-request compliance check: flags requests that carry the maker's identifiers or keys
// to hosts outside the maker's service domains, and URLs that are too long. It only observes: a
// failed result goes to web-request telemetry, nobody acts on it.
//
// Thread-safe: `CheckRequest` reads the request and the checker's constant state only; the request
// hub calls it from whatever thread adds the request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

// The outcome of one check; every field starts as "passed".
struct wRegulatoryCheckResult {
  int32_t passed = 1;         // 0 when any check failed
  int32_t headerPassed = 1;   // 0 when a listed header is present
  Vek::CStringT<char> headerName;  // the first listed header found
  int32_t cookiePassed = 1;   // 0 when a listed cookie is present
  Vek::CStringT<char> cookieName;  // the first listed cookie found
  int32_t queryPassed = 1;    // 0 when a listed query key is present
  Vek::CStringT<char> queryKey;    // the first listed key found
  int32_t urlLengthPassed = 1;  // 0 for a URL longer than kMaxUrlLength
  int32_t urlLength = 0;        // the URL's length in characters
  uint8_t schemeKnown = 1;      // whether the scheme is http, https, imap or imaps
};

class WNET_EXPORT wRegulatoryChecker {
 public:
  // Longest URL that passes.
  static constexpr int kMaxUrlLength = 4096;

  wRegulatoryChecker();
  virtual ~wRegulatoryChecker();

  // Checks `request` (only read); a failed result is reported to web-request telemetry. A null
  // request passes.
  wRegulatoryCheckResult CheckRequest(QV_webservice::httprequest::IHttpRequest* request) const;

 private:
  std::vector<std::pair<std::string, std::string>> scheme_pairs_;
};
