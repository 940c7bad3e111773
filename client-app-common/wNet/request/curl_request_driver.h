// The object that drives a request on its worker thread (the request worker implements it).
//
// The request keeps the pointer while a worker holds it (under the request's driver lock) and calls
// it from libcurl's callbacks on that worker's thread.
#pragma once

#include "veklib/cstring.h"
#include "wNet/request/request_types.h"

namespace QV_webservice {

class QVCUrlRequestDriver {
 public:
  virtual ~QVCUrlRequestDriver() = default;
  // Wakes the driver's poll.
  virtual void WakeUp() = 0;
  // Wakes the driver's poll to carry out a pause or resume the request asked for
  // (HasPendingCurlControlEvent) on the driving thread. Any thread.
  virtual void WakeUpForControlEvent() { WakeUp(); }
  // Cancels the request with that id.
  virtual void CancelRequest(const Vek::CStringT<wchar_t>& requestId, FS_CancelReason reason) = 0;
};

}  // namespace QV_webservice
