/*
 * Turns finished, unfinished, frozen and rule-breaking web requests into events, counters and
 * histogram samples for the host's telemetry services. ReportFinishedRequest is the entry for a
 * completed request and runs the separate reports, each with its own filters. Event reports go
 * through SendTelemetryEvent, which looks the services up, lets a callback add records, appends
 * the common ones and sends them; counters and the latency histogram call the APM service
 * directly. The reporter's lock guards the kept report lists, the network word is an atomic that
 * silences many of the reports, and file-transfer figures are read under DiagnosticsLock.
 */
#include "wNet/Telemetry/web_request_telemetry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>

#include "ambit/log.h"
#include "settings/settings.h"
#include "vekbiz/feature_toggle.h"
#include "vekbiz/process_type.h"
#include "veklib/clock.h"
#include "veklib/critical.h"
#include "veklib/utf8.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/trace_points.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {
namespace {

// Process type whose telemetry carries its own category.
constexpr int kProcessTypeWithOwnCategory = 2;
constexpr int32_t kCategoryOwn = 4;
constexpr int32_t kCategoryDefault = 3;
// Counters of the download and upload outcome always carry this category.
constexpr int32_t kCategoryTransfer = 3;

// The request record's version.
constexpr int64_t kRecordVersion = 2;
// Maker error code of requests that send no error counters.
constexpr uint32_t kMakerErrorExcluded = 100003000;
// libcurl results the reports look at.
constexpr int kCurlWriteError = 23;
// A result in this list makes ReportFinishedRequest pass flag 0 to ReportUrlPathError; any other
// result, success included, passes 1. So 28 gives 0, while 0 and 23 give 1.
constexpr int kCurlResultsOfUrlPathFlagZero[] = {5, 6, 7, 28, 55, 56, 998};
// HTTP statuses the reports look at.
constexpr int kHttpOk = 200;
constexpr int kHttpPartialContent = 206;
// Compared with "greater than", so 400 itself is not counted as a failed status while 401 is.
constexpr int kHttpClientErrorFloor = 400;
constexpr int kHttpRangeNotSatisfiable = 416;
// Transfer types of the request-error report.
constexpr int kTransferTypeUpload = 2;
constexpr int kTransferTypeDownload = 4;
// Kinds and sub-kinds of the request-error events.
constexpr int32_t kKindDownload = 1;
constexpr int32_t kKindTransfer = 2;
constexpr int32_t kSubKindCommuter = 1;
constexpr int32_t kSubKindDownload = 4;
constexpr int32_t kSubKindUpload = 6;
// The slow band of total cost, ms: [low, high).
constexpr int64_t kSlowLowMs = 10'000;
// Exclusive: a total of 29,999 ms is still in the band and 30,000 ms is not.
constexpr int64_t kSlowHighMs = 30'000;
// Transfer statistics: third figure at most this, downloaded size above that.
constexpr int64_t kStatsThirdFigureMax = 10'239;
// Exclusive as well: a transfer of exactly 1,048,576 bytes is not reported, one byte more can be.
constexpr int64_t kStatsDownloadedFloor = 1'048'576;
// Latency histogram: bucket bounds and its four fixed numbers.
constexpr int64_t kLatencyBounds[] = {5, 100, 200, 300, 500, 1000, 3000, 5000, 10000};
// Used by position in ReportLatencyHistogram: the first three become fixed_a, fixed_b and fixed_c,
// the last the sample's metric id.
constexpr int32_t kLatencyFixed[] = {14, 7, 5, 2};
// Sampling: wall-clock milliseconds modulo this, at most the second.
constexpr int64_t kSampleModulo = 100;
// Inclusive, so the remainders 0 to 10 pass: 11 of every 100 milliseconds.
constexpr int64_t kSampleMax = 10;
// Metric ids of the metric records, in their order.
constexpr int32_t kMetricWaitingQueue = 24;
constexpr int32_t kMetricDns = 19;
constexpr int32_t kMetricTcp = 22;
constexpr int32_t kMetricTls = 20;
constexpr int32_t kMetricProxyWait = 21;
constexpr int32_t kMetricFirstByte = 358;
constexpr int32_t kMetricResponseQueue = 27;
constexpr int32_t kMetricTotal = 23;
constexpr int32_t kMetricTransferValue = 31;
// Multiplying by this can leave the 32-bit range, which is why AddMetricRecords clamps: 2,147,483
// still fits, 2,147,484 does not.
constexpr int32_t kProxyWaitFactor = 1000;
// IP family numbers of the request record.
constexpr int64_t kIpFamily4 = 1;
constexpr int64_t kIpFamily6 = 2;
// Transfer kind of the transfer record by direction 0, 1, 2.
constexpr int64_t kTransferKindByDirection[] = {1, 2, 3};

// Gives an empty text when the URL helper is absent; the raw URL is never returned in its place,
// since it would end up in logs and records.
std::string LogFormOf(const std::string& url) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  return utils != nullptr ? utils->MaskUrlForLog(url) : std::string();
}

