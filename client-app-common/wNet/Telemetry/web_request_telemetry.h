// `WebRequestTelemetryReporter`: the process-wide web-request telemetry reporter. This build keeps
// the reports it was asked to send in memory (the host's telemetry pipe is not part of it), so a
// host or a test can read what would have gone out.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace wNet {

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

 private:
  std::mutex lock_;
  int network_word_ = 0;
  std::vector<ThreadFreezeReport> freezes_;
  std::vector<RegulatoryViolationReport> violations_;
};

}  // namespace wNet
