// CQVCUrlRequest: libcurl's callbacks on the thread that drives the transfer: the debug callback
// (trace points and masked traffic lines), the socket-option callback (new connections and
// redirect hops), and the body and header sinks; and the choice of the body sink at preparation.
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>

#include "ambit/log.h"
#include "wnetutils/url_split.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/request/connection_pk_sink.h"
#include "wNet/request/curl_debug_timeline.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/race_stages.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/log_masking.h"
#include "wnetutils/vorl_url_utils.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wNet/request/helpers/file_helpers.h"
#include "wNet/request/helpers/maker_service_host.h"

namespace QV_webservice::httprequest {

namespace {

// Debug texts above this size are never copied for logging.
constexpr size_t kMaxLoggedDebugText = 4096;

// The "[CURL-LOG]" line's site, and the statement text it carries (that of the streamed form
// "[CURL-LOG] This:<address><type>: <masked text>" it is written in).
constexpr const char* kCurlLogSite = ambit::CheckSite("Dk5nBv1XcR7");
constexpr const char* kCurlLogExpression =
    "<< \"[CURL-LOG] This:\" << reinterpret_cast<uintptr_t>(this) << typeText << \": \" << masked";

const char* InfoTypeText(curl_infotype type) {
  switch (type) {
    case CURLINFO_TEXT:
      return " TEXT";
    case CURLINFO_HEADER_IN:
      return " HEADER_IN";
    case CURLINFO_HEADER_OUT:
      return " HEADER_OUT";
    case CURLINFO_DATA_IN:
      return " DATA_IN";
    case CURLINFO_DATA_OUT:
      return " DATA_OUT";
    case CURLINFO_SSL_DATA_IN:
      return " SSL_DATA_IN";
    case CURLINFO_SSL_DATA_OUT:
      return " SSL_DATA_OUT";
    case CURLINFO_END:
      return " END";
  }
  return nullptr;
}

std::string MaskUrl(std::string_view url) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  return utils != nullptr ? utils->MaskUrlForLog(url) : std::string(wNet::log_masking::kStars);
}

}  // namespace

int CQVCUrlRequest::PrepareForReadData() {
  if (easy_ == nullptr) return 0;
  switch (ChooseBodySink()) {
    case BodySink::kContentListener:
      break;
    case BodySink::kServerSentEvents:
      sse_parser_.Reset();
      break;
    case BodySink::kResponseBuffer:
      response_.Reset();
      break;
    case BodySink::kNone:  // a legacy commuter request: the engine writes, the paths are still set
      if (downloading_request_ == 0 || local_saving_path_.IsEmpty()) {  // a range into memory: no file
        response_.Reset();
      } else if (PrepareDownloadTarget() == 0) {
        return 0;
      }
      break;
    case BodySink::kDownloadStream:
      // The download engine's stream takes the body; its headers go through the transfer header
      // callback, which hands the engine the response head.
      staging_fill_ = 0;
      staging_last_delivery_ = 0;
      break;
    case BodySink::kDecipheringStream:
    case BodySink::kDownloadFile:
      if (PrepareDownloadTarget() == 0) return 0;
      break;
  }
  return InstallCurlCallbacks();
}

int CQVCUrlRequest::PrepareDownloadTarget() {
  // A downloading request writes its body into the temporary download file.
  const Vek::CStringT<wchar_t> temporary = TemporaryDownloadPath();
  if (temporary.IsEmpty()) {
    WLOG(1, "Dw4rPz8NcE3", << "[CQVCUrlRequest::PrepareForReadData] a downloading request needs a local saving path");
    return 0;
  }
  downloading_local_file_path_ = temporary;
  if (!encrypted_file_items_.empty()) {
    // An enciphered download: the bytes go through the deciphering stream into the temporary file.
    if (dec_stream_ == nullptr) {
      const wNet::FileTransferOverE2EInfo_s& item = encrypted_file_items_.front();
      local_saving_path_ = item.path;
      downloading_local_file_path_ = TemporaryDownloadPath();
      if (!DownloadTargetUsable()) return 0;
      dec_stream_ = CVorlEncDecFileStreamFactory::MakeDecFileStream(
          item.crypto, Vek::WideToUtf8(downloading_local_file_path_.view()), item.key.view(), item.second_key.view(),
          item.parameter, item.alg);
      if (dec_stream_ == nullptr) {
        WLOG(1, "Dc8tMw3HqN6", << "[CQVCUrlRequest::PrepareForReadData] the deciphering stream could not be made");
        return 0;
      }
    }
    dec_stream_->Reset(0);
    return 1;
  }
  if (legacy_commuter_ != 0) return 1;
  if (!DownloadTargetUsable()) return 0;
  local_file_.Set(Vek::WideToUtf8(temporary.view()), easy_);
  return local_file_.DoOpenAndBind();
}

