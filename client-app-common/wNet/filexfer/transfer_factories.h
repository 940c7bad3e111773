// The process-wide completion sink of downloads (`wXfer::wnet_download_factory`) and the face the
// request hub hands finished transfer requests to (`IFileXferClientSink`; the upload sink is
// filexfer/upload/upload_factory.h). The request runner writes the hub and sink pointers.
//
// Until the transfer engines take their requests here, a factory passes each request on to the
// client sink a test or host installed, else to the runner's owner sink.
//
// Thread-safe: the fields are read and written under each factory's lock (Lock()); no lock is
// held while a request is passed on.
#pragma once

#include <mutex>

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

// Receives finished transfer requests from the request hub.
class IFileXferClientSink {
 public:
  virtual ~IFileXferClientSink() = default;
  // The receiver is responsible for the request now. True when it was taken.
  virtual bool OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

struct TransferFactory : IFileXferClientSink {
  void* hub = nullptr;   // the runner's request hub, or null
  void* sink = nullptr;  // the runner's owner sink (IQVHttpRequestRunnerSink), or null
  IFileXferClientSink* client_sink = nullptr;  // takes the requests first when set
  std::mutex& Lock() { return lock; }
  std::mutex lock;

  // To the client sink, else to the runner's owner sink; false (the request untouched) when
  // neither is set.
  bool OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) override;
};

// The download completion sink. (The upload sink is filexfer/upload/upload_factory.h.)
TransferFactory& wnet_download_factory();

}  // namespace wXfer
