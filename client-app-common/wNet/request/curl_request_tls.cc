// CQVCUrlRequest: TLS verification through the TLS library, connection and content policies,
// time-outs and the transfer monitor record.
#include <memory>
#include <string>
#include <string_view>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/url_helpers.h"
#include "wbtls/logging.h"
#include "wbtls/tls_config.h"
#include "wnetutils/service_domains.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

// The text libcurl writes once a TLS connection is up: "SSL connection using TLSv1.2 / <cipher>".
constexpr std::string_view kSSLConnectionUsing = "SSL connection using";
// Where the version starts: after the marker and one blank.
constexpr size_t kVersionOffset = 21;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Writes the TLS library's warnings and errors into the memory log; routine lines are dropped.
class WBTLSLogger final : public wbtls::ILogger {
 public:
  WBTLSLogger() : wbtls::ILogger("curl") {}
  bool Accepts(int32_t level) const override { return level == wbtls::kLogWarning || level == wbtls::kLogError; }
  void Log(const int32_t& level, const std::string& line) override {
    if (level == wbtls::kLogWarning) {
      WLOG(2, "2EslGeB8oU4", << line);
    } else if (level == wbtls::kLogError) {
      WLOG(1, "2Eo3ZyduoBV", << line);
    }
  }
};

}  // namespace

void CQVCUrlRequest::InitSSLVerifyInfo(SSLVerifyInfo_s& info) {
  if (easy_ == nullptr) return;
  // The TLS library decides on certificates; libcurl's own checks would judge a second time.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
  InitSSLVerifyInfo_WBTLS(info);
}

void CQVCUrlRequest::InitSSLVerifyInfo_WBTLS(SSLVerifyInfo_s& info) {
  if (easy_ == nullptr) return;
  wbtls::TLSConfig config;
  config.SetLogger(std::make_shared<WBTLSLogger>());
  if (info.own_trust_store != 0 && downloading_request_ == 0) config.SetVerificationMode(1);
  if (info.fips != 0) config.SetFIPS(true);
  // The failure is still recorded (" (skipped)") and such a connection is never reused by a
  // verifying request.
  config.SetInsecureSkipVerify(info.verify == 0);
  if (info.ocsp == 0) config.SetOCSPMode(0);
  if (!info.no_revocation_hosts.IsEmpty()) {
    config.SetNoRevocationHostnames(Vek::WideToUtf8(info.no_revocation_hosts.view()));
  }
  if (!info.fingerprint_list.IsEmpty()) config.SetLegacyFingerprintWhitelist(info.fingerprint_list.str());
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  const bool makerService =
      utils != nullptr && utils->IsMakerDomainUrl(url_.view(), wnetutils::kIncludeDeveloperDomain);
  if (makerService) {
    if (expected_http_version_ >= CURL_HTTP_VERSION_3) config.SetMinTLSVersion(wbtls::kTLS13Version);
  }
  // Other servers keep the configuration's minimum (TLS 1.2); older protocol versions are not offered.
  config.SetVorlServer(makerService);
  // The server name is the URL's host; the common plain forms are sliced here, the rest left to
  // the binding's own parse.
  PlainHttpUrl plain;
  if (web_socket_ == 0 && SlicePlainHttpUrl(url_.view(), plain)) config.SetServerName(std::string(plain.host));
  tls_.Configure(easy_, TransportUrl(), config);
}

void CQVCUrlRequest::ParseSSLVersion(curl_infotype type, const char* text, unsigned size) {
  if (parse_ssl_version_ == 0 || text == nullptr || size == 0 || type != CURLINFO_TEXT) return;
  // libcurl's debug text has no terminator: look within `size` bytes only.
  const std::string_view view(text, size);
  const size_t marker = view.find(kSSLConnectionUsing);
  if (marker == std::string_view::npos) return;
  const size_t start = marker + kVersionOffset;
  if (start > view.size()) return;
  const size_t slash = view.find('/', start);
  if (slash == std::string_view::npos) return;
  const std::string_view version = Trim(view.substr(start, slash - start));
  int value = wNet::TLSVersion_Other;
  if (version == "TLSv1.2") {
    value = wNet::TLSVersion_1_2;
  } else if (version == "TLSv1.0") {
    value = wNet::TLSVersion_1_0;
  } else if (version == "TLSv1.1") {
    value = wNet::TLSVersion_1_1;
  }
  Vek::CAutoLock guard(lock_);
  tls_version_ = value;
}

