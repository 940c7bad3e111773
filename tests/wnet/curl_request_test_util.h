// Shared pieces of the request engine's tests: a request bound to a diagnostics record, and
// readers of the memory log and the event log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "loopback_port.h"
#include "veklib/event_log.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/request_diagnostic_info.h"

namespace wnet_request_test {

using QV_webservice::httprequest::CQVCUrlRequest;
using QV_webservice::httprequest::RequestVerb;

// A request and the diagnostics record it writes, as the request object would pair them.
struct TestRequest {
  explicit TestRequest(const std::string& url, RequestVerb verb = QV_webservice::httprequest::RequestVerb_Get,
                       int downloading = 0, const std::wstring& savingPath = L"", int fileTransfer = 0)
      : request(downloading, fileTransfer, savingPath, 0, 0, 0) {
    diagnostic.SetFileTransferDiagnosticInfo(wNet::MakeFileTransferDiagnosticInfo());
    request.SetRequestDiagnosticObj(&diagnostic);
    request.SetUrl(url);
    request.SetVerb(verb, L"request-under-test");
    wNet::RecordTraceText(&diagnostic, wNet::kTraceRequestId, "request-under-test");
    wNet::RecordTraceText(&diagnostic, wNet::kTraceUrl, url);
    wNet::RecordTraceInt(&diagnostic, wNet::kTraceMethod, verb);
  }

  wNet::RequestDiagnosticInfo diagnostic;
  CQVCUrlRequest request;
};

// A loopback port where nothing listens (free a moment ago).
inline int ClosedPort() { return wnet_test::PickFreeLoopbackPort(); }

inline std::string ClosedPortUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ClosedPort()) + path;
}

inline std::string Body(CQVCUrlRequest& request) {
  return std::string(request.GetResponseData() != nullptr ? request.GetResponseData() : "",
                     request.GetResponseDataLen());
}

// Every line of the memory log, joined.
inline std::string WholeMemoryLog() {
  std::string all;
  for (const auto& entry : ambit::MemoryLogSnapshot()) all += entry.message + "\n";
  return all;
}

// Entries of `type` written by `source`.
inline std::vector<ns_event_log::EventLogEntry> EventsOf(int type, const ns_event_log::EventLogSource& source) {
  std::vector<ns_event_log::EventLogEntry> found;
  for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
    if (entry.type == type && entry.source.source_id == source.source_id) found.push_back(entry);
  }
  return found;
}

}  // namespace wnet_request_test