bool CQVCUrlRequest::DownloadTargetUsable() {
  // Refused before a byte is fetched: the download could never be placed there, and no temporary
  // file is made beside a device or FIFO.
  const bool usable =
      PlacementTargetUsable(Vek::WideToUtf8(local_saving_path_.view()), file_transfer_request_ != 0) &&
      MayReplaceTarget(Vek::WideToUtf8(downloading_local_file_path_.view()).c_str());
  if (!usable) {
    InitCurlErrorCode(CURLE_WRITE_ERROR);
    wNet::RecordTraceInt(diagnostic_, wNet::kTraceDownloadPlaced, 0);
  }
  return usable;
}

bool CQVCUrlRequest::PlacementTargetUsable(const std::string& target, bool fileTransfer) {
  const TargetState state = CheckPlacementTarget(target.c_str());
  // A file transfer whose target is a folder goes beside it under a time-stamped name; nothing
  // else that is there and not a regular file is ever replaced or gets a file beside it.
  if (state == TargetState::kAbsent || state == TargetState::kRegularFile ||
      (fileTransfer && state == TargetState::kFolder)) {
    return true;
  }
  WLOG(1, "Dw7kTq3ZrN2", << "[CQVCUrlRequest::PrepareForReadData] the local saving path is there and is not a "
                         << "regular file (a folder, link, FIFO or device); nothing is downloaded or placed");
  return false;
}

size_t CQVCUrlRequest::my_write_stream_func(char* data, size_t size, size_t count, void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr || request->dec_stream_ == nullptr) return 0;
  if (request->dec_stream_->TotalDataSize() < 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(request->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    request->dec_stream_->SetTotalDataSize(static_cast<int64_t>(length));
  }
  return request->dec_stream_->Write(data, size * count);
}

