// `WebRequestTelemetryReporter`: the process-wide web-request telemetry reporter. The hub's reports
// (limiter counters, lane switches) go to the host's telemetry module (host_telemetry.h) and are
// silent while it is absent; the freeze and compliance reports are kept in memory here, so a host or
// a test can read what would have gone out.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "wNet/Telemetry/host_telemetry.h"

namespace wNet {

// Event ids, counter ids and record kinds of the reports sent here.
namespace telemetry_ids {
inline constexpr int32_t kCounterHubLimiterRefused = 163;      // hub limiter refused a request
inline constexpr int32_t kCounterHubLimiterRedispatched = 164;  // delayed requests went again
inline constexpr int32_t kEventLaneSwitch = 17;
inline constexpr int32_t kRecordLaneSwitch = 45;
// Common host records, in the order they are appended.
inline constexpr int32_t kCommonRecordKinds[] = {55, 27, 42};
}  // namespace telemetry_ids

// Kinds of ReportHubLimiterEvent.
enum HubLimiterEventKind : int {
  HubLimiterEvent_Refused = 0,       // a request was refused and delayed
  HubLimiterEvent_Redispatched = 1,  // delayed requests were re-dispatched
};

// Category of every event and counter: 4 in a process of type 2, else 3.
int32_t TelemetryCategory();
// Creates the common host records and appends each the host makes.
void AddCommonRecords(IVorlTelemetryAPI* telemetry, TelemetryRecordList& records);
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
  };

  static WebRequestTelemetryReporter& GetInstance();

  // 1 while the network is unusable: reports are skipped.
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
  std::mutex lock_;
  int network_word_ = 0;
  std::vector<ThreadFreezeReport> freezes_;
  std::vector<RegulatoryViolationReport> violations_;
};

}  // namespace wNet