// One metric record; `field` names the value's type ("value_i32" or "value_i64").
void AddMetric(IVorlTelemetryAPI* telemetry, int32_t id, const char* field, int64_t value,
               TelemetryRecordList& records) {
  std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordMetric);
  // A kind the host does not make only drops this one metric; the caller carries on with the next.
  if (record == nullptr) return;
  record->SetInt("metric_id", id);
  record->SetInt(field, value);
  records.push_back(std::move(record));
}
// The 32-bit and 64-bit forms differ only in the field name the value is stored under; both go
// through the same SetInt.
void AddMetric32(IVorlTelemetryAPI* telemetry, int32_t id, int32_t value, TelemetryRecordList& records) {
  AddMetric(telemetry, id, "value_i32", value, records);
}
void AddMetric64(IVorlTelemetryAPI* telemetry, int32_t id, int64_t value, TelemetryRecordList& records) {
  AddMetric(telemetry, id, "value_i64", value, records);
}

// A trace point that was never recorded reads as 0, so the result cannot tell "not recorded" from
// a recorded zero. Callers that need the difference must ask HasTracePoint themselves, as
// ReportUrlPathError does.
int64_t RecordedNumber(const RequestDiagnosticInfo& diagnostics, int id) {
  return diagnostics.HasTracePoint(id) ? diagnostics.GetTraceNumber(id) : 0;
}

// The transfer kind number of a request's file-transfer diagnostics, 0 without.
int32_t TransferKindNumber(const std::shared_ptr<FileTransferDiagnosticInfo>& transfer) {
  if (transfer == nullptr) return 0;
  // The transfer's figures are shared with other code under this lock, so even this single number
  // is read while holding it.
  Vek::CAutoLock guard(DiagnosticsLock());
  return transfer->transfer_kind;
}

// An event of a request's metric records, its request record and the common records.
void SendRequestMetricsEvent(int32_t event_id, QV_webservice::httprequest::IHttpRequest* request) {
  // Held by reference, so the request has to stay alive until the event is sent. That holds
  // because SendTelemetryEvent runs the callback before it returns.
  const RequestDiagnosticInfo& diagnostics = request->GetDiagnosticRecord();
  const std::string url = request->GetUrl().str();
  SendTelemetryEvent(event_id, [&](IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
    AddMetricRecords(telemetry, diagnostics, records);
    AddRequestRecord(telemetry, diagnostics, url, records);
  });
}

}  // namespace

// Process type 2 gets category 4, every other type gets 3. The value is worked out on each call
// and goes into event headers and most counters.
int32_t TelemetryCategory() {
  return Vek::GetProcessType() == kProcessTypeWithOwnCategory ? kCategoryOwn : kCategoryDefault;
}

// Tries each common kind in turn and leaves out those for which the host returns null, so the list
// may grow by fewer records than there are kinds.
void AddCommonRecords(IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
  for (int32_t kind : telemetry_ids::kCommonRecordKinds) {
    if (std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(kind)) records.push_back(std::move(record));
  }
}

// Builds and sends one event on the calling thread. The callback runs before this returns, which
// is what lets callers capture their locals by reference; putting the call off to another thread
// would leave those references dangling. The last header word goes into the header as given.
void SendTelemetryEvent(int32_t event_id, const std::function<void(IVorlTelemetryAPI*, TelemetryRecordList&)>& fill,
                        int32_t last_header_word) {
  IVorlAPMAPI* apm = GetAPMAPI();
  IVorlTelemetryAPI* telemetry = GetTelemetryAPI();
  // Both services are needed: one makes the records, the other takes the event. Without either,
  // the callback is not run at all, so it must not do work that has to happen regardless.
  if (apm == nullptr || telemetry == nullptr) return;
  ApmEventHeader header;
  header.category = TelemetryCategory();
  header.event_id = event_id;
  header.last = last_header_word;
  TelemetryRecordList records;
  if (fill) fill(telemetry, records);
  // Comes after the callback, so the event's own records precede the common ones. The event goes
  // out even when the callback added nothing.
  AddCommonRecords(telemetry, records);
  apm->SendEvent(header, records);
}

