// The process-wide completion sink of upload requests (`wXfer::UploadFactory`, reached through
// `wXfer::wnet_upload_factory()`): it starts upload requests at the request hub, keeps the pending
// ones, and turns each finished request into an `UploadResponseEntity` for the request's upload
// client. It also keeps what the request builders need of their owners: the runner's sink (TLS
// settings) and the host's request delegate.
//
// Threads: every member may be called from any thread. One lock guards the pending map, the
// cancelled requests and the three pointers; the hub and the clients are called outside it. A
// request it started comes back to it exactly once (OnRequestCompleted) and is deleted here: it is
// either pending (delivered to its client) or cancelled here (deleted without an answer); it is
// never left to the runner's owner. Lifetime: the factory lives until the process ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "veklib/cstring.h"
#include "wNet/filexfer/host_request_delegate.h"
#include "wNet/filexfer/file_xfer_client_sink.h"

namespace wNet {
class wHttpRequestHub;
}

namespace QV_webservice::httprequest {
class IHttpRequest;
class IQVHttpRequestRunnerSink;
}  // namespace QV_webservice::httprequest

namespace wXfer {

struct UploadResponseEntity;

// The entity of a finished upload request: success for a transfer without error and a 2xx status
// (with the part's "x-qx-etag" for a part request); otherwise the mapped error, the status, the
// transport code and the server's code and message. A 2xx status with a transport failure, or a
// part reply with an unusable etag, is failure 30, never success. No request: error 20.
std::shared_ptr<UploadResponseEntity> BuildUploadResponseEntity(QV_webservice::httprequest::IHttpRequest* request);

class UploadFactory : public IFileXferClientSink {
 public:
  // Queues `request` at the hub and keeps it pending. False when there is no hub or the hub did
  // not take it: the caller keeps the request (and fails its upload).
  [[nodiscard]] bool StartRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Cancels the pending request of that id: marked as cancelling and cancelled at the hub; when it
  // comes back it is deleted without an answer. Nothing for an unknown id.
  void CancelRequest(const Vek::CStringT<wchar_t>& id);
  // Asks the pending request of that id to read its body again (UnpauseCurlRead); nothing for an
  // unknown id. Callers never touch a request themselves once it was started.
  void ResumeRequest(const Vek::CStringT<wchar_t>& id);
  // A finished request from the hub. True when it was one of this factory's (then it is deleted
  // here, after its client's OnResponse unless it was cancelled); false leaves it to the caller.
  bool OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) override;
  bool IsUpload() const override { return true; }

  void SetHub(wNet::wHttpRequestHub* hub);
  // Clears the hub and the runner's sink when they are these (the runner is going away); what that
  // hub still holds is forgotten here (the hub deletes it), so nothing touches it afterwards.
  void ClearRunner(wNet::wHttpRequestHub* hub, QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink);
  void SetRunnerSink(QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink);
  void SetHostRequestDelegate(IHostRequestDelegate* delegate);
  // Clears the delegate when it is this one.
  void ClearHostRequestDelegate(IHostRequestDelegate* delegate);
  QV_webservice::httprequest::IQVHttpRequestRunnerSink* GetRunnerSink();
  IHostRequestDelegate* GetHostRequestDelegate();
  // Requests started and not yet back (pending and cancelled).
  size_t OutstandingCount();

 private:
  std::mutex lock_;
  wNet::wHttpRequestHub* hub_ = nullptr;
  QV_webservice::httprequest::IQVHttpRequestRunnerSink* runner_sink_ = nullptr;
  IHostRequestDelegate* delegate_ = nullptr;
  std::multimap<Vek::CStringT<wchar_t>, QV_webservice::httprequest::IHttpRequest*> pending_;
  std::multimap<Vek::CStringT<wchar_t>, QV_webservice::httprequest::IHttpRequest*> cancelled_;
};

UploadFactory& wnet_upload_factory();

}  // namespace wXfer
