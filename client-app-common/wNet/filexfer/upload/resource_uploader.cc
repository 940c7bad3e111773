/*
 * Builds and runs a single upload request, and carries calls between the request's client handler
 * and the listener that supplies the body. Start creates the handler, builds the form and headers,
 * publishes the handler and only then queues the request. From there the body is pulled through
 * the handler's ReadBody, and the outcome comes back through OnResponse. The answered_ flag
 * decides between Fail and OnResponse, so the listener hears one outcome at most. Cancel is final:
 * it drops the listener, cancels by request id and detaches the handler.
 */
#include "wNet/filexfer/upload/resource_uploader.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/clock.h"
#include "veklib/guid.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_requests.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_policies.h"

namespace wXfer {

namespace {

using QV_webservice::httprequest::IHttpRequest;

// libcurl's CURL_HTTP_VERSION_1_1: upload requests speak HTTP/1.1.
constexpr int kUploadHttpVersion = 2;

// Seconds become microseconds, so the default of 60 gives 60'000'000. Zero or a negative setting
// gives 0, which switches off the stall check in OnUploadProgress.
int64_t StallMicros() {
  const int64_t seconds = platform::settings::GetInt(kUploadStallSetting, kDefaultUploadStallSeconds);
  return seconds > 0 ? seconds * 1'000'000 : 0;
}

}  // namespace

// ---- UploadResponseHandler ----------------------------------------------------------------------

UploadResponseHandler::UploadResponseHandler(Delegate* delegate, BodyDelegate* body, bool wantsHeaders, bool isPart,
                                             int64_t stallMicros)
    : delegate_(delegate), body_(body), wants_headers_(wantsHeaders), is_part_(isPart), stall_micros_(stallMicros) {}

// A null entity is passed on as it is; ResourceUploader::OnResponse turns it into a failure.
void UploadResponseHandler::OnResponse(IHttpRequest* /*request*/, const std::shared_ptr<UploadResponseEntity>& entity) {
  std::lock_guard guard(lock_);
  if (delegate_ != nullptr) delegate_->OnResponse(entity);
}

// Taking lock_ makes this wait for a delegate call that is still running. The mutex is not
// recursive, so it must not be called from inside such a call. Afterwards reads abort, seeks fail
// and TakePaused answers false.
void UploadResponseHandler::Detach() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
  delegate_ = nullptr;
  body_ = nullptr;
  paused_ = false;
}

size_t UploadResponseHandler::ReadBody(char* buffer, size_t size) {
  std::lock_guard guard(lock_);
  if (cancelled_ || body_ == nullptr) return kReadAbort;
  const size_t answer = body_->ReadBody(buffer, size);
  // The mark is what later lets TakePaused succeed, and it keeps the stall clock from running
  // while the source has no data.
  if (answer == kReadPause) paused_ = true;
  return answer;
}

bool UploadResponseHandler::SeekBody(int64_t offset, int origin) {
  std::lock_guard guard(lock_);
  if (cancelled_ || body_ == nullptr) return false;
  return body_->SeekBody(offset, origin);
}

// last_sent_ starts at -1, so even a first report of 0 bytes counts as progress and sets the
// clock. Without that, the time would be measured from 0 and a fresh transfer could count as
// stalled at once. A cancelled handler returns 0 here; it is ReadBody that aborts the transfer.
int UploadResponseHandler::OnUploadProgress(int64_t sent, int64_t total) {
  std::lock_guard guard(lock_);
  if (cancelled_) return 0;
  const int64_t now = Vek::clock::MonotonicMicros();
  if (paused_ || sent > last_sent_) {
    // Progress, or a pause of our own: the stall clock starts again.
    last_sent_ = std::max(last_sent_, sent);
    last_progress_micros_ = now;
  } else if (stall_micros_ > 0 && now - last_progress_micros_ >= stall_micros_) {
    WLOG(2, "Up6sTl2PvC9", << "an upload request made no progress for " << stall_micros_ / 1'000'000
                           << " s: it fails");
    return 1;  // libcurl ends the transfer (a transport failure)
  }
  if (sent < 0) sent = 0;
  // The form's boundaries and fields add bytes around the file, so the sent count can exceed the
  // file size. With an expected size of 1000, a report of 1180 reaches the body delegate as 1000.
  // The reported total is the limit only when no expected size is set.
  const int64_t expected = expected_size_.load(std::memory_order_acquire);
  if (expected > 0) {
    sent = std::min(sent, expected);
  } else if (total > 0) {
    sent = std::min(sent, total);
  }
  // The delegate's result is ignored, so a listener cannot end the transfer from its progress
  // call.
  if (body_ != nullptr) (void)body_->OnBodyProgress(sent, total);
  return 0;
}

void UploadResponseHandler::SetBodyDelegate(BodyDelegate* body) {
  std::lock_guard guard(lock_);
  body_ = body;
}

bool UploadResponseHandler::IsCancelled() {
  std::lock_guard guard(lock_);
  return cancelled_;
}