// Adds 1 to the counter matching the kind; any other kind is ignored. The network word does not
// hold this report back.
void WebRequestTelemetryReporter::ReportHubLimiterEvent(int kind) {
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return;
  if (kind == HubLimiterEvent_Refused) {
    (void)apm->Count(telemetry_ids::kCounterHubLimiterRefused, 1, 0, TelemetryCategory());
  } else if (kind == HubLimiterEvent_Redispatched) {
    (void)apm->Count(telemetry_ids::kCounterHubLimiterRedispatched, 1, 0, TelemetryCategory());
  }
}

// Sends one event with a single lane-switch record of the five values. If the host does not make
// that record, the event still goes out with the common records only.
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
  // Never destroyed: workers may still report while the process ends.
  static WebRequestTelemetryReporter* const instance = new WebRequestTelemetryReporter;
  return *instance;
}

WebRequestTelemetryReporter::WebRequestTelemetryReporter() { InitSlowRequestQuota(); }

// Registers the one strategy that CheckSlowRequestQuota later asks about. The quota gets pointers
// to the collector and handler members, so these must live as long as the quota; they do, since
// the single reporter is never destroyed.
void WebRequestTelemetryReporter::InitSlowRequestQuota() {
  RateLimitFramework::RateLimitStrategy strategy;
  strategy.type = report_quota::kStrategyType;
  strategy.count = report_quota::kCount;
  strategy.window_ms = report_quota::kWindowMs;
  strategy.extra = report_quota::kFourthValue;
  (void)quota_.addStrategy(strategy, &quota_collector_, &quota_handler_);
}

// One strategy and one key serve both slow requests and transfer statistics, so the two kinds of
// report share a single allowance. Callers ask last, after their other filters, so that a request
// which would not be reported anyway never reaches the quota.
bool WebRequestTelemetryReporter::CheckSlowRequestQuota() {
  return quota_.checkLimit(report_quota::kStrategyType, report_quota::kKey);
}

bool WebRequestTelemetryReporter::IsExtraTelemetryEnabled() {
  // Asked twice for every finished request: the answer is kept until the settings change.
  static std::atomic<uint64_t> kept{0};
  return platform::settings::KeptAnswer(kept, [] {
    std::string text;
    // A failed query and an empty text both count as off.
    if (!Vek::QueryFeatureToggle("add_more_wnet_telemetry", "web", text) || text.empty()) return false;
    constexpr std::string_view kOn = "true";
    // Accepts "true" in any letter case but nothing longer or shorter: "TRUE" turns it on, "true "
    // with a trailing blank does not. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values.
    return text.size() == kOn.size() && std::equal(text.begin(), text.end(), kOn.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
}

// Relaxed order is enough, as the word stands alone and no other data is published through it. A
// report running while the word changes may see either value.
int32_t WebRequestTelemetryReporter::NetworkWord() const { return network_word_.load(std::memory_order_relaxed); }

// Any nonzero word is stored as 1. While it is set, thread-freeze, violation, unfinished, slow,
// transfer-statistics, URL-path and sampled reports are dropped; hub-limiter, lane-switch,
// latency, timeout-strategy and request-error reports do not look at it.
void WebRequestTelemetryReporter::SetNetworkWord(int word) {
  network_word_.store(word != 0 ? 1 : 0, std::memory_order_relaxed);
}

// Logs the freeze, keeps it for ThreadFreezeReports and sends it as an event. A freeze without a
// worker or function name is dropped before any of these, as is one arriving while the network
// word is set.
void WebRequestTelemetryReporter::ReportThreadFreeze(const std::string& worker, const std::string& url,
                                                     const std::string& function, int line) {
  if (worker.empty() || function.empty() || NetworkWord() != 0) return;
  // The freeze monitor's URL may carry query values: only its log form leaves the library.
  const std::string masked = LogFormOf(url);
  WLOG(2, "Tr5fZq2MxK7", << "thread freeze: worker " << worker << " url " << masked << " at " << function << ":" << line);
  {
    // The lock covers only the list. It is released before the event is sent, so no host service
    // is called while it is held.
    std::lock_guard guard(lock_);
    freezes_.push_back(ThreadFreezeReport{worker, masked, function, line});
  }
  SendTelemetryEvent(
      telemetry_ids::kEventThreadFreeze,
      [&](IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
        std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordThreadFreeze);
        if (record == nullptr) return;
        record->SetInt("line", line);
        record->SetText("thread_name", worker);
        record->SetText("function", function);
        record->SetText("url", masked);
        records.push_back(std::move(record));
      },
      telemetry_ids::kThreadFreezeHeaderWord);
}

// Returns a copy taken under the lock, so the caller can walk it while workers add further
// freezes.
std::vector<WebRequestTelemetryReporter::ThreadFreezeReport> WebRequestTelemetryReporter::ThreadFreezeReports() {
  std::lock_guard guard(lock_);
  return freezes_;
}

// Sends up to two records in one event: a request record for the URL and a regulatory record for
// what was found. Each is created on its own, so a host that makes only one kind still gets that
// one.
void WebRequestTelemetryReporter::ReportRegulatoryViolation(const RegulatoryViolationReport& report) {
  if (report.excluded != 0 || NetworkWord() != 0) return;
  WLOG(2, "TrRegViol01", << "compliance violation: url " << report.url << " header '" << report.headerName
                         << "' cookie '" << report.cookieName << "' query '" << report.queryKey << "' length "
                         << report.urlLength);
  {
    std::lock_guard guard(lock_);
    violations_.push_back(report);
  }
  SendTelemetryEvent(telemetry_ids::kEventRegulatoryViolation, [&](IVorlTelemetryAPI* telemetry,
                                                                    TelemetryRecordList& records) {
    if (std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordRequest)) {
      record->SetInt("error_code", 0);
      record->SetText("url", report.url);
      if (!report.url.empty() && GetVorlUrlUtils() != nullptr) record->SetText("masked_url", report.url);
      records.push_back(std::move(record));
    }
    std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordRegulatory);
    if (record == nullptr) return;
    record->SetInt("first", 0);
    // Only the findings that apply are written, each together with its zero-valued partner field.
    // A report with nothing but the query key "uid" yields first, query_key and query_key_zero,
    // and no url_length, cookie or header fields.
    if (report.urlLengthFailed != 0) {
      record->SetInt("url_length", report.urlLength);
      record->SetInt("url_length_zero", 0);
    }
    if (!report.queryKey.empty()) {
      record->SetText("query_key", report.queryKey);
      record->SetInt("query_key_zero", 0);
    }
    if (!report.cookieName.empty()) {
      record->SetText("cookie_name", report.cookieName);
      record->SetInt("cookie_name_zero", 0);
    }
    if (!report.headerName.empty()) {
      record->SetText("header_name", report.headerName);
      record->SetInt("header_name_zero", 0);
    }
    records.push_back(std::move(record));
  });
}

