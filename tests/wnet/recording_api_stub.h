// A recording service that ignores every call: tests derive from it and keep what they look at.
#pragma once

#include "wNet/RequestHub/request_info_recording.h"

namespace wnet_test {

// Gives every recording call an empty body, so a test can derive from it and override just the
// calls it wants to observe. It adds no state of its own, and the calls may come in any order and
// with any arguments.
class NullRecordingApi : public IRequestInfoRecordingAPI {
 public:
  // Each override keyword ties its line to the interface: a changed signature there stops the
  // build here instead of leaving a function that is never called.
  void SetEmitTime(const Vek::CStringT<wchar_t>&, int64_t) override {}
  void SetCompleteTime(const Vek::CStringT<wchar_t>&, int64_t) override {}
  void SetCallbackReturnTime(const Vek::CStringT<wchar_t>&, int64_t) override {}
  void SetUrl(const Vek::CStringT<wchar_t>&, const Vek::CStringT<char>&) override {}
  void SetRequestStatus(const Vek::CStringT<wchar_t>&, int32_t) override {}
  void SetRequestType(const Vek::CStringT<wchar_t>&, int32_t) override {}
  void SetHttpCode(const Vek::CStringT<wchar_t>&, int32_t) override {}
  void SetCurlError(const Vek::CStringT<wchar_t>&, int32_t) override {}
  void SetVorlError(const Vek::CStringT<wchar_t>&, int32_t) override {}
  void SetPendingReason(const Vek::CStringT<wchar_t>&, int32_t) override {}
  void SetIsWebsocket(const Vek::CStringT<wchar_t>&, bool) override {}
  void SetLocalIp(const Vek::CStringT<wchar_t>&) override {}
  void SetPacUrl(const Vek::CStringT<char>&) override {}
  void ResetAllRecords() override {}
  void DropRecord(const Vek::CStringT<wchar_t>&) override {}
};

}  // namespace wnet_test
