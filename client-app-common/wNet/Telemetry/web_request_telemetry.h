// `WebRequestTelemetryReporter`: the process-wide web-request telemetry reporter. This build keeps
// the reports it was asked to send in memory (the host's telemetry pipe is not part of it), so a
// host or a test can read what would have gone out.
//
// Thread-safe.
#pragma once

#include <cstdint>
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

  // A request whose handler had not returned when its record file was written (texts as recorded:
  // the URL is already the log form).
  struct UnfinishedRequestReport {
    std::string url;
    int64_t http_code = 0;
    int64_t error_code = 0;      // the curl error, 0 for -1
    std::string maker_error;     // empty for -1
    std::string module_base;
  };

  static WebRequestTelemetryReporter& GetInstance();

  // 1 while the network is unusable: reports are skipped.
  void SetNetworkWord(int word);
  void ReportThreadFreeze(const std::string& worker, const std::string& url, const std::string& function, int line);

  std::vector<ThreadFreezeReport> ThreadFreezeReports();
  void ReportRegulatoryViolation(const RegulatoryViolationReport& report);
  std::vector<RegulatoryViolationReport> RegulatoryViolationReports();
  void ReportUnfinishedRequest(const std::string& url, int32_t httpCode, int32_t curlError, int32_t makerError,
                               const std::string& moduleBase);
  std::vector<UnfinishedRequestReport> UnfinishedRequestReports();
  void ClearForTesting();

 private:
  std::mutex lock_;
  int network_word_ = 0;
  std::vector<ThreadFreezeReport> freezes_;
  std::vector<RegulatoryViolationReport> violations_;
  std::vector<UnfinishedRequestReport> unfinished_;
};

}  // namespace wNet
