/*
 * Hands upload requests to the hub, keeps track of those on their way, and turns finished ones
 * into responses for their clients. A started request sits in the pending table until it
 * completes, when its client gets the response and the request is deleted; cancelling moves it to
 * the cancelled table, and its completion then only deletes it. One lock guards the tables and the
 * registered pointers. The hub's add and cancel calls and the client's callback run outside it, so
 * a completion or a new request can take it meanwhile.
 */
#include "wNet/filexfer/upload/upload_factory.h"

#include <utility>
#include <vector>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/RequestHub/request_hub.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload_request_client.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"

namespace wXfer {

namespace {

using QV_webservice::httprequest::IHttpRequest;

// The request's HTTP status when it is one (100..599), else 0.
int32_t AnswerStatus(IHttpRequest* request) {
  const int status = request->GetHttpStatus();
  return status >= 100 && status <= 599 ? status : 0;
}

std::string TrimLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Compares the pointer as well as the id, since the multimap allows several requests with one id.
// The caller must hold the lock.
bool Take(std::multimap<Vek::CStringT<wchar_t>, IHttpRequest*>& table, const Vek::CStringT<wchar_t>& id,
          IHttpRequest* request) {
  auto [begin, end] = table.equal_range(id);
  for (auto it = begin; it != end; ++it) {
    if (it->second == request) {
      table.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<UploadResponseEntity> BuildUploadResponseEntity(IHttpRequest* request) {
  if (request == nullptr) return MakeUploadErrorEntity(kUploadInternal, "null upload request");
  auto entity = std::make_shared<UploadResponseEntity>();
  const int32_t status = AnswerStatus(request);
  const int32_t transport = request->GetCurlErrorCode();
  const std::shared_ptr<UploadRequestClient> client = request->getResUploaderClient();
  if (client != nullptr && client->WantsResponseHeaders()) {
    auto lines = std::make_shared<std::vector<Vek::CStringT<char>>>();
    for (std::string& line : request->CurlRequest().GetResponseHeaderLines()) {
      std::string trimmed = TrimLineEnd(std::move(line));
      // The blank line that ends a header block is empty after trimming and is left out.
      if (!trimmed.empty()) lines->emplace_back(trimmed);
    }
    entity->SetHeaderLines(std::move(lines));
  }
  entity->http_status = status;
  entity->transport_code = transport;
  std::string text;
  bool badReply = false;
  // A 2xx head is not enough: the transfer must also have ended without a transport error, and the
  // etag must pass. For anything but a part request the etag is left empty and goes through the
  // same check.
  if (transport == 0 && status >= 200 && status <= 299) {
    std::string etag;
    if (client != nullptr && client->IsPartRequest()) {
      Vek::CStringT<char> value;
      if (request->GetResponseHead(kHeaderPartEtag, value) != 0) etag = value.str();
    }
    if (IsAcceptableEtag(etag)) {
      entity->success = 1;
      entity->etag = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(etag));
      // The server's answer, for the host to read.
      const char* data = request->GetResponseData();
      const uint32_t length = request->GetResponseDataLen();
      if (data != nullptr && length > 0) entity->SetBody(std::string(data, length));
      return entity;
    }
    badReply = true;  // a success whose etag cannot be used is no success
    text = "invalid " + std::string(kHeaderPartEtag) + " in response";
  }
  entity->success = 0;
  // A 2xx status with a failure (transport after the head, an unusable reply) is failure 30.
  const bool answered2xx = status >= 200 && status <= 299;
  entity->error = answered2xx ? kUploadOtherFailure : MapUploadStatus(status);
  if (!badReply) {
    const Vek::CStringT<char> transportText = request->GetCurlErrorMessage();
    text = transportText.IsEmpty() ? std::string("unknown") : transportText.str();
  }
  const char* data = request->GetResponseData();
  const uint32_t length = request->GetResponseDataLen();
  if (data != nullptr && length > 0) {
    const std::string_view body(data, length);
    std::string message;
    entity->server_code = ParseServerError(body, message);
    if (!message.empty()) text = message;
    entity->SetBody(std::string(body));
  } else if (!answered2xx && !badReply && status != 0) {
    text = "HTTP status: " + std::to_string(status);  // without an answer the transport's text stays
  }
  // The most specific cause wins. A 503 without a server code gives 503; a 200 whose transfer
  // broke with transport code 56 gives 56; a 200 with an unusable etag gives 200. The mapped error
  // is left for a request with no status and no transport error.
  if (entity->server_code != 0) {
    entity->detail = entity->server_code;
  } else if (status != 0 && !answered2xx) {
    entity->detail = status;
  } else if (transport != 0) {
    entity->detail = transport;
  } else if (status != 0) {
    entity->detail = status;
  } else {
    entity->detail = entity->error;
  }
  entity->message = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text));
  return entity;
}

std::shared_ptr<UploadResponseEntity> MakeUploadErrorEntity(int32_t code, std::string_view text) {
  auto entity = std::make_shared<UploadResponseEntity>();
  entity->success = 0;
  entity->error = code;
  entity->detail = code;
  entity->message = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text));
  return entity;
}

