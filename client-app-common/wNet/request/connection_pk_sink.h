// The direct-versus-proxy race processor as a racing request sees it
// (`QV_webservice::httprequest::IConnectionPKSink`).
//
// OnPKResult is called on a request's worker thread (inside libcurl's debug callback) when the
// request's headers go out; the other operations run on the host's main thread.
#pragma once

#include <vector>

#include "veklib/cstring.h"

namespace QV_webservice::httprequest {

class IConnectionPKSink {
 public:
  // 1 when the request may go on (it won, or it races in no group), 0 when another already won.
  virtual int OnPKResult(const Vek::CStringT<wchar_t>& id, int cancelOthers) = 0;
  virtual ~IConnectionPKSink() = default;
  virtual void CancelRequests(const std::vector<Vek::CStringT<wchar_t>>& ids) = 0;
};

}  // namespace QV_webservice::httprequest