size_t CQVCUrlRequest::my_write_content_func(char* data, size_t size, size_t count, void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  if (request->content_listener_ != nullptr) {
    curl_off_t length = -1;
    curl_easy_getinfo(request->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    request->content_listener_->OnContentArrived(request->request_id_, data, request->content_offset_, 0,
                                                 size * count, 0, static_cast<int64_t>(length));
  }
  return size * count;
}

size_t CQVCUrlRequest::sse_detail_content_func(char* data, size_t size, size_t count, void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  // An event beyond the parser's bound ends the transfer (write error) rather than being lost.
  if (!request->ProcessSSEBuffer(std::string_view(data, size * count))) return 0;
  static std::atomic<uint64_t> chunks{0};
  chunks.fetch_add(1, std::memory_order_relaxed);
  return size * count;
}

bool CQVCUrlRequest::ProcessSSEBuffer(std::string_view bytes) {
  const auto status = sse_parser_.Feed(bytes, [this](std::string&& eventData) {
    std::lock_guard<std::mutex> hold(sse_listener_lock_);
    if (sse_listener_ != nullptr) sse_listener_->OnSseMessage(request_id_, eventData);
  });
  if (status == QV_webservice::SseEventParser::Status::kEventTooLong) {
    WLOG(2, "Se7vKm2QdW9", << "[CQVCUrlRequest::ProcessSSEBuffer] an event grew beyond "
                           << sse_parser_.max_event_bytes() << " bytes; the stream is no longer read. This:"
                           << reinterpret_cast<uintptr_t>(this));
  }
  return status == QV_webservice::SseEventParser::Status::kOk;
}

int CQVCUrlRequest::SetSSeMessageListenter(wNet::ISSeServiceListener* listener) {
  std::lock_guard<std::mutex> hold(sse_listener_lock_);
  sse_listener_ = listener;
  if (listener != nullptr) sse_request_.store(true, std::memory_order_release);
  return 1;
}

Vek::CStringT<wchar_t> CQVCUrlRequest::TemporaryDownloadPath() const {
  const bool withRequestId = master_slave_ != nullptr && legacy_commuter_ == 0;
  return MakeTemporaryDownloadPath(local_saving_path_.str(), request_id_.str(), withRequestId);
}

size_t CQVCUrlRequest::my_write_data_func(char* data, size_t size, size_t count, void* response) {
  if (response == nullptr) return 0;
  if (static_cast<CQVResponse*>(response)->AppendData(data, size, count) == 0) return 0;
  return size * count;
}

int CQVCUrlRequest::my_curl_debug_callback(CURL* handle, curl_infotype type, char* data, size_t size,
                                           void* requestPointer) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return 0;
  const wNet::DriverChecker::Scope driving = request->driver_checker_.Enter("my_curl_debug_callback");
  request->UpdateTimeoutByStage(type);
  if (request->diagnostic_ == nullptr) return 0;
  if (request->TraceOnce(kOnceRequestAddress) &&
      !request->diagnostic_->HasTracePoint(wNet::kTraceRequestAddress)) {
    wNet::RecordTraceText(request->diagnostic_, wNet::kTraceRequestAddress,
                          std::to_string(reinterpret_cast<uintptr_t>(request)));
  }
  const std::string_view text(data != nullptr ? data : "", data != nullptr ? size : 0);
  // Only received header lines read the count (it takes the header list's lock).
  if (type == CURLINFO_HEADER_IN) request->event_ctx_.mode = static_cast<int>(request->response_headers_.Size());
  wNet::ParseCurlDebugText(static_cast<int>(type), data, size, &request->event_ctx_);
  request->ParseSSLVersion(type, data, static_cast<unsigned>(size));
  // Each step below stands for one kind of fact libcurl reports; a step that answers false ends
  // this call at once.
  if (type == CURLINFO_HEADER_IN && !request->OnDebugHeaderIn(handle, text)) return 0;
  if (type == CURLINFO_TEXT && !request->OnDebugText(text)) return 0;
  request->ClearHeadersOnNewPhase(type);
  if (type == CURLINFO_HEADER_OUT) request->DecideConnectionRace(handle);
  if (type == CURLINFO_DATA_IN) request->OnDebugDataIn();
  request->LogDebugText(type, text);
  return 0;
}

bool CQVCUrlRequest::OnDebugHeaderIn(CURL* handle, std::string_view text) {
  if (TraceOnce(kOnceFirstHeaderTime)) wNet::RecordTraceNow(diagnostic_, wNet::kTraceFirstHeaderTime);
  // Every line of one response comes over the connection its status line came over: the peer is
  // read once per response, on its status line.
  char* ip = nullptr;
  if (text.substr(0, 5) == "HTTP/" && curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
      ip != nullptr && *ip != '\0') {
    long port = 0;
    curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
    if (port > 65535) {
      WLOG(1, "Dg7hWq2LkS5", << "Invalid port=" << port << " this=" << reinterpret_cast<uintptr_t>(this));
      return false;
    }
    const std::string_view ipText(ip);
    if (connected_ip_record_ != diagnostic_ || connected_ip_text_ != ipText) {
      connected_ip_record_ = diagnostic_;
      connected_ip_text_.assign(ipText);
      diagnostic_->SetConnectedIp(Vek::Utf8ToWide(ipText), ipText.find(':') != std::string_view::npos ? L"IPv6" : L"IPv4");
    }
  }
  NotifyRaceStage(kRaceStageFirstHeader, &race_header_reported_);
  return true;
}

bool CQVCUrlRequest::OnDebugText(std::string_view text) {
  // The certificate-testing request ends once libcurl reports the peer's certificate verified:
  // the driver cancels it (its answer is the verification itself, not the transfer).
  if (text.find("SSL certificate verify ok") != std::string_view::npos && IsCertTestingRequest() != 0) {
    if (QVCUrlRequestDriver* driver = GetDriver()) {
      driver->CancelRequest(request_id_, FS_CancelReason_Default);
      return false;
    }
  }
  // libcurl names an IPv6 address it tries in brackets ("Trying [::1]:443...").
  if (ipv6_ == 0 && text.find("Trying [") != std::string_view::npos) ipv6_ = 1;
  return true;
}

