// The transfer-size histogram of downloads: finished transfers of the reported kinds go to the
// host's APM service as one size sample each, with a request record naming the transfer.
//
// Silent like every telemetry report. Any thread may call; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

namespace wNet {

struct FileTransferDiagnosticInfo;

class web_request_telemetry_base {
 public:
  virtual ~web_request_telemetry_base() = default;
};

class download_req_telemetry : public web_request_telemetry_base {
 public:
  // The process-wide owner of the histogram.
  static download_req_telemetry& Instance();

  // One sample of `figure` (the third transfer figure) for a transfer of `direction` 0, 1 or 2.
  void ReportTransferSize(int32_t direction, int64_t figure, const std::string& url, int64_t curlError,
                          int32_t kindNumber, int32_t category);
};

// Hands a finished transfer of a reported kind and direction to the histogram.
void MapTransferBucket(const FileTransferDiagnosticInfo& diagnostics);

}  // namespace wNet
