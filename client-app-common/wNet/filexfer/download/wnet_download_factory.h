// `wXfer::wnet_download_factory`: the process-wide completion sink of download requests. It queues
// new download requests at the request hub, keeps them in a locked table by request id, cancels
// them there, and, when the hub hands a finished request back, builds the completion status and the
// response record and calls the request's URL-loader client (download_response_handler.h). A
// request it does not know (not a download, or no longer in the table) is answered false, so the
// hub passes it on to the runner's owner.
//
// It also keeps the host objects the module client registers for downloads: the host request
// delegate (configures requests that carry a request context) and the download completion observer
// (sees every successfully finished main request), and the runner's owner sink, which fills the TLS
// settings of download requests.
//
// Threads: the request runner sets and clears the hub and the owner sink on its owner's thread;
// AddDownloadRequest, CancelDownloadRequest and DropDownloadRequest run on "main.thread.runner";
// OnRequestCompleted runs on the hub's delivery thread. The table and the pointers are guarded by
// the factory's lock, which is never held while the hub, a client or a host object is called.
//
// Ownership: a request handed to AddDownloadRequest belongs to the hub until it is handed back; the
// factory deletes it then (OnRequestCompleted answers true). A cancelled or dropped request is
// marked as cancelling at once and deleted when it comes back; requests the hub never hands back are
// deleted with the hub.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include "veklib/cstring.h"
#include "wNet/filexfer/file_xfer_client_sink.h"
#include "wNet/filexfer/host_request_delegate.h"

namespace QV_webservice::httprequest {
class IQVHttpRequestRunnerSink;
}
namespace wNet {
class wHttpRequestHub;
}

namespace wXfer {

// The host object that sees every successfully finished main download request (registered through
// the client's internal interface, operation 8). Called on the hub's delivery thread before the
// download hears of the completion; the request is only lent for the call.
class IDownloadCompletionObserver {
 public:
  virtual ~IDownloadCompletionObserver() = default;
  // 1.
  virtual void OnDownloadRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

class wnet_download_factory final : public IFileXferClientSink {
 public:
  // Libcurl's write error: the body pipe refused bytes.
  static constexpr int kCurlWriteError = 23;
  // Completion code of a download whose body pipe refused bytes.
  static constexpr int kWriteErrorCode = 5060;

  static wnet_download_factory& Get();

  // The hub requests are queued at (null clears it). Requests still in the table when the hub goes
  // are the hub's to delete; the table forgets them.
  void SetHub(wNet::wHttpRequestHub* hub);
  wNet::wHttpRequestHub* hub();
  void SetRunnerSink(QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink);
  QV_webservice::httprequest::IQVHttpRequestRunnerSink* runner_sink();
  void SetHostRequestDelegate(IHostRequestDelegate* delegate);
  IHostRequestDelegate* host_request_delegate();
  void SetCompletionObserver(IDownloadCompletionObserver* observer);

  // Queues the request at the hub and files it under its request id. When the hub is missing or
  // does not take it, the request is deleted and its URL-loader client completes as failed (from a
  // task, never inside this call). The caller no longer owns the request either way.
  void AddDownloadRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Marks the request as cancelling, cancels it at the hub and forgets it; the hub still hands it
  // back, and it is deleted then without reaching its client. Nothing when the id is unknown.
  void CancelDownloadRequest(const Vek::CStringT<wchar_t>& request_id);

  // IFileXferClientSink.
  bool IsUpload() const override { return false; }
  bool OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) override;

  // Requests in the table now.
  size_t PendingRequests();

 private:
  wnet_download_factory() = default;

  std::mutex lock_;
  wNet::wHttpRequestHub* hub_ = nullptr;
  std::map<Vek::CStringT<wchar_t>, QV_webservice::httprequest::IHttpRequest*> requests_;
  IHostRequestDelegate* host_request_delegate_ = nullptr;
  IDownloadCompletionObserver* completion_observer_ = nullptr;
  QV_webservice::httprequest::IQVHttpRequestRunnerSink* runner_sink_ = nullptr;
};

}  // namespace wXfer
