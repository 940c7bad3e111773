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

  static WebRequestTelemetryReporter& GetInstance();

  // 1 while the network is unusable: reports are skipped.
  void SetNetworkWord(int word);
  void ReportThreadFreeze(const std::string& worker, const std::string& url, const std::string& function, int line);

  std::vector<ThreadFreezeReport> ThreadFreezeReports();
  void ClearForTesting();

 private:
  std::mutex lock_;
  int network_word_ = 0;
  std::vector<ThreadFreezeReport> freezes_;
};

}  // namespace wNet
