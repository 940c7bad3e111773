/*
 * Builds the init, complete and abort requests of a multipart upload and reads the init and
 * complete replies back from finished requests. Each builder checks its parameters, creates a POST
 * request and passes it through FinishControlRequest, which applies the shared settings and
 * attaches the JSON body. A builder answers null when it can't produce a usable request, and
 * otherwise hands the caller a raw pointer to a new one. The reply parsers take status and body
 * from the request, leave the reading to the protocol functions, and then turn a seeming success
 * into a failure if the transfer broke.
 */
#include "wNet/filexfer/upload/upload_requests.h"

#include <string_view>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_policies.h"
#include "wNet/request/request_runner.h"

namespace wXfer {

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVCUrlRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

// The length 3 is given so that the search set includes NUL, which would otherwise end the
// literal.
bool BreaksHeaderBlock(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The JSON body and its content type; false when the request refused the body.
bool AttachJsonBody(IHttpRequest* request, const std::string& body) {
  if (request->AddPostContent(body.data(), static_cast<unsigned>(body.size()), 1, CQVCUrlRequest::EncodedType_None,
                              CQVCUrlRequest::ContentEncoding_None) == 0) {
    return false;
  }
  return AddHeaderLine(request, kJsonContentTypeLine);
}

// Steps shared by the control requests; null (the request deleted) when a step failed.
IHttpRequest* FinishControlRequest(IHttpRequest* request, const UploadUrlParameters* params, const std::string& body,
                                   bool tls) {
  ApplyUploadConnectionPolicy(request, params);
  if (tls) ApplyUploadTlsSettings(request);
  if (!AttachJsonBody(request, body)) {
    // The request is gone after this, so callers must go on with the returned pointer and not with
    // the one they passed in.
    delete request;
    return nullptr;
  }
  ApplyHostRequestOptions(request, params);
  AddExtraHeaders(request, params);
  ApplyHostRequestFlag(request, params);
  return request;
}

// Anything outside 100 to 599 becomes 0, which the reply parsers treat as a failed status: without
// a server message the error reads "HTTP status: 0".
int32_t AnswerStatus(IHttpRequest* request) {
  const int status = request->GetHttpStatus();
  return status >= 100 && status <= 599 ? status : 0;
}

// The view points into the request's own response data and is good only while the request keeps
// it; the parsers copy what they store.
std::string_view Body(IHttpRequest* request) {
  const char* data = request->GetResponseData();
  const uint32_t length = request->GetResponseDataLen();
  return data != nullptr ? std::string_view(data, length) : std::string_view();
}

// A transfer that failed after the answer's head is no answer to read.
std::string TransportFailure(IHttpRequest* request) {
  // Zero is curl's success code. The empty string returned for it means "no failure", which is why
  // a failure without a message still gets the text "unknown".
  if (request->GetCurlErrorCode() == 0) return {};
  const Vek::CStringT<char> message = request->GetCurlErrorMessage();
  return "Transfer failed: " + (message.IsEmpty() ? std::string("unknown") : message.str());
}

}  // namespace

// The function runs with the lock held, so Detach on another thread waits for a running call to
// finish. Once Detach has returned, no further call reaches the function, and what it refers to
// may go away.
void UploadRequestCallbackClient::OnResponse(IHttpRequest* request, const std::shared_ptr<UploadResponseEntity>& entity) {
  std::lock_guard guard(lock_);
  if (function_) function_(request, entity);
}

void UploadRequestCallbackClient::Detach() {
  std::lock_guard guard(lock_);
  function_ = nullptr;
}

IHttpRequest* CreateUploadRequest(const std::string& url, const Vek::CStringT<wchar_t>& requestId, bool put) {
  HttpRequestCreateParam_s param(kUploadRequestType, Vek::CStringT<char>(url));
  param.method = put ? QV_webservice::httprequest::RequestVerb_Put : QV_webservice::httprequest::RequestVerb_Post;
  param.request_id = requestId;
  return new CHttpRequest(param);
}

// Without parameters both restrictions are switched on; parameters can relax each of them
// separately.
void ApplyUploadConnectionPolicy(IHttpRequest* request, const UploadUrlParameters* params) {
  ConnectionPolicy_s policy;
  policy.prevent_external_redirect = params != nullptr ? (params->prevent_external_redirect ? 1 : 0) : 1;
  policy.need_follow_same_origin = params != nullptr ? (params->follow_same_origin_only ? 1 : 0) : 1;
  request->SetConnectionPolicy(policy);
}

void ApplyUploadTlsSettings(IHttpRequest* request) {
  QV_webservice::httprequest::IQVHttpRequestRunnerSink* sink = wnet_upload_factory().GetRunnerSink();
  // With no sink, or when the sink fills nothing in, the request keeps the TLS settings it already
  // has.
  if (sink == nullptr) return;
  SSLVerifyInfo_s tls;
  if (sink->FillSSLVerifyInfo(tls) == 0) return;
  // These adjustments must follow the sink's fill, which would overwrite them. FIPS is only ever
  // switched on here: a value the sink set stays when the request doesn't require it.
  if (request->IsMakerServiceRequest() == 0) {
    tls.own_trust_store = 0;
    tls.ocsp = 0;
  }
  if (request->IsFIPSRequired() != 0) tls.fips = 1;
  request->InitSSLVerifyInfo(tls);
}

void ApplyHostRequestOptions(IHttpRequest* request, const UploadUrlParameters* params) {
  // The delegate is asked only when the parameters hold options; an absent delegate is passed over
  // and the request still goes ahead.
  if (params == nullptr || !params->host_request_options.has_value()) return;
  if (IHostRequestDelegate* delegate = wnet_upload_factory().GetHostRequestDelegate()) {
    delegate->ConfigureUploadRequest(request, *params->host_request_options, params->service_context.delegate_value);
  }
}

void ApplyHostRequestFlag(IHttpRequest* request, const UploadUrlParameters* params) {
  if (params == nullptr || !params->host_request_flag) return;
  if (IHostRequestDelegate* delegate = wnet_upload_factory().GetHostRequestDelegate()) delegate->MarkHostRequest(request);
}

bool AddHeaderLine(IHttpRequest* request, const std::string& line) {
  // The whole "Name: value" line travels in the first argument, and the other two stay empty.
  return request->AddHeader(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(line)), Vek::CStringT<wchar_t>(),
                            Vek::CStringT<wchar_t>()) != 0;
}