std::vector<WebRequestTelemetryReporter::RegulatoryViolationReport>
WebRequestTelemetryReporter::RegulatoryViolationReports() {
  std::lock_guard guard(lock_);
  return violations_;
}

// Also sets the network word back to 0, so reports it held back flow again. The quota and the kept
// toggle answer are not reset, so they carry over from one test to the next.
void WebRequestTelemetryReporter::ClearForTesting() {
  std::lock_guard guard(lock_);
  unfinished_.clear();
  freezes_.clear();
  violations_.clear();
  network_word_.store(0, std::memory_order_relaxed);
}

// Keeps and sends a report of a request that never completed, using the request-record kind. The
// URL is written as given, so callers must pass the log form and not the raw address.
void WebRequestTelemetryReporter::ReportUnfinishedRequest(const std::string& url, int32_t httpCode, int32_t curlError,
                                                          int32_t makerError, const std::string& moduleBase) {
  // The record's URL is already its log form.
  using telemetry_ids::kEventUnfinishedRequest;
  using telemetry_ids::kRecordRequest;
  // Callers pass -1 for "no code". The two codes treat it differently: a missing curl error
  // becomes 0, a missing maker error leaves its field out. With curl 28 and maker -1, error_code
  // is 28 and maker_error is absent.
  constexpr int32_t kUnset = -1;
  UnfinishedRequestReport report;
  report.url = url;
  report.http_code = httpCode;
  report.error_code = curlError == kUnset ? 0 : curlError;
  if (makerError != kUnset) report.maker_error = std::to_string(makerError);
  report.module_base = moduleBase;
  // Checked before the report is kept, so a report held back by the network word does not appear
  // in UnfinishedRequestReports either.
  if (NetworkWord() != 0) return;
  {
    std::lock_guard guard(lock_);
    unfinished_.push_back(report);
  }
  WLOG(ambit::kLogInfo, "TrUnfinish1", << "unfinished request: url " << url << " http " << httpCode);
  SendTelemetryEvent(kEventUnfinishedRequest, [&](IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
    std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(kRecordRequest);
    if (record == nullptr) return;
    record->SetInt("http_code", report.http_code);
    record->SetInt("error_code", report.error_code);
    record->SetText("url", report.url);
    record->SetText("masked_url", report.url);
    if (!report.maker_error.empty()) record->SetText("maker_error", report.maker_error);
    if (!report.module_base.empty()) record->SetText("module_base_addr", report.module_base);
    records.push_back(std::move(record));
  });
}

