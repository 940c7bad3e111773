/*
 * Turns a parameter record into one request, hands that request to the download factory and passes
 * what comes back to a delegate. Start keeps a fixed order: build the request, create the response
 * handler, configure the request with the handler attached, then hand it over. The request id text
 * ties the downloader to its request, since cancelling goes by that text and not by a pointer.
 * request_sent_ and completion_reported_ together tell whether there is still something to cancel.
 */
#include "wNet/filexfer/download/resource_downloader.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "ambit/log.h"
#include "veklib/a2bt.h"
#include "veklib/event_log.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_event_types.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download/wnet_download_factory.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_policies.h"
#include "wNet/request/request_runner.h"

namespace wXfer {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

namespace {

// Relaxed increments are enough, because the ids only have to differ and order no other data.
std::atomic<uint32_t> g_next_downloader_id{1};

Vek::CStringT<wchar_t> Wide(std::string_view utf8) {
  return Vek::A2BT<Vek::kCodePageUtf8, char, wchar_t>(Vek::CStringT<char>(std::string(utf8)));
}

// Download kinds 1 to 9 and the request types they are made with.
constexpr std::pair<int32_t, int32_t> kKindRequestTypes[] = {{1, 96},  {2, 17},  {3, 82}, {4, 326}, {5, 325},
                                                             {6, 83},  {7, 317}, {8, 98}, {9, 321}};

// A format with a single conversion ignores `second`. The longest range text is 47 characters (6
// for "bytes=", two numbers of up to 20 and a dash), so the buffer holds it.
std::string Decimal(const char* format, int64_t first, int64_t second = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, first, second);
  return text;
}

// The connection's proxy mode of a download that must not use a proxy.
constexpr int32_t kProxyPolicyDirect = 1;

}  // namespace

// Start runs before the return, so the caller gets a downloader even when the request could not be
// configured.
std::unique_ptr<UrlDownloadHandler> UrlDownloadHandlerFactory::Create(
    const xqv::ref_auto_ptr<DownloadUrlParameters>& params, UrlDownloadHandler::Delegate* delegate,
    std::shared_ptr<ns_event_log::EventLogWithSource> event_log) {
  auto downloader = std::make_unique<ResourceDownloader>(delegate, 0);
  downloader->Start(params, true, std::move(event_log));
  return downloader;
}

std::unique_ptr<ResourceDownloader> ResourceDownloader::CreateMain(
    const xqv::ref_auto_ptr<DownloadUrlParameters>& params, UrlDownloadHandler::Delegate* delegate,
    uint8_t creator_flag, std::shared_ptr<ns_event_log::EventLogWithSource> event_log) {
  auto downloader = std::make_unique<ResourceDownloader>(delegate, creator_flag);
  downloader->Start(params, false, std::move(event_log));
  return downloader;
}

// The id text is made from m_UrlLoaderReqID, which must stay declared before request_id_text_ so
// that it is constructed first.
ResourceDownloader::ResourceDownloader(UrlDownloadHandler::Delegate* delegate, uint8_t creator_flag)
    : delegate_(delegate),
      creator_flag_(creator_flag),
      request_id_text_(m_UrlLoaderReqID.GetStr(Vek::VekGUID::kFormatBraces)),
      downloader_id_(g_next_downloader_id.fetch_add(1, std::memory_order_relaxed)) {}

// Cancels a request that was sent and has not completed. The handler holds a raw pointer to this
// object and was also given to the request, so it is detached to stop it from calling into a
// destroyed downloader.
ResourceDownloader::~ResourceDownloader() {
  if (!completion_reported_) {
    if (request_sent_) wnet_download_factory::Get().CancelDownloadRequest(request_id_text_);
    completion_reported_ = true;
  }
  if (response_handler_ != nullptr) response_handler_->Detach();
  WLOG(ambit::kLogInfo, "2Q6csyIhW7B", << "guid=" << guid_ << " wnet_id=" << request_id_text_);
  WriteEvent(kEventDownloaderDestroyed, 0, nullptr);
}

// Does nothing without an event log. A null value_name leaves the value out of the entry.
void ResourceDownloader::WriteEvent(int32_t type, int64_t value, const char* value_name) {
  if (event_log_ == nullptr) return;
  Vek::WValue::Dict params;
  params.Set("requestId", request_id_text_);
  if (value_name != nullptr) params.Set(value_name, value);
  (void)event_log_->AddEntry(type, ns_event_log::EventLogPhase_None, std::move(params));
}

