// `WebRequestTelemetryReporter`: the process-wide web-request telemetry reporter. Every report goes
// to the host's telemetry module (host_telemetry.h) and is silent: a missing service, record kind or
// diagnostics record makes it send less or nothing, never fail. The freeze, compliance and
// unfinished-request reports are also kept in memory, so a host or a test can read what went out.
//
// Thread-safe: reports run on their caller's thread (main thread, workers, the hub's loop). The
// network-state word is one atomic word; the report quota is the rate-limit framework's counter,
// itself thread-safe; the kept reports have one lock, never held while telemetry is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/ratelimit/rate_limit_framework.h"
#include "wNet/Telemetry/host_telemetry.h"

namespace wNet {
struct FileTransferDiagnosticInfo;
class RequestDiagnosticInfo;
}  // namespace wNet
namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

// Event ids, counter ids and record kinds of the reports sent here.
namespace telemetry_ids {
inline constexpr int32_t kCounterHubLimiterRefused = 163;      // hub limiter refused a request
inline constexpr int32_t kCounterHubLimiterRedispatched = 164;  // delayed requests went again
inline constexpr int32_t kEventLaneSwitch = 17;
inline constexpr int32_t kRecordLaneSwitch = 45;
// Common host records, in the order they are appended.
inline constexpr int32_t kCommonRecordKinds[] = {55, 27, 42};
inline constexpr int32_t kRecordMetric = 33;             // one metric id and value
inline constexpr int32_t kRecordRegulatory = 48;         // compliance check result
inline constexpr int32_t kRecordThreadFreeze = 51;       // frozen worker
inline constexpr int32_t kRecordRequest = 56;            // request record
inline constexpr int32_t kEventRequestTelemetry = 7;     // slow request, transfer statistics, request error
inline constexpr int32_t kEventRegulatoryViolation = 9;  // failed compliance check
inline constexpr int32_t kEventThreadFreeze = 10;        // frozen worker
inline constexpr int32_t kEventUnfinishedRequest = 27;   // handler still running at a record write
inline constexpr int32_t kEventSampledRequest = 31;      // about one request in nine
inline constexpr int32_t kThreadFreezeHeaderWord = 6;    // last header word of the freeze event
inline constexpr int32_t kCounterTimeoutStrategy = 169;  // a time-out strategy worked
// Counter pairs of the request-error and URL-path reports.
inline constexpr int32_t kCounterCommuterFirst = 151;
inline constexpr int32_t kCounterCommuterSecond = 150;
inline constexpr int32_t kCounterDownloadFirst = 74;
inline constexpr int32_t kCounterDownloadSecond = 72;
inline constexpr int32_t kCounterUploadFirst = 102;
inline constexpr int32_t kCounterUploadSecond = 101;
inline constexpr int32_t kCounterUrlPathFirst = 154;
inline constexpr int32_t kCounterUrlPathSecond = 153;
}  // namespace telemetry_ids

// The report quota: strategy type, count, window and fourth value of its one strategy, and the
// one key of the whole process (slow-request and transfer-statistics reports draw on one count).
namespace report_quota {
inline constexpr int32_t kStrategyType = 7;
inline constexpr int32_t kCount = 2;
inline constexpr int64_t kWindowMs = 3'600'000;
inline constexpr int64_t kFourthValue = 500;
inline constexpr const char* kKey = "rate_limit_slow_request";
}  // namespace report_quota

// The quota's data collector: records and reads exactly as the framework's own.
class wNetRateLimitDataCollector final : public RateLimitFramework::DataCollector {};

// The quota's alert handler: a refused report is simply not sent.
class wNetRateLimitConsoleHandler final : public RateLimitFramework::IRateLimitHandler {
 public:
  void OnAlert(RateLimitFramework::AlertData& data) override { (void)data; }
};

// Kinds of ReportHubLimiterEvent.
enum HubLimiterEventKind : int {
  HubLimiterEvent_Refused = 0,       // a request was refused and delayed
  HubLimiterEvent_Redispatched = 1,  // delayed requests were re-dispatched
};

// Category of every event and counter: 4 in a process of type 2, else 3.
int32_t TelemetryCategory();
// Creates the common host records and appends each the host makes.
void AddCommonRecords(IVorlTelemetryAPI* telemetry, TelemetryRecordList& records);
// The nine metric records (kind 33) of a request's diagnostics, in their fixed order.
void AddMetricRecords(IVorlTelemetryAPI* telemetry, const RequestDiagnosticInfo& diagnostics,
                      TelemetryRecordList& records);
// The request record (kind 56) of a request's diagnostics; `url` is the request's own URL, used only
// to ask whether its host is one of the maker's (the record carries the URL's log form).
void AddRequestRecord(IVorlTelemetryAPI* telemetry, const RequestDiagnosticInfo& diagnostics, const std::string& url,
                      TelemetryRecordList& records);
