// The process-wide completion sink of uploads (`wXfer::wnet_upload_factory`; the download factory
// is download/wnet_download_factory.h). The request runner writes its hub and sink pointers; the
// request hub hands it finished upload requests (`IFileXferClientSink`).
//
// Until the upload engine takes its requests here, the factory passes each request on to the
// client sink a test or host installed, else to the runner's owner sink.
//
// Thread-safe: the fields are read and written under each factory's lock (Lock()); no lock is
// held while a request is passed on.
#pragma once

#include <mutex>

#include "wNet/filexfer/file_xfer_client_sink.h"

namespace wXfer {

struct TransferFactory : IFileXferClientSink {
  void* hub = nullptr;   // the runner's request hub, or null
  void* sink = nullptr;  // the runner's owner sink (IQVHttpRequestRunnerSink), or null
  IFileXferClientSink* client_sink = nullptr;  // takes the requests first when set
  std::mutex& Lock() { return lock; }
  std::mutex lock;

  // To the client sink, else to the runner's owner sink; false (the request untouched) when
  // neither is set.
  bool OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) override;
  bool IsUpload() const override { return true; }
};

// The upload completion sink.
TransferFactory& wnet_upload_factory();

}  // namespace wXfer