xqv::ref_auto_ptr<DownloadUrlParameters> ResourceDownloader::GetParameters() const { return download_url_parameters; }

// Kind 4 gives 326; a missing kind, or one outside the table such as 12, gives 890.
int32_t ResourceDownloader::MapDownloadKindToRequestType(const DownloadUrlParameters& params) {
  if (!params.download_kind.has_value()) return kDefaultRequestType;
  for (const auto& [kind, type] : kKindRequestTypes) {
    if (kind == *params.download_kind) return type;
  }
  return kDefaultRequestType;
}

// The inverse is unambiguous because each request type stands in the table once: 326 gives 4,
// while the default 890 is not listed and gives 0.
int32_t ResourceDownloader::DownloadKindOfRequestType(int type) {
  for (const auto& [kind, request_type] : kKindRequestTypes) {
    if (request_type == type) return kind;
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> ResourceDownloader::RangeHeaders(const DownloadUrlParameters& params) {
  std::vector<std::pair<std::string, std::string>> headers;
  const DownloadSaveInfo& save = *params.save_info();
  // An explicit range takes precedence over a resume offset and returns before any validator is
  // added. From -1 to 500 gives "bytes=-500", the last 500 bytes; from 100 to -1 gives
  // "bytes=100-"; from 100 to 199 gives "bytes=100-199", which is 100 bytes because both ends are
  // included.
  if (save.HasExplicitRange()) {
    if (save.range_from == -1) {
      headers.emplace_back("Range", Decimal("bytes=-%" PRId64, save.range_to));
    } else if (save.range_to == -1) {
      headers.emplace_back("Range", Decimal("bytes=%" PRId64 "-", save.range_from));
    } else {
      headers.emplace_back("Range", Decimal("bytes=%" PRId64 "-%" PRId64, save.range_from, save.range_to));
    }
    return headers;
  }
  // Resuming: offset 4096 asks for "bytes=4096-", the first byte not yet held. At offset 0 no
  // Range is sent and the whole file is requested.
  if (save.offset > 0) {
    headers.emplace_back("Range", Decimal("bytes=%" PRId64 "-", save.offset));
    if (params.use_if_range) {
      // An If-Range without a validator could never match; a server then answers the whole file,
      // which is what a restart needs anyway, so none is sent.
      const std::string& validator = !params.etag.empty() ? params.etag : params.last_modified;
      if (!validator.empty()) headers.emplace_back("If-Range", validator);
    }
  }
  // Does not depend on the offset, so a request without a Range can carry these too. Both
  // validators are sent when both are known, unlike If-Range, which takes one and prefers the
  // etag.
  if (params.send_validators) {
    if (!params.etag.empty()) headers.emplace_back("If-None-Match", params.etag);
    if (!params.last_modified.empty()) headers.emplace_back("If-Modified-Since", params.last_modified);
  }
  return headers;
}

bool ResourceDownloader::IsDownloadableUrl(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // Schemes are case-insensitive, so "HTTPS" has to pass as well.
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Drops user information up to the last '@' before the host is checked: "user@:80" leaves ":80",
  // which has no host and is refused.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return false;
  // The cast to unsigned char matters: where char is signed, bytes above 0x7f would be negative
  // and fail the comparison, whereas here they pass.
  for (char c : url) {
    // Control characters and blanks never belong in a URL handed to libcurl.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The caller owns the returned request until it is handed to the download factory. It carries
// request_id_text_, the text by which CancelDownloadRequest is later called.
IHttpRequest* ResourceDownloader::BuildDownloadRequest() {
  const DownloadUrlParameters& params = *download_url_parameters;
  const int32_t type = MapDownloadKindToRequestType(params);
  HttpRequestCreateParam_s create(type, Vek::CStringT<char>(params.url));
  create.request_id = request_id_text_;
  create.second_text = params.save_info()->file_path.AsWide();
  create.downloading = 1;
  create.file_transfer_kind = 0;
  auto* request = new CHttpRequest(create);
  request->SetOwnerContext(kXferEntityKind);
  for (const auto& [name, value] : RangeHeaders(params)) {
    const Vek::CStringT<wchar_t> wide_name = Wide(name);
    const Vek::CStringT<wchar_t> wide_value = Wide(value);
    (void)request->AddHeader(Vek::CStringT<wchar_t>(Wide(name + ": " + value)), wide_name, wide_value);
  }
  // Type 317 (kind 7) takes the legacy path unconditionally; the types listed here take it only
  // when the save info asks for legacy_mode.
  const bool legacy_type = type == 82 || type == 96 || type == 315 || type == 325;
  if (type == 317 || (params.save_info()->legacy_mode && legacy_type)) request->legacyCommuterLogic();
  return request;
}

// Returns false for an unacceptable URL or when the host does not configure the request; the
// caller then still owns the request. The host's step comes before the headers, cookies and
// policies set from the parameters.
bool ResourceDownloader::ConfigureDownloadRequest(IHttpRequest* request) {
  const DownloadUrlParameters& params = *download_url_parameters;
  // Downloads speak only http and https; anything else (or a URL that does not parse) fails here.
  if (!IsDownloadableUrl(params.url)) return false;
  if (params.request_context.has_value()) {
    IHostRequestDelegate* host = wnet_download_factory::Get().host_request_delegate();
    // A request context makes the host's part mandatory: without a host delegate the download
    // fails instead of going out without the settings it asked for.
    if (host == nullptr || !host->ConfigureRequest(request, *params.request_context)) return false;
  }
  for (const Vek::CStringT<wchar_t>& line : params.raw_headers) (void)request->AddHeader(line, {}, {});
  for (const auto& [line, name_value] : params.request_headers) {
    (void)request->AddHeader(line, name_value.first, name_value.second);
  }
  for (const auto& [name, value] : params.cookies) (void)request->AddCookie(name, value);
  // -1 means that no speed was asked for, so the request's own setting is left alone.
  if (params.max_speed != -1) request->SetMaxSpeed(params.max_speed);
  if (params.fresh_connection) request->SetAsNeedFreshConnection();
  ContentPolicy_s content;
  content.file_digest = params.need_file_sha256;
  content.reserved = params.keep_response_headers;
  request->SetContentPolicy(content);
  ConnectionPolicy_s connection;
  if (params.force_direct) connection.proxy_policy = kProxyPolicyDirect;
  connection.no_overtime = 1;
  connection.need_follow_same_origin = params.same_origin_redirect_only;
  connection.prevent_external_redirect = params.prevent_external_redirect;
  request->SetConnectionPolicy(connection);
  if (params.skip_rate_limit != 0) {
    // SetPersistentTransfer is called on the concrete class, so a request of another class goes on
    // without it.
    if (auto* http = dynamic_cast<CHttpRequest*>(request)) http->SetPersistentTransfer(1);
  }
  // The handler must already exist, which is why Start creates it before calling this method.
  request->setURLLoaderClient(response_handler_);
  request->SetAsNeedParseResponseHead();
  QV_webservice::httprequest::CQVHttpRequestRunner::ApplyTlsSettings(wnet_download_factory::Get().runner_sink(),
                                                                      request);
  return true;
}

void ResourceDownloader::Start(const xqv::ref_auto_ptr<DownloadUrlParameters>& params, bool is_parallel,
                               std::shared_ptr<ns_event_log::EventLogWithSource> event_log) {
  // Without parameters nothing is built or logged, and request_sent_ stays false, so the
  // destructor has nothing to cancel.
  if (params == nullptr) return;
  event_log_ = std::move(event_log);
  guid_ = params->guid();
  download_url_parameters = params;
  WriteEvent(kEventRequestStarted, 0, nullptr);
  IHttpRequest* request = BuildDownloadRequest();
  // A parallel request always asks for a fresh connection; a main request does so only if its
  // parameters say so.
  if (is_parallel) request->SetAsNeedFreshConnection();
  std::vector<std::string> url_chain{request->GetUrl().str()};
  const DownloadSaveInfo& save = *params->save_info();
  response_handler_ = std::make_shared<DownloadResponseHandler>(request->GetRequestID(), guid_, params->method,
                                                                static_cast<DownloadResponseHandler::Delegate*>(this),
                                                                params->save_info(), is_parallel, std::move(url_chain),
                                                                params->keep_response_headers != 0);
  // Tells the handler that a Range header was sent, under the same conditions as in RangeHeaders.
  // An explicit range sets this flag but gets no expectation below.
  response_handler_->SetRangeRequest(save.offset > 0 || save.HasExplicitRange());
  // For a resume the handler also learns what the answer should continue: offset 4096 is both
  // requested and expected. The validators are passed on only with use_if_range, in step with the
  // If-Range header.
  if (!save.HasExplicitRange() && save.offset > 0) {
    DownloadResponseHandler::RangeExpectation expectation;
    expectation.offset = save.offset;
    if (params->use_if_range) {
      expectation.etag = params->etag;
      expectation.last_modified = params->last_modified;
    }
    response_handler_->SetRangeExpectation(std::move(expectation));
  }
  if (!ConfigureDownloadRequest(request)) {
    WLOG(ambit::kLogError, "Dx4fRq8HbN1", << "download request not configured, guid=" << guid_ << " parallel=" << is_parallel);
    // The hand-over has not happened, so the request is still owned here and has to be freed.
    delete request;
    completion_reported_ = true;  // nothing was sent: nothing to cancel
    // Only a main request reports this failure. The call is made while CreateMain is still
    // running, so the delegate hears of it before the creator holds the downloader.
    if (!is_parallel && delegate_ != nullptr) delegate_->OnUrlRequestConfigFaiure(download_url_parameters);
    return;
  }
  if (is_parallel) {
    WLOG(ambit::kLogInfo, "2Q6csyIhW7A", << "start parallel, guid=" << guid_ << " wnet_id=" << request_id_text_);
  } else {
    WLOG(ambit::kLogInfo, "2Q6csyIhW79", << "start main, guid=" << guid_ << " wnet_id=" << request_id_text_);
  }
  // Set before the hand-over, so that from then on dropping or destroying the downloader cancels
  // by id. The request pointer must not be used after the next call.
  request_sent_ = true;
  wnet_download_factory::Get().AddDownloadRequest(request);
}

// Has no effect before the hand-over or after completion. completion_reported_ stays unset, so a
// completion that still arrives is relayed as usual.
void ResourceDownloader::DropRequest() {
  if (!request_sent_ || completion_reported_) return;
  wnet_download_factory::Get().CancelDownloadRequest(request_id_text_);
}

void ResourceDownloader::OnResponseStarted(std::shared_ptr<DownloadCreateInfo> create_info,
                                           std::shared_ptr<DownloadStreamHandle> stream_handle) {
  create_info->creator_flag = creator_flag_;
  create_info->guid = guid_;
  create_info->download_parameters = download_url_parameters;
  // Has to come before the move below, which leaves create_info empty.
  WriteEvent(kEventResponseStarted, static_cast<int64_t>(create_info->result), "result");
  std::shared_ptr<InputStream> input = std::make_shared<StreamHandleInputStream>(guid_, std::move(stream_handle));
  if (delegate_ != nullptr) delegate_->OnUrlDownloadStarted(std::move(create_info), std::move(input), downloader_id_, event_log_);
}

void ResourceDownloader::OnResponseCompleted(uint32_t code) {
  WriteEvent(kEventRequestCompleted, static_cast<int64_t>(code), "returnCode");
  // The error goes out before the stop notice, so the delegate knows the code by the time the
  // download ends. Code 0 brings the stop notice alone.
  if (code != 0 && delegate_ != nullptr) delegate_->OnUrlDownloadError(guid_, code);
  if (!completion_reported_) {
    // Set before the call, so a delegate that destroys the downloader inside it does not cancel a
    // finished request. It also limits the stop notice to one.
    completion_reported_ = true;
    if (delegate_ != nullptr) delegate_->OnUrlDownloadStopped(downloader_id_);
  }
}

// The entity is passed on by reference, so the delegate works on the caller's own pointer. A null
// entity is relayed too, just without an id.
void ResourceDownloader::OnResponseEntityReady(std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                               std::shared_ptr<DownloadResponseEntity>& entity) {
  if (entity != nullptr) entity->id = guid_;
  if (delegate_ != nullptr) delegate_->OnUrlDownloadResponseEntity(guid_, std::move(diagnostics), entity);
}

}  // namespace wXfer