void CQVCUrlRequest::ClearHeadersOnNewPhase(curl_infotype type) {
  // A new request phase (a body going out without form files, or the header of a GET, which also
  // starts every redirect hop) begins with an empty list of response header lines.
  const bool newPhase = (type == CURLINFO_DATA_OUT && post_file_items_.empty()) ||
                        (type == CURLINFO_HEADER_OUT && verb_ == RequestVerb_Get);
  if (!newPhase || response_headers_.IsEmpty()) return;
  WLOG(4, "Dh3jYm8QpT1", << "[my_curl_debug_callback] This:" << reinterpret_cast<uintptr_t>(this)
                         << " type:" << static_cast<int>(type));
  response_headers_.Clear();
}

void CQVCUrlRequest::DecideConnectionRace(CURL* handle) {
  if (connection_policy_.race == 0 || connection_policy_.race_passed != 0) return;
  const auto address = reinterpret_cast<uintptr_t>(this);
  IConnectionPKSink* check = connection_policy_.race_check;
  const bool won = check != nullptr && check->OnPKResult(connection_policy_.race_key, 1) != 0;
  if (won) {
    WLOG(3, "Pk6rTn2WqX8", << "[CQVCUrlRequest::my_curl_debug_callback] PK successfully, obj:" << address);
    {
      Vek::CAutoLock guard(lock_);
      connection_policy_.race_passed = 1;
    }
    Vek::WValue::Dict params;
    params.Set("Action", "Winner");
    event_log_.AddEntry(wNet::event_log::kRace, wNet::event_log::kNoSubSource, ns_event_log::EventLogPhase_None, params);
    return;
  }
  WLOG(3, "Pk9mVc4LzQ1", << "[CQVCUrlRequest::my_curl_debug_callback] PK failed, obj:" << address);
  {
    Vek::CAutoLock guard(lock_);
    connection_policy_.race_failed = 1;
  }
  // The losing request sends no body.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
}

void CQVCUrlRequest::OnDebugDataIn() {
  NotifyRaceStage(kRaceStageFirstData, &race_data_reported_);
  if (TraceOnce(kOnceFirstDataTime)) wNet::RecordTraceNow(diagnostic_, wNet::kTraceFirstDataTime);
  if (downloading_request_ != 0 && download_start_tick_.is_null()) download_start_tick_ = Vek::TimeTicks::Now();
}

void CQVCUrlRequest::NotifyRaceStage(int stage, bool* reportedOnce) {
  IRequestRaceObserver* sink = connection_policy_.race_sink;
  if (sink == nullptr) return;
  if (reportedOnce != nullptr) {
    if (*reportedOnce) return;
    *reportedOnce = true;
  }
  const Vek::CStringT<wchar_t> id = request_id_;
  PostTask(vorltask::kMainThreadRunner, [sink, id, stage]() { sink->OnRequestStage(id, stage); });
}

void CQVCUrlRequest::LogDebugText(curl_infotype type, std::string_view text) {
  // Nothing is copied or masked for a line that no log would keep.
  if (text.empty() || !ambit::LevelEnabled(ambit::kLogInfo)) return;
  // Bodies carrying form key values (held as secrets) are never logged: masking knows only some names.
  const bool skipped = type == CURLINFO_SSL_DATA_IN || type == CURLINFO_SSL_DATA_OUT ||
                       (type == CURLINFO_DATA_IN && downloading_request_ != 0) ||
                       (type == CURLINFO_DATA_OUT && !post_key_values_.empty());
  if (skipped) return;
  const char* typeText = InfoTypeText(type);
  if (text.size() <= kMaxLoggedDebugText && typeText != nullptr && !(contains_pii_ != 0 && type == CURLINFO_DATA_IN)) {
    // A text masking changes is masked in a buffer this thread keeps (no allocation per line), one
    // it leaves as it is is logged from libcurl's own bytes; the line is put together once, by the
    // log, and reads as the streamed line always did.
    thread_local std::string t_masked;
    std::string& room = t_masked;
    const std::string_view masked = wNet::log_masking::MaskDebugText(text, type, room);
    // "[CURL-LOG] This:<address><type>: ", put together here (the log need not look at it).
    constexpr std::string_view kPrefix = "[CURL-LOG] This:";
    char head[96];
    std::memcpy(head, kPrefix.data(), kPrefix.size());
    char* at = std::to_chars(head + kPrefix.size(), head + 40, reinterpret_cast<uintptr_t>(this)).ptr;
    const size_t typeLength = std::strlen(typeText);
    std::memcpy(at, typeText, typeLength);
    at += typeLength;
    *at++ = ':';
    *at++ = ' ';
    ambit::WriteLogWithTail(ambit::kLogInfo, kCurlLogSite, {std::string_view(head, static_cast<size_t>(at - head))},
                            masked, kCurlLogExpression);
    room.clear();
    if (room.capacity() > 2 * kMaxLoggedDebugText) std::string().swap(room);
  }
}

