/*
 * Sends one histogram sample for a finished file transfer whose kind and direction are reported.
 * ReportMidSizeTransfer lets through only downloads within a size window, MapTransferBucket copies
 * the needed fields out of the diagnostics and filters by kind and direction, and
 * ReportTransferSize builds the sample with its request record. The diagnostics are read under
 * their shared lock, which is released before the host services are called.
 */
#include "wNet/Telemetry/download_req_telemetry.h"

#include <memory>

#include "veklib/critical.h"
#include "wNet/Telemetry/host_telemetry.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {
namespace {

// The request record kind of the sample and the version it carries.
constexpr int32_t kRecordRequest = 56;
constexpr int64_t kRecordVersion = 2;
// Bucket upper bounds of the transfer-size histogram, and its four fixed numbers.
constexpr int64_t kSizeBounds[] = {1024, 10240, 51200, 102400, 204800, 512000, 1048576, 5242880, 10485760};
// Order matters: the first three entries become fixed_a to fixed_c of the sample and the last one
// its metric id.
constexpr int32_t kSampleFixed[] = {14, 7, 5, 14};
// Transfer kind numbers that are sampled, and the directions they may have.
constexpr int32_t kReportedKinds[] = {2, 3, 30, 31};
constexpr int32_t kLastDirection = 2;
// Downloads sampled by size: 1 MiB to 10 MiB, both included.
constexpr int64_t kMidSizeLow = 1048576;
constexpr int64_t kMidSizeHigh = 10485760;

}  // namespace

download_req_telemetry& download_req_telemetry::Instance() {
  static download_req_telemetry* instance = new download_req_telemetry();
  return *instance;
}

void download_req_telemetry::ReportTransferSize(int32_t direction, int64_t figure, const std::string& url,
                                                int64_t curlError, int32_t kindNumber, int32_t category) {
  IVorlAPMAPI* apm = GetAPMAPI();
  IVorlTelemetryAPI* telemetry = GetTelemetryAPI();
  if (apm == nullptr || telemetry == nullptr) return;
  ApmHistogramSample sample;
  sample.value = figure;
  sample.bucket_bounds.assign(std::begin(kSizeBounds), std::end(kSizeBounds));
  sample.fixed_a = kSampleFixed[0];
  sample.fixed_b = kSampleFixed[1];
  sample.fixed_c = kSampleFixed[2];
  sample.metric_id = kSampleFixed[3];
  TelemetryRecordList records;
  // Without a record the sample is still added, with an empty record list.
  if (std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(kRecordRequest)) {
    // The URL leaves the library only in its log form.
    Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
    // Without the URL utilities the text stays empty rather than falling back to the URL passed
    // in, and "masked_url" is then left out.
    const std::string masked = utils != nullptr ? utils->MaskUrlForLog(url) : std::string();
    record->SetText("url", masked);
    if (utils != nullptr) record->SetText("masked_url", masked);
    record->SetInt("error_code", curlError);
    record->SetInt("version", kRecordVersion);
    record->SetText("number", std::to_string(kindNumber));
    // Directions 0, 1 and 2 are reported as 1, 2 and 3.
    record->SetInt("transfer_kind", direction + 1);
    records.push_back(std::move(record));
  }
  apm->AddHistogramSample(std::string(), sample, records, category);
}

void MapTransferBucket(const FileTransferDiagnosticInfo& diagnostics) {
  int32_t kind = 0;
  int32_t direction = 0;
  int64_t figure = 0;
  int64_t curl_error = 0;
  std::string url;
  {
    // All fields are copied under one lock so that they belong to the same state of the transfer;
    // the URL becomes an owned string because it is used after the lock is gone.
    Vek::CAutoLock guard(DiagnosticsLock());
    kind = diagnostics.transfer_kind;
    direction = diagnostics.transfer_direction;
    figure = diagnostics.transfer_amount;
    curl_error = diagnostics.curl_code;
    url = std::string(diagnostics.masked_url.view());
  }
  if (std::find(std::begin(kReportedKinds), std::end(kReportedKinds), kind) == std::end(kReportedKinds)) return;
  if (direction < 0 || direction > kLastDirection) return;
  download_req_telemetry::Instance().ReportTransferSize(direction, figure, url, curl_error, kind, TelemetryCategory());
}

void WebRequestTelemetryReporter::ReportMidSizeTransfer(const std::shared_ptr<FileTransferDiagnosticInfo>& diagnostics) {
  if (diagnostics == nullptr) return;
  int64_t downloaded = 0;
  {
    Vek::CAutoLock guard(DiagnosticsLock());
    downloaded = diagnostics->downloaded_bytes;
  }
  // The window tests the downloaded bytes, whereas the sample's value is transfer_amount, a
  // separate field. 1048576 bytes pass, 1048575 do not.
  if (downloaded < kMidSizeLow || downloaded > kMidSizeHigh) return;
  // The lock from the block above is already released here; MapTransferBucket takes it again
  // itself.
  MapTransferBucket(*diagnostics);
}

}  // namespace wNet
