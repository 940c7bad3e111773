/*
 * Tracks download requests between the hub and their URL-loader clients, with requests_ deciding
 * who may finish one. AddDownloadRequest files a request and hands it to the hub; the entry goes
 * when the hub refuses it, when it is cancelled, when it completes or when the hub is replaced.
 * OnRequestCompleted turns a finished request into a status and a response record, lets the
 * observer see it, calls the client and deletes it. Pointers are copied out under lock_ and used
 * after it is released, because the hub may call back into this class and lock_ is not recursive.
 */
#include "wNet/filexfer/download/wnet_download_factory.h"

#include <memory>
#include <utility>

#include "ambit/log.h"
#include "veklib/a2bt.h"
#include "wNet/RequestHub/request_hub.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/resource_downloader.h"
#include "wNet/filexfer/url_loader_client.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/request_runner.h"

namespace wXfer {

using QV_webservice::httprequest::IHttpRequest;

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusPartialContent = 206;
// The response header a server announces the file's SHA-256 in.
constexpr char kFileSha256Header[] = "Vorl-File-SHA256";

// Request types whose request number is not reported (0).
bool HidesRequestNumber(int type) {
  switch (type) {
    case 17: case 22: case 23: case 28: case 36: case 140: case 238: case 288:
      return true;
    default:
      return false;
  }
}

// The response record of a finished request.
std::shared_ptr<DownloadResponseEntity> BuildResponseEntity(IHttpRequest* request, bool keep_headers) {
  auto entity = std::make_shared<DownloadResponseEntity>();
  entity->error_code = static_cast<int32_t>(request->GetMakerErrorCode());
  entity->http_status = request->GetHttpStatus();
  entity->transport_code = request->GetCurlErrorCode();
  entity->request_text = Vek::CSensitiveStringT<char>(request->GetExtraText());
  entity->host_request_flag = request->IsMakerServiceRequest() != 0;
  entity->request_value = static_cast<int64_t>(request->GetUploadedFileSize());
  const int type = request->GetRequestType();
  entity->download_kind = ResourceDownloader::DownloadKindOfRequestType(type);
  // Counts the first try as 1: with no replay clones the number is 1, with two clones it is 3.
  entity->request_number = HidesRequestNumber(type) ? 0 : request->GetReplayCloneCount() + 1;
  entity->certificate_info = request->GetCurrCertInfo();
  entity->url = request->GetUrl();
  // The length decides how much is copied, so a body holding zero bytes is kept whole; a null or
  // zero-length body leaves entity->body as it was.
  if (const char* body = request->GetResponseData(); body != nullptr && request->GetResponseDataLen() != 0) {
    entity->body.assign(reinterpret_cast<const uint8_t*>(body),
                        reinterpret_cast<const uint8_t*>(body) + request->GetResponseDataLen());
  }
  const ContentPolicy_s policy = request->GetContentPolicy();
  if (policy.file_digest != 0) {
    // Created even when the server announces no digest; expected_sha256 is then simply not set.
    if (entity->sha256_info == nullptr) entity->SetFileSha256Info(std::make_shared<FileSha256Info>());
    Vek::CStringT<char> announced;
    if (request->GetResponseHead(Vek::CStringT<char>(kFileSha256Header), announced) != 0) {
      entity->sha256_info->expected_sha256 = Vek::A2BT<Vek::kCodePageUtf8, char, wchar_t>(announced);
    }
  }
  // Both the client and the request's content policy must ask for the header lines.
  if (keep_headers && policy.reserved != 0) {
    auto lines = std::make_shared<std::vector<Vek::CStringT<char>>>();
    request->GetAllResponseHead().ForEachWhile([&](const std::string& line) {
      lines->emplace_back(line);
      // True keeps the walk going to the next line.
      return true;
    });
    if (!lines->empty()) entity->header_lines = std::move(lines);
  }
  return entity;
}

}  // namespace

wnet_download_factory& wnet_download_factory::Get() {
  static wnet_download_factory* factory = new wnet_download_factory();  // used until exit
  return *factory;
}

void wnet_download_factory::SetHub(wNet::wHttpRequestHub* hub) {
  std::lock_guard guard(lock_);
  // Setting the same hub again must not clear the table: requests still in flight would become
  // unknown and OnRequestCompleted would answer false for them.
  if (hub == hub_) return;
  // The requests of the old hub are the hub's to delete now.
  requests_.clear();
  hub_ = hub;
}

wNet::wHttpRequestHub* wnet_download_factory::hub() {
  std::lock_guard guard(lock_);
  return hub_;
}

void wnet_download_factory::SetRunnerSink(QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink) {
  std::lock_guard guard(lock_);
  runner_sink_ = sink;
}

QV_webservice::httprequest::IQVHttpRequestRunnerSink* wnet_download_factory::runner_sink() {
  std::lock_guard guard(lock_);
  return runner_sink_;
}

void wnet_download_factory::SetHostRequestDelegate(IHostRequestDelegate* delegate) {
  std::lock_guard guard(lock_);
  host_request_delegate_ = delegate;
}

IHostRequestDelegate* wnet_download_factory::host_request_delegate() {
  std::lock_guard guard(lock_);
  return host_request_delegate_;
}

void wnet_download_factory::SetCompletionObserver(IDownloadCompletionObserver* observer) {
  std::lock_guard guard(lock_);
  completion_observer_ = observer;
}

