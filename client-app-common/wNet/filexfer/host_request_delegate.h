// The host's request delegate (`wXfer::IHostRequestDelegate`): the one object the host registers
// through the client's internal interface (operation 2). Downloads ask it to configure a request
// that carries the parameters' request context; uploads hand it their requests with the host
// request options and tell it of the host request flag.
//
// The transfer factories keep the pointer under their locks; it is called on the thread that builds
// a transfer request (the main thread), before the request is queued. The records it is handed are
// opaque to the library: copied and handed over, never read.
#pragma once

#include <cstdint>

#include "wNet/filexfer/download/download_url_parameters.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

// What the host fills for its own delegate; the same record serves downloads and uploads.
using HostRequestContext = DownloadRequestContext;

class IHostRequestDelegate {
 public:
  virtual ~IHostRequestDelegate() = default;
  // 1. A download request with the parameters' context; false fails the download's setup.
  virtual bool ConfigureRequest(QV_webservice::httprequest::IHttpRequest* request,
                                const DownloadRequestContext& context) = 0;
  // 2. An upload request with the parameters' host request options and the service context's
  //    fourth number.
  virtual void ConfigureUploadRequest(QV_webservice::httprequest::IHttpRequest* request,
                                      const HostRequestContext& options, int32_t value) {
    (void)request;
    (void)options;
    (void)value;
  }
  // 3. The upload parameters carry the host request flag.
  virtual void MarkHostRequest(QV_webservice::httprequest::IHttpRequest* request) { (void)request; }
};

}  // namespace wXfer
