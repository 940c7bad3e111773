#include "wNet/client/regulatory_checker.h"

#include <array>
#include <cstring>

#include <curl/curl.h>
#include <string_view>

#include "veklib/utf8.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/http_request.h"
#include "wNet/request/url_helpers.h"
#include "wnetutils/vorl_url_utils.h"

namespace {

constexpr std::array<const char*, 13> kHeaders = {
    "wak", "wpk", "wmk", "wck", "qx_aid", "QX-SESS-KEY", "_QX_MTG_TRACK_ID",
    "QX-CID", "QX-DID", "X-Auth-Wak", "QX-WP-SOURCE", "QX-DINFO", "QX-JACID"};
// The text six of the listed header names share.
constexpr const char* kQxMark = "QX-";
constexpr std::array<const char*, 7> kCookies = {"wak", "wpk", "wmk", "wck", "qx_aid", "QX-SESS-KEY",
                                                 "_QX_MTG_TRACK_ID"};
constexpr std::array<std::string_view, 4> kQueryKeys = {"wak", "qx-cid", "qx_aid", "QX-SESS-KEY"};
// The same keys as they appear in a query, followed by "=".
constexpr std::array<std::string_view, 4> kQueryNeedles = {"wak=", "qx-cid=", "qx_aid=", "QX-SESS-KEY="};

// Scheme and query of `url` through libcurl's URL interface (the URL parser's own parse, kept in
// UTF-8: the check runs for every request and needs no wide text). False when libcurl refuses it.
// A URL libcurl takes without a default scheme names its scheme before the first ":", which
// libcurl gives back lower-cased; it is read from the text, sparing a copy from libcurl. The
// common plain http(s) forms are sliced without libcurl, with the same answer.
bool SchemeAndQuery(std::string_view url, const char* text, std::string& scheme, std::string& query) {
  QV_webservice::httprequest::PlainHttpUrl plain;
  if (QV_webservice::httprequest::SlicePlainHttpUrl(url, plain)) {
    scheme.assign(plain.secure ? "https" : "http");
    query.assign(plain.query);
    return true;
  }
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  const bool parsed = curl_url_set(handle, CURLUPART_URL, text, 0) == CURLUE_OK;
  if (parsed) {
    scheme.assign(url.substr(0, url.find(':')));
    for (char& c : scheme) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_QUERY, &part, 0) == CURLUE_OK && part != nullptr) query = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return parsed;
}

}  // namespace

wRegulatoryChecker::wRegulatoryChecker() : scheme_pairs_{{"http", "https"}, {"imap", "imaps"}} {}

wRegulatoryChecker::~wRegulatoryChecker() = default;

wRegulatoryCheckResult wRegulatoryChecker::CheckRequest(QV_webservice::httprequest::IHttpRequest* request) const {
  wRegulatoryCheckResult result;
  if (request == nullptr) return result;
  // Read in place: the request is not changed while it is checked, and the check runs for every
  // request, so it makes no copy of the URL.
  const Vek::CStringT<char>& text = request->GetUrl();
  const std::string_view url = text.view();
  result.urlLength = url.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(url.size());
  if (url.size() > static_cast<size_t>(kMaxUrlLength)) {
    result.urlLengthPassed = 0;
    result.passed = 0;
  }

  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  const bool maker = utils != nullptr && utils->IsMakerDomainUrl(url, 0);

  // The scheme comes from the same parse as the query where there is one (foreign URLs), else
  // from the URL utility's split.
  std::string scheme;
  std::string query;
  bool split = utils != nullptr && !maker && SchemeAndQuery(url, text.c_str(), scheme, query);
  if (!split && utils != nullptr) {
    wnetutils::UrlParts parts;
    split = utils->SplitUrl(url, parts);
    scheme = std::move(parts.scheme);
  }
  result.schemeKnown = 0;
  if (split) {
    for (const auto& [plain, secure] : scheme_pairs_) {
      if (scheme == plain || scheme == secure) result.schemeKnown = 1;
    }
  }

  if (utils != nullptr && !maker) {
    // Six listed names hold "QX-": when no header line does, none of them can be there, and the
    // six searches are left out (the first name found, in list order, stays the same).
    const bool qx = request->HeaderFind(kQxMark) != 0;
    for (const char* name : kHeaders) {
      if (!qx && std::strstr(name, kQxMark) != nullptr) continue;
      if (request->HeaderFind(name) != 0) {
        result.headerPassed = 0;
        result.headerName = name;
        result.passed = 0;
        break;
      }
    }
    for (const char* name : kCookies) {
      if (request->CookieFind(name) != 0) {
        result.cookiePassed = 0;
        result.cookieName = name;
        result.passed = 0;
        break;
      }
    }
    for (size_t i = 0; i < kQueryKeys.size(); ++i) {
      if (query.find(kQueryNeedles[i]) != std::string::npos) {
        result.queryPassed = 0;
        result.queryKey = Vek::CStringT<char>(kQueryKeys[i]);
        result.passed = 0;
        break;
      }
    }
  }

  if (result.passed == 0) {
    wNet::WebRequestTelemetryReporter::RegulatoryViolationReport report;
    report.url = utils != nullptr ? utils->MaskUrlForLog(url) : std::string();
    report.headerName = result.headerName.str();
    report.cookieName = result.cookieName.str();
    report.queryKey = result.queryKey.str();
    report.urlLength = result.urlLength;
    report.schemeKnown = result.schemeKnown;
    report.urlLengthFailed = result.urlLengthPassed == 0 ? 1 : 0;
    report.excluded = request->IsExcludedFromTelemetry();
    wNet::WebRequestTelemetryReporter::GetInstance().ReportRegulatoryViolation(report);
  }
  return result;
}
