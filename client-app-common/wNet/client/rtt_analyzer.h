// Running timing statistics of finished requests, per host and per HTTP version.
//
// Main thread only (the client's completion handling); no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

class WNET_EXPORT URLRequestRTTAnalyzer {
 public:
  // One measure's running statistics, in seconds.
  struct Stat {
    double sum = 0;
    int32_t count = 0;
    double maximum = 0;
    double minimum = 0;
    double average = 0;
  };
  // TCP connect, first response header, first received data, start of completion.
  struct SampleSet {
    Stat tcpConnect;
    Stat firstHeader;
    Stat firstData;
    Stat completion;
  };
  // HTTP version (libcurl's value) to its samples.
  using HostEntry = std::map<int32_t, SampleSet>;

  // Takes one sample of a finished request; nothing for a null request, a URL without host, a
  // request without timings, or one whose connection was reused (connect time 0).
  void AddSample(QV_webservice::httprequest::IHttpRequest* request);

  // What was gathered, by host (for diagnostics).
  const std::map<std::string, HostEntry>& Hosts() const { return hosts_; }

 private:
  std::map<std::string, HostEntry> hosts_;
};

}  // namespace wNet