void AddExtraHeaders(IHttpRequest* request, const UploadUrlParameters* params) {
  if (params == nullptr) return;
  for (const auto& [name, value] : params->extra_headers) {
    // A colon inside the name would move the point where name and value split, and CR, LF or NUL
    // would end the line early. Such an entry is skipped with a log line and the rest are still
    // added, so one bad header doesn't fail the upload.
    if (name.empty() || name.find(':') != std::string::npos || BreaksHeaderBlock(name) || BreaksHeaderBlock(value)) {
      WLOG(2, "Up2xHd6NqL3", << "an extra upload header that would break the header block is left out");
      continue;
    }
    if (!AddHeaderLine(request, name + ": " + value)) {
      WLOG(2, "Up7bHd3MwR5", << "an extra upload header was refused by the request");
    }
  }
}

IHttpRequest* BuildInitRequest(const UploadUrlParameters* params, int32_t channelType, int64_t length,
                               const Vek::FilePath& filePath, const Vek::CStringT<wchar_t>& requestId) {
  if (params == nullptr) return nullptr;
  InitBodyFields fields;
  fields.file_name = filePath.BaseName().value();
  fields.length = length;
  fields.content_type = params->content_type;
  // Zero stands for "no channel given" and selects the context's fallback, which may itself be
  // zero.
  fields.channel_type = channelType != 0 ? channelType : params->service_context.fallback_channel_type;
  fields.share_jid = params->service_context.share_jid;
  fields.guid = params->service_context.guid;
  fields.user_jid = params->service_context.user_jid;
  fields.digest = params->service_context.digest;
  fields.validate = params->validate;
  IHttpRequest* request = CreateUploadRequest(MakeBaseUrl(params->url) + kInitPath, requestId, false);
  return FinishControlRequest(request, params, MakeInitBody(fields), true);
}

