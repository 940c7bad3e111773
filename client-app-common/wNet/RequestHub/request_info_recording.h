// The request-info recording service of this module, `IRequestInfoRecordingAPI`, as the request
// engine reaches it: looked up once through the host's module registry and cached. Until the
// request event record exists it is absent (null) and callers skip their calls; tests register
// their own recorder.
//
// Thread-safe lookup; the recorder's own operations are its business.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"

class IRequestInfoRecordingAPI {
 public:
  virtual ~IRequestInfoRecordingAPI() = default;
  // All keyed by the request id; an empty id is ignored.
  virtual void SetStartTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) = 0;
  virtual void SetEndTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) = 0;
  virtual void SetUrl(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& maskedUrl) = 0;
  // 1 constructed, 2 prepared, 3 completed or handed over, 4 called back, 6 cancelled.
  virtual void SetStatus(const Vek::CStringT<wchar_t>& id, int status) = 0;
  // 1 emitter-built, 3 otherwise.
  virtual void SetType(const Vek::CStringT<wchar_t>& id, int type) = 0;
  virtual void SetWebSocket(const Vek::CStringT<wchar_t>& id, bool webSocket) = 0;
  // The `PendingReason` of a request parked in a pending-request manager. Recorders that keep no
  // reasons leave it empty.
  virtual void SetPendingReason(const Vek::CStringT<wchar_t>& id, int reason) {
    (void)id;
    (void)reason;
  }
  // The request ended: its slot is free.
  virtual void ClearRecord(const Vek::CStringT<wchar_t>& id) = 0;
};

namespace wNet {

// The module and class id of the service in the host's registry.
inline constexpr const char* kRecordingModule = "com.vorl.module.wNet";
inline constexpr const char* kRecordingClassId = "vorlus.class.IRequestInfoRecordingAPI";

// The service, or null when absent.
IRequestInfoRecordingAPI* GetRequestInfoRecordingApi();
// Forgets the cached answer (the request client's destructor; tests).
void ClearRequestInfoRecordingApiCache();

}  // namespace wNet