std::vector<WebRequestTelemetryReporter::UnfinishedRequestReport>
WebRequestTelemetryReporter::UnfinishedRequestReports() {
  std::lock_guard guard(lock_);
  return unfinished_;
}

// Appends the metrics in a fixed order, one record each. The wait for the proxy is the only figure
// computed here; the others are taken from the diagnostics as they are.
void AddMetricRecords(IVorlTelemetryAPI* telemetry, const RequestDiagnosticInfo& diagnostics,
                      TelemetryRecordList& records) {
  // Stays -1 when no proxy was used, which keeps that case apart from a proxy that took 0 ms.
  int32_t proxy_wait = -1;
  if (diagnostics.HasTracePoint(kTraceProxyUsed) && diagnostics.GetTraceNumber(kTraceProxyUsed) != 0) {
    const int64_t waited = RecordedNumber(diagnostics, kTraceAsyncProxyResolveMs);
    // The range is tested by division before multiplying, so the product cannot overflow. A wait
    // of 12 becomes 12,000; one of 3,000,000 is past the limit of 2,147,483 and becomes INT32_MAX,
    // and a value too far below zero becomes INT32_MIN.
    const int64_t scaled = waited > INT32_MAX / kProxyWaitFactor || waited < INT32_MIN / kProxyWaitFactor
                               ? (waited < 0 ? INT32_MIN : INT32_MAX)
                               : waited * kProxyWaitFactor;
    proxy_wait = static_cast<int32_t>(scaled);
  }
  AddMetric64(telemetry, kMetricWaitingQueue, diagnostics.GetWaitingQueueCostMs(), records);
  AddMetric32(telemetry, kMetricDns, diagnostics.GetDnsCostMs(), records);
  AddMetric32(telemetry, kMetricTcp, diagnostics.GetTcpCostMs(), records);
  AddMetric32(telemetry, kMetricTls, diagnostics.GetTlsCostMs(), records);
  AddMetric32(telemetry, kMetricProxyWait, proxy_wait, records);
  AddMetric64(telemetry, kMetricFirstByte, diagnostics.GetFirstByteWaitMs(), records);
  AddMetric64(telemetry, kMetricResponseQueue, diagnostics.GetResponseQueueCostMs(), records);
  AddMetric64(telemetry, kMetricTotal, diagnostics.GetTotalCostMs(), records);
  AddMetric64(telemetry, kMetricTransferValue, RecordedNumber(diagnostics, kTraceCertVerifyTime), records);
}

// Describes one request from its recorded trace points. The url parameter is the raw address and
// is used only for the maker-domain test further down; it is not written to the record.
void AddRequestRecord(IVorlTelemetryAPI* telemetry, const RequestDiagnosticInfo& diagnostics, const std::string& url,
                      TelemetryRecordList& records) {
  std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordRequest);
  if (record == nullptr) return;
  // Both URL fields carry the log form: the raw URL may hold user info and query values.
  const std::string masked(diagnostics.GetMaskedUrl().view());
  record->SetInt("error_code", RecordedNumber(diagnostics, kTraceCurlCode));
  record->SetText("url", masked);
  record->SetText("masked_url", masked);
  record->SetText("request_id", std::string(diagnostics.GetTraceText(kTraceRequestId).view()));
  record->SetText("tracking_id", std::string(diagnostics.GetTraceText(kTraceTrackingId).view()));
  record->SetInt("connection_reused", RecordedNumber(diagnostics, kTraceConnectionReused) != 0 ? 1 : 0);
  record->SetInt("http_code", RecordedNumber(diagnostics, kTraceHttpStatus));
  // Written even when no completion error was recorded, in which case the text is "0".
  record->SetText("maker_error", std::to_string(RecordedNumber(diagnostics, kTraceCompletionErrorCode)));
  record->SetInt("os_error", RecordedNumber(diagnostics, kTraceOsErrno));
  record->SetInt("redirected", RecordedNumber(diagnostics, kTraceRedirected) != 0 ? 1 : 0);
  const std::string family = Vek::WideToUtf8(diagnostics.GetIpVersion().view());
  // The field is left out when the version text is neither of the two, for example when no
  // connection was made and the text is empty.
  if (family == "IPv4") record->SetInt("ip_family", kIpFamily4);
  if (family == "IPv6") record->SetInt("ip_family", kIpFamily6);
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  // The connected address is added only for hosts on the maker's domains. Without the URL helper
  // that cannot be decided, so the field is left out.
  if (utils != nullptr && utils->IsMakerDomainUrl(url, 0)) {
    record->SetText("connected_ip", Vek::WideToUtf8(diagnostics.GetConnectedIp().view()));
  }
  records.push_back(std::move(record));
}