void wnet_download_factory::AddDownloadRequest(IHttpRequest* request) {
  if (request == nullptr) return;
  // Copied now because the request may already be completed and deleted by the time AddRequest
  // returns.
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  wNet::wHttpRequestHub* hub = nullptr;
  {
    std::lock_guard guard(lock_);
    hub = hub_;
    // Filed first: the hub may hand the request back before AddRequest returns.
    if (hub != nullptr) requests_[id] = request;
  }
  // Called without lock_, since a hand-back during this call takes it in OnRequestCompleted. A
  // non-zero answer means the hub took the request, which must not be touched from here on.
  if (hub != nullptr && hub->AddRequest(request) != 0) return;
  {
    std::lock_guard guard(lock_);
    auto found = requests_.find(id);
    // The pointer is compared as well as the id, so another request filed under the same id keeps
    // its entry.
    if (found != requests_.end() && found->second == request) requests_.erase(found);
  }
  // Not queued: the download fails as a request that never got an answer.
  WLOG(ambit::kLogError, "Dx4fRq8HbN2", << "download request not queued, id=" << id << " hub=" << (hub != nullptr));
  if (std::shared_ptr<URLLoaderClient> client = request->getURLLoaderClient()) {
    // The record is built from the request, so the delete has to come after this call.
    client->OnComplete(URLLoaderCompletionStatus{}, request->GetFileTransferDiagnostics(),
                       BuildResponseEntity(request, client->KeepResponseHeaders()));
  }
  delete request;
}

void wnet_download_factory::CancelDownloadRequest(const Vek::CStringT<wchar_t>& request_id) {
  IHttpRequest* request = nullptr;
  wNet::wHttpRequestHub* hub = nullptr;
  {
    std::lock_guard guard(lock_);
    auto found = requests_.find(request_id);
    if (found == requests_.end()) return;
    request = found->second;
    hub = hub_;
    // Marked while filed, so a hand-back racing this cancel finds it cancelling and deletes it.
    request->RequestCanceling(FS_CancelReason_Default);
    requests_.erase(found);
  }
  // Only the id is used here: once lock_ is released, a hand-back on the hub's thread may already
  // have deleted the request.
  if (hub != nullptr) hub->CancelRequest(request_id, FS_CancelReason_Default);
}

bool wnet_download_factory::OnRequestCompleted(IHttpRequest* request) {
  if (request == nullptr) return false;
  // This reference keeps the client usable until the end of the call, whatever the request does
  // with its own.
  std::shared_ptr<URLLoaderClient> client = request->getURLLoaderClient();
  if (client == nullptr) return false;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  IDownloadCompletionObserver* observer = nullptr;
  {
    std::lock_guard guard(lock_);
    auto found = requests_.find(id);
    // Tested before the table lookup counts, because CancelDownloadRequest has normally erased the
    // entry already; the unknown-request test below would otherwise answer false and leave the
    // cancelled request undeleted.
    if (request->IsRequestCanceling() != 0) {
      if (found != requests_.end() && found->second == request) requests_.erase(found);
      delete request;
      return true;
    }
    if (found == requests_.end() || found->second != request) return false;
    // From here the completion is settled: a cancel arriving later, even from inside OnComplete,
    // finds no entry and returns without marking the request.
    requests_.erase(found);
    observer = completion_observer_;
  }
  std::shared_ptr<DownloadResponseEntity> entity = BuildResponseEntity(request, client->KeepResponseHeaders());
  const int ret_code = request->GetHttpStatus();
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics = request->GetFileTransferDiagnostics();
  if (diagnostics != nullptr) {
    // Held for these two writes only and released before the client is called.
    Vek::CAutoLock diagnostics_guard(wNet::DiagnosticsLock());
    diagnostics->return_code = ret_code;
    diagnostics->response_code = request->GetResponseCode();
  }
  if (request->CheckTimeoutStrategyWorked()) wNet::WebRequestTelemetryReporter::GetInstance().ReportCounterEvent();
  const bool success = ret_code == kStatusOk || ret_code == kStatusPartialContent;
  const int curl_code = request->GetCurlErrorCode();
  const int vorl_error = static_cast<int>(request->GetMakerErrorCode());
  WLOG(ambit::kLogInfo, "2Q6csyIz7FF",
       << "id=" << id << " curl=" << curl_code << " ret=" << ret_code << " success=" << success
       << " is_parrel_req=" << client->IsParallel() << " vorl_err=" << vorl_error);
  URLLoaderCompletionStatus status;
  status.response_code = ret_code;
  status.curl_code = curl_code;
  // Comes before the success test, so a 200 whose body could not be written still ends with
  // kWriteErrorCode and is not shown to the observer.
  if (curl_code == kCurlWriteError) {
    client->MarkWriteError();
    status.vorl_error_code = kWriteErrorCode;
  } else {
    // Parallel slices are skipped, as one slice finishing does not mean the whole file is there.
    if (success && curl_code == 0 && observer != nullptr && !client->IsParallel()) {
      observer->OnDownloadRequestCompleted(request);
    }
    // Both layers must agree: 206 with curl code 0 gives 0, while 206 with curl code 18, or 404
    // with curl code 0, gives the request's own error code.
    status.vorl_error_code = success && curl_code == 0 ? 0 : vorl_error;
  }
  // The client gets the status and record before the request is deleted.
  client->OnComplete(status, std::move(diagnostics), std::move(entity));
  delete request;
  return true;
}

size_t wnet_download_factory::PendingRequests() {
  std::lock_guard guard(lock_);
  return requests_.size();
}

}  // namespace wXfer