IHttpRequest* BuildCompleteRequest(const UploadUrlParameters* params, const std::string& uploadId,
                                   const std::string& metadata, const std::vector<UploadedPart>& parts,
                                   const Vek::CStringT<wchar_t>& requestId) {
  if (params == nullptr || !IsAcceptableUploadId(uploadId)) return nullptr;
  std::map<std::string, std::string> query{{kQueryUploadId, uploadId}};
  if (!params->ops.empty()) query.emplace(kQueryOps, params->ops);
  std::map<int32_t, std::string> etags;
  // The map sorts the parts by number, so their order in the list doesn't matter. If a number
  // occurs twice, the later etag replaces the earlier one.
  for (const UploadedPart& part : parts) etags[part.part_number] = part.etag;
  IHttpRequest* request = CreateUploadRequest(AppendQuery(MakeBaseUrl(params->url), kCompletePath, query), requestId, false);
  // ParseCompleteReply collects the response header lines from this request, which the init reply
  // has no use for.
  request->SetAsNeedParseResponseHead();
  return FinishControlRequest(request, params, MakeCompleteBody(etags, metadata), true);
}

IHttpRequest* BuildAbortRequest(const UploadUrlParameters* params, const std::string& uploadId,
                                const Vek::CStringT<wchar_t>& requestId) {
  if (params == nullptr || !IsAcceptableUploadId(uploadId)) return nullptr;
  IHttpRequest* request = CreateUploadRequest(
      AppendQuery(MakeBaseUrl(params->url), kAbortPath, {{kQueryUploadId, uploadId}}), requestId, false);
  request = FinishControlRequest(request, params, MakeAbortBody(), false);
  // The client carries a null callback, so OnResponse finds nothing to call and the outcome of an
  // abort is ignored. The null test is needed because FinishControlRequest may have deleted the
  // request.
  if (request != nullptr) request->setResUploaderClient(std::make_shared<UploadRequestCallbackClient>(nullptr));
  return request;
}

InitReply ParseInitReply(IHttpRequest* request) {
  if (request == nullptr) {
    InitReply reply;
    reply.error = "Invalid HTTP request";
    return reply;
  }
  const std::string failure = TransportFailure(request);
  InitReply reply = ParseInitReplyText(AnswerStatus(request), Body(request));
  // A broken transfer overrides only a reply that looked successful; a failed one keeps its own,
  // more specific error. The record is reset so that no upload id or path from a possibly
  // incomplete body remains in it.
  if (!failure.empty() && reply.ok) {
    reply = InitReply{};
    reply.http_status = AnswerStatus(request);
    reply.error = failure;
  }
  return reply;
}

CompleteReply ParseCompleteReply(IHttpRequest* request) {
  CompleteReply reply;
  if (request == nullptr) {
    reply.error = "Invalid HTTP request";
    return reply;
  }
  const CompleteReplyStatus status = ParseCompleteReplyText(AnswerStatus(request), Body(request));
  reply.ok = status.ok;
  reply.body = status.body;
  reply.error = status.error;
  reply.server_code = status.server_code;
  reply.http_status = status.http_status;
  const std::string failure = TransportFailure(request);
  // Unlike the init case, the body and status stay in the reply, and just `ok` and the error
  // change.
  if (!failure.empty() && reply.ok) {
    reply.ok = false;
    reply.error = failure;
  }
  if (reply.ok) {
    auto lines = std::make_shared<std::vector<Vek::CStringT<char>>>();
    // Each line is copied so that its line ending can be trimmed: "A: 1\r\n" becomes "A: 1". The
    // blank line that closes a header block shrinks to nothing and is left out.
    for (std::string line : request->CurlRequest().GetResponseHeaderLines()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) lines->emplace_back(line);
    }
    // `header_lines` is assigned only when at least one line is left, so callers must allow for it
    // not being set even on success.
    if (!lines->empty()) reply.header_lines = std::move(lines);
  }
  return reply;
}

}  // namespace wXfer