// Describes a file transfer in the same record kind as a request. It takes DiagnosticsLock itself,
// so callers should not already hold it or rely on figures they read earlier: the values sent are
// those at the time of this copy.
void AddTransferRecord(IVorlTelemetryAPI* telemetry, const FileTransferDiagnosticInfo& diagnostics,
                       TelemetryRecordList& records) {
  FileTransferDiagnosticInfo copy;
  {
    // Everything is copied in one go so that the sizes, flags and URL belong to the same moment,
    // and the lock is free again before the host is called.
    Vek::CAutoLock guard(DiagnosticsLock());
    copy = diagnostics;
  }
  std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordRequest);
  if (record == nullptr) return;
  const std::string url(copy.masked_url.view());
  record->SetInt("error_code", copy.curl_code);
  record->SetText("url", url);
  record->SetText("masked_url", url);
  record->SetInt("content_length", copy.content_length);
  record->SetInt("downloaded_size", copy.downloaded_bytes);
  record->SetInt("third_figure", copy.transfer_amount);
  // Guards the table lookup: directions 0, 1 and 2 map to 1, 2 and 3, and any other value leaves
  // the field out.
  if (copy.transfer_direction >= 0 &&
      copy.transfer_direction < static_cast<int32_t>(std::size(kTransferKindByDirection))) {
    record->SetInt("transfer_kind", kTransferKindByDirection[copy.transfer_direction]);
  }
  record->SetText("number", std::to_string(copy.transfer_kind));
  record->SetInt("transfer_flag_one", copy.download_complete);
  record->SetInt("transfer_flag_two", copy.download_placed);
  record->SetInt("version", kRecordVersion);
  records.push_back(std::move(record));
}

// Reports a single occurrence of an outcome under a pair of counter ids. Returns the service's
// answer, or 0 when there is no APM service.
int SendApmEvent(int32_t first_id, int32_t second_id, int32_t outcome, int32_t category) {
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return 0;
  return apm->CountOutcome(first_id, second_id, outcome, 1, 0, category);
}

// Sends a request-error event built from plain values instead of a diagnostic record. The detail
// text and the number are optional: an empty text or a number of 0 or less leaves its field out.
void SendRequestTelemetryEvent(const std::string& url, int64_t error_code, int64_t http_code, int64_t extra_value,
                               int32_t kind, int32_t sub_kind, const std::string& detail, int32_t number) {
  SendTelemetryEvent(telemetry_ids::kEventRequestTelemetry, [&](IVorlTelemetryAPI* telemetry,
                                                                 TelemetryRecordList& records) {
    std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(telemetry_ids::kRecordRequest);
    if (record == nullptr) return;
    Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
    const std::string masked = utils != nullptr ? utils->MaskUrlForLog(url) : std::string();
    record->SetInt("error_code", error_code);
    record->SetText("url", masked);
    // Without the URL helper the url field is present but empty and this one is absent.
    if (utils != nullptr) record->SetText("masked_url", masked);
    record->SetInt("transfer_kind", kind);
    record->SetInt("sub_kind", sub_kind);
    record->SetInt("second_code", extra_value);
    record->SetInt("http_code", http_code);
    if (!detail.empty()) record->SetText("detail", detail);
    if (number > 0) record->SetText("number", std::to_string(number));
    record->SetInt("version", kRecordVersion);
    records.push_back(std::move(record));
  });
}

// Reports a request whose total time lies in the slow band. Downloads are left out because
// ReportTransferStats covers them, and web sockets, excluded requests and those that may not run
// over time are skipped too.
void WebRequestTelemetryReporter::ReportSlowRequest(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr || request->IsExcludedFromTelemetry() != 0 || request->IsWebSocketRequest() != 0 ||
      !request->CanOverTime() || request->IsDownloadingReq() != 0) {
    return;
  }
  const int64_t total = request->GetDiagnosticRecord().GetTotalCostMs();
  // The order matters: the quota is asked only for a request that passed everything else. A total
  // of 10,000 ms is reported if the quota allows, 9,999 ms never asks.
  if (total < kSlowLowMs || total >= kSlowHighMs || NetworkWord() != 0 || !CheckSlowRequestQuota()) return;
  SendRequestMetricsEvent(telemetry_ids::kEventRequestTelemetry, request);
}

