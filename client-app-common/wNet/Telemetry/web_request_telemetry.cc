#include "wNet/Telemetry/web_request_telemetry.h"

#include "ambit/log.h"

namespace wNet {

WebRequestTelemetryReporter& WebRequestTelemetryReporter::GetInstance() {
  static WebRequestTelemetryReporter instance;
  return instance;
}

void WebRequestTelemetryReporter::SetNetworkWord(int word) {
  std::lock_guard guard(lock_);
  network_word_ = word != 0 ? 1 : 0;
}

void WebRequestTelemetryReporter::ReportThreadFreeze(const std::string& worker, const std::string& url,
                                                     const std::string& function, int line) {
  std::lock_guard guard(lock_);
  if (network_word_ != 0) return;
  WLOG(2, "Tr5fZq2MxK7", << "thread freeze: worker " << worker << " url " << url << " at " << function << ":" << line);
  freezes_.push_back(ThreadFreezeReport{worker, url, function, line});
}

std::vector<WebRequestTelemetryReporter::ThreadFreezeReport> WebRequestTelemetryReporter::ThreadFreezeReports() {
  std::lock_guard guard(lock_);
  return freezes_;
}

void WebRequestTelemetryReporter::ReportRegulatoryViolation(const RegulatoryViolationReport& report) {
  std::lock_guard guard(lock_);
  WLOG(2, "TrRegViol01", << "compliance violation: url " << report.url << " header '" << report.headerName
                         << "' cookie '" << report.cookieName << "' query '" << report.queryKey << "' length "
                         << report.urlLength);
  violations_.push_back(report);
}

std::vector<WebRequestTelemetryReporter::RegulatoryViolationReport>
WebRequestTelemetryReporter::RegulatoryViolationReports() {
  std::lock_guard guard(lock_);
  return violations_;
}

void WebRequestTelemetryReporter::ReportUnfinishedRequest(const std::string& url, int32_t httpCode, int32_t curlError,
                                                          int32_t makerError, const std::string& moduleBase) {
  std::lock_guard guard(lock_);
  if (network_word_ != 0) return;
  UnfinishedRequestReport report;
  report.url = url;
  report.http_code = httpCode;
  report.error_code = curlError == -1 ? 0 : curlError;
  if (makerError != -1) report.maker_error = std::to_string(makerError);
  report.module_base = moduleBase;
  WLOG(2, "TrUnfinish1", << "unfinished request: url " << url << " http " << httpCode << " curl " << report.error_code);
  unfinished_.push_back(std::move(report));
}

std::vector<WebRequestTelemetryReporter::UnfinishedRequestReport>
WebRequestTelemetryReporter::UnfinishedRequestReports() {
  std::lock_guard guard(lock_);
  return unfinished_;
}

void WebRequestTelemetryReporter::ClearForTesting() {
  std::lock_guard guard(lock_);
  unfinished_.clear();
  freezes_.clear();
  violations_.clear();
  network_word_ = 0;
}

}  // namespace wNet
