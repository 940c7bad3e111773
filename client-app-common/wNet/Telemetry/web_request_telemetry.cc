#include "wNet/Telemetry/web_request_telemetry.h"

#include "ambit/log.h"
#include "vekbiz/process_type.h"

namespace wNet {
namespace {

// Process type whose telemetry carries its own category.
constexpr int kProcessTypeWithOwnCategory = 2;
constexpr int32_t kCategoryOwn = 4;
constexpr int32_t kCategoryDefault = 3;

}  // namespace

int32_t TelemetryCategory() {
  return Vek::GetProcessType() == kProcessTypeWithOwnCategory ? kCategoryOwn : kCategoryDefault;
}

void AddCommonRecords(IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
  for (int32_t kind : telemetry_ids::kCommonRecordKinds) {
    if (std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(kind)) records.push_back(std::move(record));
  }
}

void SendTelemetryEvent(int32_t event_id, const std::function<void(IVorlTelemetryAPI*, TelemetryRecordList&)>& fill,
                        int32_t last_header_word) {
  IVorlAPMAPI* apm = GetAPMAPI();
  IVorlTelemetryAPI* telemetry = GetTelemetryAPI();
  if (apm == nullptr || telemetry == nullptr) return;
  ApmEventHeader header;
  header.category = TelemetryCategory();
  header.event_id = event_id;
  header.last = last_header_word;
  TelemetryRecordList records;
  if (fill) fill(telemetry, records);
  AddCommonRecords(telemetry, records);
  apm->SendEvent(header, records);
}

void WebRequestTelemetryReporter::ReportHubLimiterEvent(int kind) {
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return;
  if (kind == HubLimiterEvent_Refused) {
    (void)apm->Count(telemetry_ids::kCounterHubLimiterRefused, 1, 0, TelemetryCategory());
  } else if (kind == HubLimiterEvent_Redispatched) {
    (void)apm->Count(telemetry_ids::kCounterHubLimiterRedispatched, 1, 0, TelemetryCategory());
  }
}

void WebRequestTelemetryReporter::ReportLaneSwitch(int kind, int64_t count, const std::string& from_lane,
                                                   const std::string& to_lane, int64_t fifth_value) {
  SendTelemetryEvent(telemetry_ids::kEventLaneSwitch, [&](IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
    std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordLaneSwitch);
    if (record == nullptr) return;
    record->SetInt("value", fifth_value);
    record->SetInt("switch_kind", kind);
    record->SetText("from_lane", from_lane);
    record->SetText("to_lane", to_lane);
    record->SetInt("count", count);
    records.push_back(std::move(record));
  });
}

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

void WebRequestTelemetryReporter::ClearForTesting() {
  std::lock_guard guard(lock_);
  freezes_.clear();
  violations_.clear();
  network_word_ = 0;
}

}  // namespace wNet