void CQVCUrlRequest::UpdateTimeoutByStage(curl_infotype type) {
  const bool applies = (downloading_request_ != 0 && !local_saving_path_.IsEmpty()) || url_loader_client_ != nullptr;
  if (!applies || easy_ == nullptr) return;
  if (type == CURLINFO_HEADER_OUT && transfer_timeout_stage_ == 0) {
    // The server has 30 seconds to answer once the request has gone out.
    transfer_timeout_stage_ = 1;
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 30000L);
  } else if (type == CURLINFO_HEADER_IN && transfer_timeout_stage_ != 0) {
    transfer_timeout_stage_ = 0;
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
  }
}

int CQVCUrlRequest::my_curl_sockopt_callback(void* requestPointer, curl_socket_t socket, curlsocktype purpose) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return CURL_SOCKOPT_OK;
  const wNet::DriverChecker::Scope driving = request->driver_checker_.Enter("my_curl_sockopt_callback");
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // A new connection: the body sink starts again from nothing.
    if (request->local_file_.IsOpen()) {
      request->local_file_.Rewind();
    } else if (request->dec_stream_ != nullptr) {
      request->dec_stream_->Reset(0);
    } else {
      request->response_.Reset();
    }
  }
  if (request->JudgeRedirectHop(socket, static_cast<int>(purpose)) != 0) return CURL_SOCKOPT_ERROR;
  request->event_log_.AddEntry(wNet::event_log::kConnectionAccepted, wNet::event_log::kNoSubSource,
                                ns_event_log::EventLogPhase_None);
  return CURL_SOCKOPT_OK;
}

int CQVCUrlRequest::my_curl_prereq_callback(void* requestPointer, char*, char*, int, int) {
  auto* request = static_cast<CQVCUrlRequest*>(requestPointer);
  if (request == nullptr) return CURL_PREREQFUNC_OK;
  const wNet::DriverChecker::Scope driving = request->driver_checker_.Enter("my_curl_prereq_callback");
  // A redirect hop over a reused connection opens no socket: it is judged here, before the
  // request (and the credentials it carries) goes out.
  if (request->JudgeRedirectHop(CURL_SOCKET_BAD, -1) != 0) return CURL_PREREQFUNC_ABORT;
  request->KeepCookiesWithTheirOrigin();
  return CURL_PREREQFUNC_OK;
}

void CQVCUrlRequest::KeepCookiesWithTheirOrigin() {
  // libcurl sends CURLOPT_COOKIE on every hop, other hosts included; the caller's cookies (the
  // session key among them) belong to the request's own origin only.
  if (cookies_.empty()) return;
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective == nullptr) return;
  wnetutils::UrlParts origin;
  wnetutils::UrlParts hop;
  const bool split = wnetutils::SplitUrl(url_.view(), origin) && wnetutils::SplitUrl(effective, hop);
  if (split && origin.scheme == hop.scheme && origin.host == hop.host && origin.EffectivePort() == hop.EffectivePort())
    return;
  curl_easy_setopt(easy_, CURLOPT_COOKIE, static_cast<char*>(nullptr));
  WLOG(3, "Ck5Ow2Rg8Tn", << "cookies withheld from a redirect hop to another origin: " << MaskUrl(effective));
}

