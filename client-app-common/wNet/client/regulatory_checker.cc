#include "wNet/client/regulatory_checker.h"

#include <array>
#include <string_view>

#include "veklib/utf8.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/client/url_parser.h"
#include "wNet/request/http_request.h"
#include "wnetutils/vorl_url_utils.h"

namespace {

constexpr std::array<const char*, 13> kHeaders = {
    "wak", "wpk", "wmk", "wck", "qx_aid", "QX-SESS-KEY", "_QX_MTG_TRACK_ID",
    "QX-CID", "QX-DID", "X-Auth-Wak", "QX-WP-SOURCE", "QX-DINFO", "QX-JACID"};
constexpr std::array<const char*, 7> kCookies = {"wak", "wpk", "wmk", "wck", "qx_aid", "QX-SESS-KEY",
                                                 "_QX_MTG_TRACK_ID"};
constexpr std::array<std::string_view, 4> kQueryKeys = {"wak", "qx-cid", "qx_aid", "QX-SESS-KEY"};

// The query text of `url` as the URL parser gives it.
std::string QueryOf(const std::string& url) {
  QV_webservice::UrlParser* parser = QV_webservice::UrlParser::Create();
  if (parser == nullptr) return {};
  std::string query;
  if (parser->SetUrl(Vek::Utf8ToWide(url)) == 0) query = Vek::WideToUtf8(parser->GetQuery());
  parser->decrement();
  return query;
}

}  // namespace

wRegulatoryChecker::wRegulatoryChecker() : scheme_pairs_{{"http", "https"}, {"imap", "imaps"}} {}

wRegulatoryChecker::~wRegulatoryChecker() = default;

wRegulatoryCheckResult wRegulatoryChecker::CheckRequest(QV_webservice::httprequest::IHttpRequest* request) const {
  wRegulatoryCheckResult result;
  if (request == nullptr) return result;
  const std::string url = request->GetUrl().str();
  result.urlLength = url.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(url.size());
  if (url.size() > static_cast<size_t>(kMaxUrlLength)) {
    result.urlLengthPassed = 0;
    result.passed = 0;
  }

  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  const bool maker = utils != nullptr && utils->IsMakerDomainUrl(url, 0);

  result.schemeKnown = 0;
  wnetutils::UrlParts parts;
  if (utils != nullptr && utils->SplitUrl(url, parts)) {
    for (const auto& [plain, secure] : scheme_pairs_) {
      if (parts.scheme == plain || parts.scheme == secure) result.schemeKnown = 1;
    }
  }

  if (utils != nullptr && !maker) {
    for (const char* name : kHeaders) {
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
    const std::string query = QueryOf(url);
    for (std::string_view key : kQueryKeys) {
      std::string needle(key);
      needle += '=';
      if (query.find(needle) != std::string::npos) {
        result.queryPassed = 0;
        result.queryKey = Vek::CStringT<char>(key);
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
    wNet::WebRequestTelemetryReporter::GetInstance().ReportRegulatoryViolation(report);
  }
  return result;
}