void CQVCUrlRequest::SetConnectionPolicy(const ConnectionPolicy_s& policy) {
  // Credentials and "Authorization:" lines never follow a redirect to another scheme, host or
  // port: libcurl's own rule, which CURLOPT_UNRESTRICTED_AUTH would lift, so it is never set. The
  // same-origin policy is enforced by the redirect gate.
  if (policy.altsvc_enable != 0) EnableALTSVC(policy.altsvc_ctrl);
  Vek::CAutoLock guard(lock_);
  connection_policy_ = policy;
}

ConnectionPolicy_s CQVCUrlRequest::GetConnectionInfo() {
  Vek::CAutoLock guard(lock_);
  return connection_policy_;
}

void CQVCUrlRequest::SetContentPolicy(const ContentPolicy_s& policy) {
  content_policy_ = policy;
  if (policy.gzip != 0) (void)AddHeader(L"Accept-Encoding:gzip", L"", L"");  // without it the body comes plain
}

void CQVCUrlRequest::SetIsInDelay(int flag) {
  Vek::CAutoLock guard(lock_);
  in_delay_ = flag;
}

void CQVCUrlRequest::SetIsEmitted(int flag) {
  Vek::CAutoLock guard(lock_);
  emitted_ = flag;
}

void CQVCUrlRequest::SetTransferTimeout(unsigned seconds) {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT, static_cast<long>(seconds));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds));
}

void CQVCUrlRequest::SetConnectionTimeout(unsigned seconds) {
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds));
}

void CQVCUrlRequest::SetIPTypePreference(int preference) {
  ip_type_preference_ = preference;
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_IPRESOLVE, static_cast<long>(preference));
}

void CQVCUrlRequest::ReadMonitorInfo() {
  if (easy_ == nullptr) return;
  auto seconds = [this](CURLINFO info) {
    curl_off_t micros = 0;
    curl_easy_getinfo(easy_, info, &micros);
    return static_cast<double>(micros) / 1e6;
  };
  auto amount = [this](CURLINFO info) {
    curl_off_t value = 0;
    curl_easy_getinfo(easy_, info, &value);
    return static_cast<double>(value);
  };
  monitor_.total_time = seconds(CURLINFO_TOTAL_TIME_T);
  monitor_.namelookup_time = seconds(CURLINFO_NAMELOOKUP_TIME_T);
  monitor_.connect_time = seconds(CURLINFO_CONNECT_TIME_T);
  monitor_.appconnect_time = seconds(CURLINFO_APPCONNECT_TIME_T);
  monitor_.pretransfer_time = seconds(CURLINFO_PRETRANSFER_TIME_T);
  monitor_.starttransfer_time = seconds(CURLINFO_STARTTRANSFER_TIME_T);
  monitor_.redirect_time = seconds(CURLINFO_REDIRECT_TIME_T);
  monitor_.size_upload = amount(CURLINFO_SIZE_UPLOAD_T);
  monitor_.speed_upload = amount(CURLINFO_SPEED_UPLOAD_T);
  monitor_.size_download = amount(CURLINFO_SIZE_DOWNLOAD_T);
  monitor_.speed_download = amount(CURLINFO_SPEED_DOWNLOAD_T);
  monitor_.content_length_download = amount(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
  monitor_.content_length_upload = amount(CURLINFO_CONTENT_LENGTH_UPLOAD_T);
  long connects = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
  const int reused = (monitor_.total_time > 0 && connects == 0) ? 1 : 0;
  wNet::RecordTraceInt(diagnostic_, wNet::kTraceConnectionReused, reused);
  monitor_.valid = 1;
}

}  // namespace QV_webservice::httprequest