bool UploadResponseHandler::TakePaused() {
  std::lock_guard guard(lock_);
  // Test and clear happen under one lock, so of two competing callers only one gets true and each
  // pause leads to at most one resume.
  if (cancelled_ || !paused_) return false;
  paused_ = false;
  last_progress_micros_ = Vek::clock::MonotonicMicros();  // the pause was ours: it does not count
  return true;
}

// ---- ResourceUploader ---------------------------------------------------------------------------

ResourceUploader::ResourceUploader(xqv::ref_auto_ptr<UploadUrlParameters> params, std::string uploadId,
                                   int32_t partNumber, int64_t bodySize, std::string serverPath, std::string metadata)
    : params_(std::move(params)),
      upload_id_(std::move(uploadId)),
      server_path_(std::move(serverPath)),
      metadata_(std::move(metadata)),
      part_number_(partNumber),
      body_size_(bodySize),
      request_id_(Vek::VekGUID().GetStr()) {}

// The handler keeps a raw pointer to this object and is shared with the request, so it can outlive
// the uploader. Cancel detaches it before the members go away.
ResourceUploader::~ResourceUploader() { Cancel(); }

void ResourceUploader::SetListener(Listener* listener) {
  std::shared_ptr<UploadResponseHandler> handler;
  {
    std::lock_guard guard(lock_);
    listener_ = listener;
    handler = handler_;
  }
  // Called after lock_ is released, because SetBodyDelegate takes the handler's lock. OnResponse
  // arrives with the handler's lock held and then takes lock_, so nesting them the other way round
  // here could deadlock.
  if (handler != nullptr) handler->SetBodyDelegate(listener);
}

void ResourceUploader::Start() {
  Listener* listener = nullptr;
  {
    std::lock_guard guard(lock_);
    if (cancelled_.load() || started_) return;
    listener = listener_;
  }
  // Response headers are requested only for a simple upload whose parameters ask for them, never
  // for a part.
  const bool wantsHeaders = part_number_ <= 0 && upload_id_.empty() && params_ && params_->keep_response_headers;
  auto handler = std::make_shared<UploadResponseHandler>(this, listener, wantsHeaders, part_number_ > 0, StallMicros());
  handler->SetExpectedSize(body_size_);
  IHttpRequest* request = BuildRequest(handler);
  if (request == nullptr) {
    Fail(kUploadRequestNotBuilt, "failed to create upload request");
    return;
  }
  AddRequestHeaders(request);
  if (request->GetRequestID() != request_id_) {
    // Cancel and resume find the request by this id.
    WLOG(1, "Up9dRi5TqN2", << "an upload request did not keep its id");
    delete request;
    Fail(kUploadInternal, "upload request lost its id");
    return;
  }
  {
    std::lock_guard guard(lock_);
    // Cancel may have run while the request was being built. It found no handler and started_
    // still false, so it cancelled nothing, and the request has to be dropped here.
    if (cancelled_.load()) {
      delete request;
      return;
    }
    // Before the factory has it: the answer may arrive on another thread before StartRequest returns.
    handler_ = handler;
    started_ = true;
  }
  if (wnet_upload_factory().StartRequest(request)) return;
  delete request;  // never taken: still ours
  {
    std::lock_guard guard(lock_);
    handler_.reset();
    started_ = false;
  }
  // Done without lock_, to respect the lock order, and before Fail, so the unused handler can no
  // longer reach this object.
  handler->Detach();
  Fail(kUploadInternal, "upload request was not queued");
}

void ResourceUploader::Fail(int32_t code, const char* text) {
  // The first of Fail and OnResponse to set answered_ reports; the other returns. After Cancel
  // listener_ is null, so a failure found late stays silent.
  if (answered_.exchange(true)) return;
  std::lock_guard guard(lock_);
  Listener* listener = std::exchange(listener_, nullptr);
  if (listener != nullptr) listener->OnFailure(code, MakeUploadErrorEntity(code, text));
}

void ResourceUploader::Cancel() {
  if (cancelled_.exchange(true)) return;
  std::shared_ptr<UploadResponseHandler> handler;
  bool started = false;
  {
    std::lock_guard guard(lock_);
    handler = std::move(handler_);
    started = started_;
    listener_ = nullptr;
  }
  // Once an answer has arrived the request is finished, so the factory is not asked to cancel it.
  if (started && !answered_.load()) wnet_upload_factory().CancelRequest(request_id_);
  // Outside the uploader's lock (the handler's lock comes first): waits for a call in progress.
  if (handler != nullptr) handler->Detach();
}

// This is the id held by the parameters, not upload_id_, which goes into the part URL. After
// Release it is empty.
Vek::CStringT<wchar_t> ResourceUploader::GetUploadId() { return params_ ? params_->id : Vek::CStringT<wchar_t>(); }

void ResourceUploader::Release() {
  Cancel();
  params_.reset();
}

xqv::ref_auto_ptr<UploadUrlParameters> ResourceUploader::GetParameters() { return params_; }