// The request record (kind 56) of a file-transfer diagnostics record.
void AddTransferRecord(IVorlTelemetryAPI* telemetry, const FileTransferDiagnosticInfo& diagnostics,
                       TelemetryRecordList& records);
// One outcome counter pair; 0 without the APM service, else the service's answer.
int SendApmEvent(int32_t first_id, int32_t second_id, int32_t outcome, int32_t category);
// Event 7 with one request record; `url` is sent in its log form.
void SendRequestTelemetryEvent(const std::string& url, int64_t error_code, int64_t http_code, int64_t extra_value,
                               int32_t kind, int32_t sub_kind, const std::string& detail, int32_t number);
// The common form of an event: needs both interfaces (else nothing); `fill` creates and appends the
// event's own records, then the common records follow and the event is sent. `last_header_word` is
// the header's last word.
void SendTelemetryEvent(int32_t event_id, const std::function<void(IVorlTelemetryAPI*, TelemetryRecordList&)>& fill,
                        int32_t last_header_word = 0);

class WebRequestTelemetryReporter {
 public:
  struct ThreadFreezeReport {
    std::string worker;
    std::string url;  // masked
    std::string function;
    int line = 0;
  };

  // A request that failed the outgoing-request compliance check; only names, never values.
  struct RegulatoryViolationReport {
    std::string url;  // masked
    std::string headerName;
    std::string cookieName;
    std::string queryKey;
    int urlLength = 0;
    int schemeKnown = 0;
    int urlLengthFailed = 0;  // the URL-length check failed
    int excluded = 0;         // the request's no-telemetry flag
  };

  // A request whose handler had not returned when its record file was written (texts as recorded:
  // the URL is already the log form).
  struct UnfinishedRequestReport {
    std::string url;
    int64_t http_code = 0;
    int64_t error_code = 0;    // the curl error, 0 for -1
    std::string maker_error;   // empty for -1
    std::string module_base;
  };

  static WebRequestTelemetryReporter& GetInstance();

  // Gives the report quota its one strategy (done once, on creation).
  void InitSlowRequestQuota();
  // True when one more quota-bound report may go now (and counts it).
  [[nodiscard]] bool CheckSlowRequestQuota();
  // The toggle "add_more_wnet_telemetry" of group "web" is "true" ignoring case; read at every call.
  [[nodiscard]] static bool IsExtraTelemetryEnabled();
  int32_t NetworkWord() const;

  // The client's completion reports, in the order it calls them.
  void ReportSlowRequest(QV_webservice::httprequest::IHttpRequest* request);
  void ReportLatencyHistogram(QV_webservice::httprequest::IHttpRequest* request);
  void ReportTransferStats(const std::shared_ptr<FileTransferDiagnosticInfo>& diagnostics);
  void ReportCounterEvent();
  void ReportRequestError(QV_webservice::httprequest::IHttpRequest* request);
  void ReportUrlPathError(QV_webservice::httprequest::IHttpRequest* request, int flag);
  void ReportSampledRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Every report of a finished request in the completion's order, the edge report excepted.
  void ReportFinishedRequest(QV_webservice::httprequest::IHttpRequest* request);

  // From the request event record: sent as event 27 (and kept for readers) while the network word is 0.
  void ReportUnfinishedRequest(const std::string& url, int32_t httpCode, int32_t curlError, int32_t makerError,
                               const std::string& moduleBase);
  std::vector<UnfinishedRequestReport> UnfinishedRequestReports();
  // A finished download of 1 MiB to 10 MiB (both included) goes to the transfer-size histogram.
  void ReportMidSizeTransfer(const std::shared_ptr<FileTransferDiagnosticInfo>& diagnostics);

  // 1 for a non-zero network state (most reports are then skipped), 0 for state 0.
  void SetNetworkWord(int word);
  void ReportThreadFreeze(const std::string& worker, const std::string& url, const std::string& function, int line);

  std::vector<ThreadFreezeReport> ThreadFreezeReports();
  void ReportRegulatoryViolation(const RegulatoryViolationReport& report);
  std::vector<RegulatoryViolationReport> RegulatoryViolationReports();
  void ClearForTesting();

  // Hub limiter counters (HubLimiterEventKind); other kinds send nothing.
  void ReportHubLimiterEvent(int kind);
  // A lane switch: kind 1 by the health checker, 2 by the scheduler.
  void ReportLaneSwitch(int kind, int64_t count, const std::string& from_lane, const std::string& to_lane,
                        int64_t fifth_value);

 private:
  WebRequestTelemetryReporter();

  std::atomic<int32_t> network_word_{0};
  wNetRateLimitDataCollector quota_collector_;
  wNetRateLimitConsoleHandler quota_handler_;
  RateLimitFramework::CounterRateLimit quota_;
  std::mutex lock_;
  std::vector<ThreadFreezeReport> freezes_;
  std::vector<RegulatoryViolationReport> violations_;
  std::vector<UnfinishedRequestReport> unfinished_;
};

}  // namespace wNet
