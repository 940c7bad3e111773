// The request-info recording service of this module, `IRequestInfoRecordingAPI`, as the request
// engine reaches it: looked up through the host's module registry and cached until the request
// client goes away. Absent (null) while no module serves it; every recording point then skips its
// call.
//
// Thread-safe lookup. The face the module hands out is process-wide (its table is), so a worker that
// looked it up just before the client ended still calls into a live object.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"

namespace wNet {

// `RequestRecordStatus`: where a request stands in its life.
enum RequestRecordStatus : int32_t {
  kRecordStatusCreated = 1,         // the request object was first emitted
  kRecordStatusEmited = 2,          // a worker prepares it
  kRecordStatusHandleSwitch = 3,    // its finished result is being handed to the caller's handler
  kRecordStatusCallbackReturn = 4,  // the caller's handler returned
  kRecordStatusPending = 5,         // parked by a pending-request manager
  kRecordStatusCanceling = 6,       // cancelled by the client or marked cancelled
};

// `RequestRecordType`: who emitted the request.
enum RequestRecordType : int32_t {
  kRecordTypeEmitter = 1,      // through a request emitter of the client
  kRecordTypeBaseRequest = 2,  // through the client's base-request runner (WebSocket channels)
  kRecordTypeTraditional = 3,  // any other request object
};

}  // namespace wNet

// Every per-request operation takes the request id first and does nothing when it is empty; a
// setter for an id without a record creates one with that field set and the others reset.
class IRequestInfoRecordingAPI {
 public:
  virtual ~IRequestInfoRecordingAPI() = default;
  virtual void SetEmitTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) = 0;
  virtual void SetCompleteTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) = 0;
  virtual void SetCallbackReturnTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) = 0;
  // `url` is the plain URL; the record keeps its log form. An empty URL changes nothing.
  virtual void SetUrl(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url) = 0;
  virtual void SetRequestStatus(const Vek::CStringT<wchar_t>& id, int32_t status) = 0;
  virtual void SetRequestType(const Vek::CStringT<wchar_t>& id, int32_t type) = 0;
  virtual void SetHttpCode(const Vek::CStringT<wchar_t>& id, int32_t code) = 0;
  virtual void SetCurlError(const Vek::CStringT<wchar_t>& id, int32_t code) = 0;
  virtual void SetVorlError(const Vek::CStringT<wchar_t>& id, int32_t code) = 0;
  virtual void SetPendingReason(const Vek::CStringT<wchar_t>& id, int32_t reason) = 0;
  virtual void SetIsWebsocket(const Vek::CStringT<wchar_t>& id, bool webSocket) = 0;
  // Process-wide facts, not per request.
  virtual void SetLocalIp(const Vek::CStringT<wchar_t>& ip) = 0;
  virtual void SetPacUrl(const Vek::CStringT<char>& pacUrl) = 0;
  virtual void ResetAllRecords() = 0;
  virtual void DropRecord(const Vek::CStringT<wchar_t>& id) = 0;
};

namespace wNet {

// The module and class id of the service in the host's registry.
inline constexpr const char* kRecordingModule = "com.vorl.module.wNet";
inline constexpr const char* kRecordingClassId = "vorlus.class.IRequestInfoRecordingAPI";

// The service, or null when absent. A null answer is not cached: the module may register later.
IRequestInfoRecordingAPI* GetRequestInfoRecordingApi();
// Forgets the cached answer (the request client's destructor; tests).
void ClearRequestInfoRecordingApiCache();

// Status, type, URL and websocket flag of a request, in that order, when the service is there.
void RecordRequestInfoBasics(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url, int32_t status,
                             int32_t type, bool webSocket);
// The caller's handler returned: status 4, then the record is dropped.
void RecordRequestInfoCallbackReturned(const Vek::CStringT<wchar_t>& id);

}  // namespace wNet