// Records the total time of a plain successful request. Only status 200 counts, not 206, and
// neither the network word nor the quota limits it.
void WebRequestTelemetryReporter::ReportLatencyHistogram(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr || request->IsExcludedFromTelemetry() != 0 || request->IsDownloadingReq() != 0 ||
      request->IsWebSocketRequest() != 0 || request->GetHttpStatus() != kHttpOk) {
    return;
  }
  const RequestDiagnosticInfo& diagnostics = request->GetDiagnosticRecord();
  // Skips cancelled requests and those for which curl measured no time, whose totals would distort
  // the distribution.
  if (diagnostics.GetCancelInfo().second != 0 || diagnostics.GetCurlTotalTimeMs() <= 0) return;
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return;
  ApmHistogramSample sample;
  // The measured value is sent together with the bounds; 250 ms, for example, lies between 200 and
  // 300. The sorting into buckets is left to the service.
  sample.value = diagnostics.GetTotalCostMs();
  sample.bucket_bounds.assign(std::begin(kLatencyBounds), std::end(kLatencyBounds));
  sample.fixed_a = kLatencyFixed[0];
  sample.fixed_b = kLatencyFixed[1];
  sample.fixed_c = kLatencyFixed[2];
  sample.metric_id = kLatencyFixed[3];
  apm->AddHistogramSample(std::string(), sample, TelemetryRecordList(), TelemetryCategory());
}

// Reports large downloads whose third figure is low. A null pointer is accepted, since
// ReportFinishedRequest passes on whatever the diagnostics hold.
void WebRequestTelemetryReporter::ReportTransferStats(const std::shared_ptr<FileTransferDiagnosticInfo>& diagnostics) {
  if (diagnostics == nullptr) return;
  int64_t third = 0;
  int64_t downloaded = 0;
  {
    // Both figures are read under one lock so that they match. The lock ends before the event is
    // sent, because AddTransferRecord takes it again.
    Vek::CAutoLock guard(DiagnosticsLock());
    third = diagnostics->transfer_amount;
    downloaded = diagnostics->downloaded_bytes;
  }
  // A third figure of 10,239 with 1,048,577 bytes passes on to the quota; 10,240, or exactly
  // 1,048,576 bytes, stops here.
  if (third > kStatsThirdFigureMax || downloaded <= kStatsDownloadedFloor || NetworkWord() != 0 ||
      !CheckSlowRequestQuota()) {
    return;
  }
  SendTelemetryEvent(telemetry_ids::kEventRequestTelemetry,
                     [&](IVorlTelemetryAPI* telemetry, TelemetryRecordList& records) {
                       AddTransferRecord(telemetry, *diagnostics, records);
                     });
}

void WebRequestTelemetryReporter::ReportCounterEvent() {
  if (IVorlAPMAPI* apm = GetAPMAPI()) (void)apm->Count(telemetry_ids::kCounterTimeoutStrategy, 1, 0, TelemetryCategory());
}

// Counts the outcome of a transfer as 1 or 0 and, for 0 only, also sends an event with the
// details. The commuter part and the download or upload part are independent: a marked request
// that is also a download is counted under both pairs of ids.
void WebRequestTelemetryReporter::ReportRequestError(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return;
  const uint32_t maker_error = request->GetMakerErrorCode();
  if (maker_error == kMakerErrorExcluded) return;
  const std::string url = request->GetUrl().str();
  const int status = request->GetHttpStatus();
  const int curl = request->GetCurlErrorCode();
  const int32_t number = TransferKindNumber(request->GetDiagnosticRecord().GetFileTransferDiagnosticInfo());
  // A status above 400 other than 416 gives outcome 1, just as success does: the server did
  // answer, so no error event follows. For example, 404 gives 1, while 416 or a status of 0 gives
  // 0.
  const bool failed_status = status > kHttpClientErrorFloor && status != kHttpRangeNotSatisfiable;
  if (request->IsCommuterCancelMarked() != 0) {
    // Stricter than the transfer rule below, as only 206 counts as success. Status 206 with curl 0
    // gives 1; status 206 with curl 23 gives 0, and so does a plain 200.
    const int outcome = (status == kHttpPartialContent && curl != kCurlWriteError) || failed_status ? 1 : 0;
    (void)SendApmEvent(telemetry_ids::kCounterCommuterFirst, telemetry_ids::kCounterCommuterSecond, outcome,
                       TelemetryCategory());
    if (outcome == 0) {
      // The curl result travels in the detail text, as the event's error_code carries the maker
      // error.
      SendRequestTelemetryEvent(url, maker_error, status, 0, kKindTransfer, kSubKindCommuter,
                                "curl_error=" + std::to_string(curl), number);
    }
  }
  const int type = request->IsFileTransferRequest();
  if (type != kTransferTypeDownload && type != kTransferTypeUpload) return;
  // Here 200 and 206 both succeed, unless curl ended with a write error: the server's reply was
  // good but the data could not be stored, so 200 with curl 23 gives 0.
  const int outcome =
      ((status == kHttpOk || status == kHttpPartialContent) && curl != kCurlWriteError) || failed_status ? 1 : 0;
  if (type == kTransferTypeDownload) {
    (void)SendApmEvent(telemetry_ids::kCounterDownloadFirst, telemetry_ids::kCounterDownloadSecond, outcome,
                       kCategoryTransfer);
    if (outcome == 0) {
      SendRequestTelemetryEvent(url, maker_error, status, 0, kKindDownload, kSubKindDownload, std::string(), number);
    }
  } else {
    (void)SendApmEvent(telemetry_ids::kCounterUploadFirst, telemetry_ids::kCounterUploadSecond, outcome,
                       kCategoryTransfer);
    if (outcome == 0) {
      SendRequestTelemetryEvent(url, maker_error, status, 0, kKindTransfer, kSubKindUpload, std::string(), number);
    }
  }
}

