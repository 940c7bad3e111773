// `wXfer::IFileXferClientSink`: how the request hub hands finished transfer requests to the
// download factory (download/wnet_download_factory.h) and to the upload factory
// (upload/upload_factory.h).
//
// Called on the request hub's delivery thread; the hub ignores the answer.
#pragma once

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

class IFileXferClientSink {
 public:
  // 1. True for the upload factory, false for the download factory.
  virtual bool IsUpload() const = 0;
  // 2. A finished request; true when the sink took it (and owns it from then on), false when the
  //    request is left to the caller untouched.
  virtual bool OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) = 0;
  // 3.
  virtual ~IFileXferClientSink() = default;
};

}  // namespace wXfer