void ResourceUploader::ResumeBody() {
  std::shared_ptr<UploadResponseHandler> handler;
  {
    std::lock_guard guard(lock_);
    handler = handler_;
  }
  // TakePaused filters out calls that come when nothing is paused, so the factory sees a resume
  // only for a body that did pause.
  if (handler != nullptr && handler->TakePaused()) wnet_upload_factory().ResumeRequest(request_id_);
}

void ResourceUploader::OnResponse(const std::shared_ptr<UploadResponseEntity>& entity) {
  if (answered_.exchange(true)) return;
  std::lock_guard guard(lock_);
  // The request is finished: its handler goes with it (we are inside the handler's call).
  handler_.reset();
  Listener* listener = std::exchange(listener_, nullptr);
  if (listener == nullptr) return;
  if (entity == nullptr) {
    listener->OnFailure(kUploadInternal, MakeUploadErrorEntity(kUploadInternal, "upload response handler got null entity"));
    return;
  }
  if (entity->success != 0) {
    // The full body size is reported before completion, whatever the last progress call said.
    listener->OnBodyComplete(body_size_);
    listener->OnComplete(entity);
    return;
  }
  listener->OnFailure(entity->error, entity);
}

// A non-empty upload_id_ selects a part request, which needs a part number of at least 1;
// otherwise the parameters' own URL and form fields are used. Null means nothing was built and
// nothing is left to free. On success the caller owns the request until the factory takes it.
IHttpRequest* ResourceUploader::BuildRequest(const std::shared_ptr<UploadResponseHandler>& handler) {
  if (!params_) return nullptr;
  std::string url;
  if (!upload_id_.empty()) {
    if (part_number_ <= 0) return nullptr;
    // The path becomes a header line in AddRequestHeaders, so it is checked here, before a request
    // exists.
    if (!IsAcceptableServerPath(server_path_)) return nullptr;
    url = MakePartUrl(params_->url, upload_id_, part_number_, !server_path_.empty(), params_->validate);
    if (url.empty()) return nullptr;
  } else {
    url = params_->url;
  }
  std::string fileName = params_->path.BaseName().value();
  if (fileName.empty()) fileName = params_->file_name;
  if (fileName.empty()) return nullptr;
  const bool part = !upload_id_.empty();
  IHttpRequest* request = CreateUploadRequest(url, request_id_, part);
  ApplyHostRequestOptions(request, params_.get());
  ApplyHostRequestFlag(request, params_.get());
  request->SetAsNeedParseResponseHead();
  request->setResUploaderClient(handler);
  request->BeginMultipartForm();
  if (part) {
    // Without a server path, the part number and metadata travel as form fields. With one, the
    // form holds just the file and the path goes into a header.
    if (server_path_.empty()) {
      request->AddMultipartTextField(kFieldPartNumber, Vek::CStringT<char>(std::to_string(part_number_)));
      request->AddMultipartTextField(kFieldMetadata, Vek::CStringT<char>(metadata_));
    }
    request->AddMultipartFileStream(kFieldPartFile, Vek::CStringT<char>(fileName), Vek::CStringT<char>(), body_size_);
  } else {
    for (const auto& [name, value] : params_->form_fields) {
      request->AddMultipartTextField(Vek::CStringT<char>(name), Vek::CStringT<char>(value));
    }
    request->AddMultipartFileStream(kFieldSimpleFile, Vek::CStringT<char>(fileName),
                                    Vek::CStringT<char>(params_->content_type), body_size_);
  }
  ContentPolicy_s content;
  content.file_digest = 0;
  content.reserved = 1;  // keep the response header lines
  request->SetContentPolicy(content);
  ApplyUploadConnectionPolicy(request, params_.get());
  request->SetExpectedHTTPVersion(kUploadHttpVersion);
  ApplyUploadTlsSettings(request);
  // Zero means the callbacks could not be set. The caller never sees this request, so it is
  // deleted here.
  if (request->SetUploadingCallbacks() == 0) {
    delete request;
    return nullptr;
  }
  return request;
}

void ResourceUploader::AddRequestHeaders(IHttpRequest* request) {
  if (!upload_id_.empty() && part_number_ > 0) {
    // A 64-bit number takes up to 20 characters; with the colon, the space and the final zero,
    // that leaves 41 for the header name before snprintf would cut the line.
    char size[64];
    std::snprintf(size, sizeof(size), "%s: %lld", kHeaderFileSize, static_cast<long long>(body_size_));
    (void)AddHeaderLine(request, size);
    if (!server_path_.empty()) (void)AddHeaderLine(request, std::string(kHeaderFilePath) + ": " + server_path_);
    // The digest is sent only when it was switched on and a value has been set.
    if (send_sha1_ && !part_sha1_.empty()) (void)AddHeaderLine(request, std::string(kHeaderFileSha1) + ": " + part_sha1_);
  } else if (upload_id_.empty()) {
    const std::string meta = MakeFileMetaValue(params_->service_context.owner_id, params_->service_context.owner_type);
    if (!meta.empty()) (void)AddHeaderLine(request, std::string(kHeaderFileMeta) + ": " + meta);
  }
  AddExtraHeaders(request, params_.get());
}

}  // namespace wXfer
