// The host's request delegate (`wXfer::IHostRequestDelegate`) and the host's own request record it
// is handed (`wXfer::HostRequestContext`).
//
// The host registers its delegate through the client's internal interface; the transfer factories
// keep the pointer under their locks. The delegate is called on the thread that builds a transfer
// request (the main thread), before the request is queued. The record is opaque to the library: it
// is copied and handed over, never read.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

struct HostRequestContext {
  HostRequestContext() = default;
  HostRequestContext(const HostRequestContext&) = default;
  HostRequestContext& operator=(const HostRequestContext&) = default;
  ~HostRequestContext() {
    // The narrow texts may carry the host's secrets: emptied before they go.
    narrow_a.Empty();
    narrow_b.Empty();
  }
  int32_t word_a = 0;  // non-zero marks the request as a host request
  int32_t word_b = 0;
  int32_t word_c = 0;
  Vek::CStringT<wchar_t> wide_a;
  Vek::CStringT<wchar_t> wide_b;
  Vek::CStringT<char> narrow_a;
  Vek::CStringT<char> narrow_b;
  bool flag = false;
};

class IHostRequestDelegate {
 public:
  // A download request with the parameters' context; false refuses the request.
  virtual bool ConfigureDownloadRequest(QV_webservice::httprequest::IHttpRequest* request,
                                        const HostRequestContext& context) = 0;
  // An upload request with the parameters' host request options and the service context's fourth
  // number.
  virtual void ConfigureUploadRequest(QV_webservice::httprequest::IHttpRequest* request,
                                      const HostRequestContext& options, int32_t value) = 0;
  // The upload parameters carry the host request flag.
  virtual void MarkHostRequest(QV_webservice::httprequest::IHttpRequest* request) = 0;

 protected:
  ~IHostRequestDelegate() = default;
};

}  // namespace wXfer