bool UploadFactory::StartRequest(IHttpRequest* request) {
  if (request == nullptr) return false;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  wNet::wHttpRequestHub* hub = nullptr;
  {
    std::lock_guard guard(lock_);
    hub = hub_;
    if (hub == nullptr) return false;
    // Entered before the hub sees it, because the request may complete before `AddRequest`
    // returns, and `OnRequestCompleted` disowns what it cannot find.
    pending_.emplace(id, request);
  }
  // Anything but 0 means the hub took the request; from then on its completion may delete it, so
  // it must not be touched here.
  if (hub->AddRequest(request) != 0) return true;
  std::lock_guard guard(lock_);
  // Not taken: nobody else can hold it, so it is still ours to give back.
  (void)Take(pending_, id, request);
  WLOG(2, "Up4hRq1ZkT7", << "the request hub refused an upload request");
  return false;
}

void UploadFactory::CancelRequest(const Vek::CStringT<wchar_t>& id) {
  wNet::wHttpRequestHub* hub = nullptr;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(id);
    // An id with nothing pending is ignored, so a cancel that comes after the completion has no
    // effect.
    if (it == pending_.end()) return;
    IHttpRequest* request = it->second;
    pending_.erase(it);
    cancelled_.emplace(id, request);
    // Under the lock: the request cannot come back (and be deleted) between the two steps.
    request->RequestCanceling(FS_CancelReason_Default);
    hub = hub_;
  }
  if (hub != nullptr) hub->CancelRequest(id, FS_CancelReason_Default);
}

void UploadFactory::ResumeRequest(const Vek::CStringT<wchar_t>& id) {
  std::lock_guard guard(lock_);
  auto it = pending_.find(id);
  // Under the lock: a pending request is alive (it is taken out before it is deleted).
  if (it != pending_.end()) it->second->UnpauseCurlRead();
}

// False means the request is not in either table, and it is neither answered nor deleted here;
// true means it has been deleted and the caller must not use it.
bool UploadFactory::OnRequestCompleted(IHttpRequest* request) {
  if (request == nullptr) return false;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  {
    std::lock_guard guard(lock_);
    if (Take(cancelled_, id, request)) {
      // Cancelled here: nobody waits for its answer.
      delete request;
      return true;
    }
    if (!Take(pending_, id, request)) return false;
  }
  const std::shared_ptr<UploadRequestClient> client = request->getResUploaderClient();
  const std::shared_ptr<UploadResponseEntity> entity = BuildUploadResponseEntity(request);
  // The request stays alive during this call and is deleted right after, so a client must not keep
  // the pointer. The shared pointer taken above keeps the client alive through the callback.
  if (client != nullptr) client->OnResponse(request, entity);
  delete request;
  return true;
}

void UploadFactory::SetHub(wNet::wHttpRequestHub* hub) {
  std::lock_guard guard(lock_);
  hub_ = hub;
}

void UploadFactory::ClearRunner(wNet::wHttpRequestHub* hub, QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink) {
  std::lock_guard guard(lock_);
  // Only the current hub can clear the tables, so a late call for a replaced hub leaves the
  // requests of its successor alone. Clearing forgets the requests without deleting them; a
  // completion after that answers false.
  if (hub_ == hub && hub != nullptr) {
    hub_ = nullptr;
    pending_.clear();
    cancelled_.clear();
  }
  if (runner_sink_ == sink) runner_sink_ = nullptr;
}

void UploadFactory::SetRunnerSink(QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink) {
  std::lock_guard guard(lock_);
  runner_sink_ = sink;
}

void UploadFactory::SetHostRequestDelegate(IHostRequestDelegate* delegate) {
  std::lock_guard guard(lock_);
  delegate_ = delegate;
}

void UploadFactory::ClearHostRequestDelegate(IHostRequestDelegate* delegate) {
  std::lock_guard guard(lock_);
  if (delegate != nullptr && delegate_ == delegate) delegate_ = nullptr;
}

QV_webservice::httprequest::IQVHttpRequestRunnerSink* UploadFactory::GetRunnerSink() {
  std::lock_guard guard(lock_);
  return runner_sink_;
}

IHostRequestDelegate* UploadFactory::GetHostRequestDelegate() {
  std::lock_guard guard(lock_);
  return delegate_;
}

size_t UploadFactory::OutstandingCount() {
  std::lock_guard guard(lock_);
  // Cancelled requests still count until their completion arrives.
  return pending_.size() + cancelled_.size();
}

UploadFactory& wnet_upload_factory() {
  // The function-local static is built once even when threads race here, and no destructor runs at
  // exit.
  static UploadFactory* factory = new UploadFactory();  // used until exit
  return *factory;
}

}  // namespace wXfer