// Counts one finished request by URL path, with the flag as the counter's value. Nothing is sent
// unless the extra-telemetry toggle is on, and the toggle is asked first.
void WebRequestTelemetryReporter::ReportUrlPathError(QV_webservice::httprequest::IHttpRequest* request, int flag) {
  if (!IsExtraTelemetryEnabled() || request == nullptr || NetworkWord() != 0) return;
  IVorlAPMAPI* apm = GetAPMAPI();
  if (apm == nullptr) return;
  const RequestDiagnosticInfo& diagnostics = request->GetDiagnosticRecord();
  TelemetryParams params;
  // The recorded path carries no query.
  params["web_request_url_path"] = std::string(diagnostics.GetUrlPath().view());
  // The error code is added only when one was recorded, so an absent parameter means none was
  // recorded and not zero.
  if (diagnostics.HasTracePoint(kTraceCompletionErrorCode)) {
    params["web_request_error_code"] = std::to_string(diagnostics.GetTraceNumber(kTraceCompletionErrorCode));
  }
  (void)apm->CountPairWithParams(telemetry_ids::kCounterUrlPathFirst, telemetry_ids::kCounterUrlPathSecond, flag, 1, 0,
                                 params, TelemetryCategory());
}

// Sends the full metrics of a small share of requests, whatever their duration. Unlike
// ReportSlowRequest it does not skip downloads, and a slow request that is also sampled is sent
// under both event ids.
void WebRequestTelemetryReporter::ReportSampledRequest(QV_webservice::httprequest::IHttpRequest* request) {
  if (!IsExtraTelemetryEnabled() || request == nullptr || NetworkWord() != 0 ||
      request->IsExcludedFromTelemetry() != 0 || request->IsWebSocketRequest() != 0 || !request->CanOverTime()) {
    return;
  }
  const int64_t now_ms = Vek::clock::WallMicros() / 1000;
  // The clock serves as a cheap source of chance: a time ending in 07 ms is reported, one ending
  // in 42 is not. Requests finishing in the same millisecond share the decision.
  if (now_ms % kSampleModulo > kSampleMax) return;
  SendRequestMetricsEvent(telemetry_ids::kEventSampledRequest, request);
}

// Runs every report for a completed request. Each report applies its own filters, so most requests
// produce only some of them; the order decides which one asks the shared quota first.
void WebRequestTelemetryReporter::ReportFinishedRequest(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return;
  ReportSlowRequest(request);
  ReportLatencyHistogram(request);
  const RequestDiagnosticInfo& diagnostics = request->GetDiagnosticRecord();
  // The transfer reports are for downloading requests that were not cancelled, so a cancelled
  // transfer adds nothing to the error counters.
  if (request->IsDownloadingReq() != 0 && diagnostics.GetCancelInfo().second == 0) {
    // Holding a shared pointer keeps the transfer's figures alive through the calls below; it may
    // be null.
    const std::shared_ptr<FileTransferDiagnosticInfo> transfer = diagnostics.GetFileTransferDiagnosticInfo();
    ReportTransferStats(transfer);
    if (request->CheckTimeoutStrategyWorked()) ReportCounterEvent();
    const int status = request->GetHttpStatus();
    if (status == kHttpOk || status == kHttpPartialContent) ReportMidSizeTransfer(transfer);
    ReportRequestError(request);
  }
  // From here on the reports apply to every request, cancelled ones and downloads included,
  // subject to the toggle and the checks each makes.
  const int curl = request->GetCurlErrorCode();
  const bool connection_level =
      std::find(std::begin(kCurlResultsOfUrlPathFlagZero), std::end(kCurlResultsOfUrlPathFlagZero), curl) !=
      std::end(kCurlResultsOfUrlPathFlagZero);
  ReportUrlPathError(request, connection_level ? 0 : 1);
  ReportSampledRequest(request);
}

}  // namespace wNet