int CQVCUrlRequest::JudgeRedirectHop(curl_socket_t socket, int purpose) {
  long status = 0;
  long redirects = 0;
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string effectiveUrl = effective != nullptr ? effective : "";
  // Each hop is judged once: the socket of a new connection and the request that follows on it
  // see the same hop.
  if (gate_judged_hop_ == static_cast<int>(redirects)) return gate_verdict_;
  gate_judged_hop_ = static_cast<int>(redirects);
  gate_verdict_ = 0;
  // The status of the previous hop may already be gone when the next hop's request is prepared;
  // libcurl's redirect count still tells that the hop follows a redirect.
  const bool redirect = (is_redirect(status) || redirects > 0) && !effectiveUrl.empty() && effectiveUrl != url_.str();
  if (redirect) {
    wNet::RecordTraceInt(diagnostic_, wNet::kTraceRedirected, 1);
    wNet::RecordTraceText(diagnostic_, wNet::kTraceRedirectUrl, MaskUrl(effectiveUrl));
    Vek::WValue::Dict params;
    params.Set("source_url", MaskUrl(url_.view())).Set("redirect_url", MaskUrl(effectiveUrl));
    event_log_.AddEntry(wNet::event_log::kRedirect, wNet::event_log::kNoSubSource, ns_event_log::EventLogPhase_None, params);
  }
  const auto address = reinterpret_cast<uintptr_t>(this);
  if (connection_policy_.need_follow_same_origin != 0 || connection_policy_.prevent_external_redirect != 0) {
    const bool originIsService = QV_webservice::IsMakerServiceUrl(url_) != 0;
    const bool redirectIsService = QV_webservice::IsMakerServiceUrl(Vek::CStringT<char>(effectiveUrl)) != 0;
    WLOG(3, "Rg4kTz7WmB1", << " fd: " << static_cast<long long>(socket) << " purpose:" << purpose << " This:" << address
                           << " response_code:" << status << " originUrl:" << MaskUrl(url_.view())
                           << " bOriginUrlIsVorlService:" << originIsService << " redirectUrl:" << MaskUrl(effectiveUrl)
                           << " bRedirectUrlIsVorlService:" << redirectIsService << " bRedirectRequest:" << redirect
                           << " withVorlCookie:" << need_add_identity_headers_
                           << " need_follow_same_origin:" << connection_policy_.need_follow_same_origin
                           << " prevent_external_redirect:" << connection_policy_.prevent_external_redirect);
    if (redirect && originIsService && !redirectIsService) {
      const bool guardSwitch = SecurityIssueResolve710();
      const bool credentials =
          need_add_identity_headers_ != 0 || (guardSwitch && HasVorlCredentials());
      Vek::WValue::Dict params;
      params.Set("url", MaskUrl(url_.view())).Set("redirectUrl", MaskUrl(effectiveUrl))
          .Set("withVorlCookie", need_add_identity_headers_);
      if (connection_policy_.need_follow_same_origin != 0 && credentials) {
        if (need_add_identity_headers_ != 0) {
          WLOG(2, "Rf8nQc2XvL6", << " disable redirect request, which violate the same-origin policy.fd: "
                                 << static_cast<long long>(socket) << " This : " << address);
        } else {
          WLOG(2, "Rj3mWd9YtK4", << " disable redirect request, extended credential guard (SecurityIssueResolve710).fd: "
                                 << static_cast<long long>(socket) << " This : " << address);
          extended_credential_guard_blocked_ = 1;
        }
        event_log_.AddEntry(wNet::event_log::kRedirectRefusedSameOrigin, wNet::event_log::kNoSubSource, ns_event_log::EventLogPhase_None, params);
        gate_verdict_ = 1;
        return 1;
      }
      if (connection_policy_.prevent_external_redirect != 0) {
        WLOG(2, "Rp6hVb1NsJ8", << "disable redirect request, which violate the prevent external redirect policy.fd: "
                               << static_cast<long long>(socket) << " This : " << address);
        event_log_.AddEntry(wNet::event_log::kRedirectRefusedExternal, wNet::event_log::kNoSubSource, ns_event_log::EventLogPhase_None, params);
        gate_verdict_ = 1;
        return 1;
      }
    }
  }
  if (handle_redirect_proxy_ != 0 && RedirectNeedsOtherProxy(effectiveUrl, redirect)) {
    redirect_url_ = effectiveUrl;
    WLOG(2, "Rx2pLm7QdN5", << " disable current request because diffrent proxy for origin and redirect url . fd: "
                           << static_cast<long long>(socket));
    gate_verdict_ = 1;
    return 1;
  }
  return 0;
}

}  // namespace QV_webservice::httprequest
