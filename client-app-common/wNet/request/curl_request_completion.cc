// CQVCUrlRequest: completion. Turns libcurl's outcome into the request's results (status, error
// codes, proxy-authentication state for a retry, certificate information, the finished download
// file at its place, the upload history), records the trail of trace points and writes the
// completion entry of the event log.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ambit/log.h"
#include "vekbiz/host_info.h"
#include "veklib/thread_monitor.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/url_loader_client.h"
#include "wNet/filexfer/xfer_buffer_pool.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/race_stages.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/completion_codes.h"
#include "wNet/request/completion_event_record.h"
#include "wNet/request/helpers/cookie_list.h"
#include "wNet/request/helpers/file_helpers.h"
#include "wNet/request/helpers/vorl_helper.h"
#include "settings/settings.h"
#include "wNet/request/url_helpers.h"

namespace QV_webservice::httprequest {

namespace {

// The freeze monitor's limit of a completion (1 second).
constexpr int64_t kCompleteMonitorLimitMicros = 1'000'000;

// The diagnostics line's site, and the statement text it carries (that of its streamed form).
constexpr const char* kDiagnosticsLineSite = ambit::CheckSite("Ce6tHm1WqZ4");
constexpr const char* kDiagnosticsLineExpression =
    "<< dump << \",request emit time:\" << GetEmitCount() << \",ignoreProxy:\" << ignore_proxy_ << \",local IP:\" "
    "<< ambit::Pii(local_address_) << \",ret:\" << status";

// The line number the freeze monitor reports for a completion (kept as the host's reports know it).
constexpr int kCompleteMonitorLine = 5434;

double Positive(double value) { return value < 0 ? 0 : value; }

// The local date and time as "(YYYYMMDD_HHMMSS)".
std::string LocalStamp() {
  const Vek::CTime now = Vek::CTime::GetCurrentTime();
  return now.Format("(%Y%m%d_%H%M%S)").str();
}

// `path` with `stamp` put before its extension (the text after the last "." of the file name).
std::string WithStamp(const std::string& path, const std::string& stamp) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + stamp;
  return path.substr(0, dot) + stamp + path.substr(dot);
}

// Renames `from` over `to` in one step (an existing `to` is replaced only when the rename succeeds).
bool RenameOver(const std::string& from, const std::string& to, int& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

void DeleteFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

int CQVCUrlRequest::ExecuteComplete(CURLcode code, int& status) {
  const wNet::DriverChecker::Scope driving = driver_checker_.Enter("ExecuteComplete");
  if (url_loader_client_ != nullptr) {
    // What the staging buffer still holds goes to the stream; the buffer returns to the pool.
    flush_xfer_buffer_data();
    wXfer::XferBufferPool::Instance().RemoveWaiter(this);
    wXfer::XferBufferPool::Instance().Release(staging_buffer_);
    staging_buffer_ = nullptr;
    // The stream learns the end from the download's response handler, which completes it once the
    // hub hands this request back (after these last bytes are queued).
    AttachDriver(nullptr);  // no resume can reach the worker once the transfer has ended
  }
  {
    Vek::CAutoLock guard(lock_);
    curl_code_ = code;
  }
  if (handle_use_ == HandleUse::kInTransfer) handle_use_ = HandleUse::kFinished;
  int result;
  {
    Vek::MonitorStateContext_s monitor("ExecuteComplete", kCompleteMonitorLine);
    monitor.SetValue("request_url", MaskedUrlForLog().view());
    Vek::ThreadMonitorInScope watch(std::move(monitor), kCompleteMonitorLimitMicros);
    result = AfterEmitRequest(status);
  }
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) {
    recorder->SetCompleteTime(request_id_, Vek::Time::Now().InMillisecondsSinceUnixEpoch());
  }
  RecordCompletionEvent();
  return result;
}

void CQVCUrlRequest::RecordCompletionEvent() {
  if (event_log_.IsDisabled()) return;
  // Nothing is gathered for an entry the log will not keep (the writer still sees the call).
  if (!ns_event_log::IsCapturing()) {
    event_log_.AddEntry(wNet::event_log::kCompletion, wNet::event_log::kCompletionSubSource, ns_event_log::EventLogPhase_End);
    return;
  }
  event_log_.AddEntryText(wNet::event_log::kCompletion, wNet::event_log::kCompletionSubSource,
                          ns_event_log::EventLogPhase_End, CompletionEventParams());
}

std::string CQVCUrlRequest::CompletionEventParams() {
  wNet::CompletionEventFields fields;
  fields.response_headers_count = static_cast<int64_t>(response_headers_.Size());
  fields.response_data_len = static_cast<int64_t>(response_.GetDataLen());
  wNet::RequestDiagnosticInfo* record = diagnostic_;
  if (record == nullptr) return wNet::CompletionEventJson(fields);
  const int code = GetCurlErrorCode();
  auto recordedNumber = [record](int id) -> std::string {
    return record->HasTracePoint(id) ? std::to_string(record->GetTraceNumber(id)) : std::string();
  };
  // The texts live until the entry is written.
  const Vek::CStringT<char> dns = record->GetTraceText(wNet::kTraceDnsCost);
  const Vek::CStringT<char> tcp = record->GetTraceText(wNet::kTraceTcpCost);
  const Vek::CStringT<char> tls = record->GetTraceText(wNet::kTraceTlsCost);
  const std::string httpStatus = recordedNumber(wNet::kTraceHttpStatus);
  const std::string curlCode = recordedNumber(wNet::kTraceCurlCode);
  const std::string overtime = recordedNumber(wNet::kTraceOvertime);
  const std::string cancelled = recordedNumber(wNet::kTraceCancelled);
  Vek::CStringT<char> certError;
  fields.has_record = true;
  fields.waiting_queue_cost = record->GetWaitingQueueCostMs();
  fields.prepare_to_execute_cost = record->GetPrepareCostMs();
  fields.data_transfer_cost = record->GetDataTransferCostMs();
  fields.dns_cost = dns.view();
  fields.tcp_cost = tcp.view();
  fields.tls_cost = tls.view();
  fields.http_status = httpStatus;
  fields.curl_err = curlCode;
  fields.overtime = overtime;
  fields.cancel = cancelled;
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_INVALIDCERTSTATUS) {
    certError = record->GetTraceText(wNet::kTraceVerifierErrorMessage);
    fields.has_cert_err = true;
    fields.cert_err = certError.view();
  }
  if (code != CURLE_OK) {
    fields.has_curl_err_msg = true;
    fields.curl_err_msg = std::string_view(error_buffer_);
  }
  return wNet::CompletionEventJson(fields);
}

int CQVCUrlRequest::AfterEmitRequest(int& status) {
  if (easy_ == nullptr) return 0;
  {
    Vek::CAutoLock guard(lock_);
    ++emit_count_;
  }
  wNet::RecordTraceNow(diagnostic_, wNet::kTraceCompletionStartTime);
  const int code = GetCurlErrorCode();
  status = ReadCompletionStatus(code);
  http_status_ = status;
  const int osErrno = ReadConnectionFacts();
  RecordCompletionTrace(status, code, osErrno);
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) {
    recorder->SetHttpCode(request_id_, status);
    recorder->SetCurlError(request_id_, code);
  }
  if (status != 0) NotifyRaceStage(kRaceStageCompleted, nullptr);

  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_INVALIDCERTSTATUS) {
    AfterEmitRequest_GetCertInfo();
  } else if (ignore_proxy_ == 0 && (status == 401 || status == 403 || status == 407 || status == 0)) {
    AfterEmitRequest_HandleProxyAuth(status, osErrno);
  }
  ReadReturnedCredentialCookie();

  // The diagnostics line takes the process-wide diagnostics lock: only built when it is written.
  if (ambit::LevelEnabled(ambit::kLogInfo)) {
    const Vek::CStringT<char> dump = diagnostic_ != nullptr ? diagnostic_->DumpToString() : Vek::CStringT<char>();
    // Put together once by the log, without a stream; it reads as the streamed line always did
    // (the local address is personal data: stars).
    const ambit::DecimalText emitCount(GetEmitCount());
    const ambit::DecimalText ignoreProxy(ignore_proxy_);
    const ambit::DecimalText ret(status);
    ambit::WriteLogPieces(ambit::kLogInfo, kDiagnosticsLineSite,
                          {dump.view(), ",request emit time:", emitCount.view(), ",ignoreProxy:", ignoreProxy.view(),
                           ",local IP:", "*****", ",ret:", ret.view()},
                          kDiagnosticsLineExpression);
  }
  wNet::RecordTraceNow(diagnostic_, wNet::kTraceTransferDoneTime);

  if (url_loader_client_ != nullptr) return 1;  // the download engine finishes its own stream
  FinishResponseBody(status);
  if (verb_ == RequestVerb_Post || verb_ == RequestVerb_Put || verb_ == RequestVerb_Patch ||
      verb_ == RequestVerb_GetWithBody) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    uploaded_size_ = static_cast<uint32_t>(uploaded);
  }
  RecordDownloadRate();
  return 1;
}

int CQVCUrlRequest::ReadCompletionStatus(int code) {
  long responseCode = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &responseCode);
  int status = static_cast<int>(responseCode);
  if (legacy_commuter_ == 0) return status;
  // The transfer engine's callers judge a legacy commuter request by these statuses alone.
  if (IsCancelled()) return 0;
  if (code == CURLE_OK) return 200;
  if (status >= 200 && status <= 299) return -1;
  if (status == 0) {
    long connectCode = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407) return 407;
  }
  return status;
}

int CQVCUrlRequest::ReadConnectionFacts() {
  char* ip = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) primary_ip_ = ip;
  long osErrno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  {
    Vek::CAutoLock guard(lock_);
    os_errno_ = static_cast<int>(osErrno);
  }
  ReadLocalInterface();
  ReadMonitorInfo();
  return static_cast<int>(osErrno);
}

void CQVCUrlRequest::RecordCompletionTrace(int status, int code, int osErrno) {
  const wbtls::ConnInfo connection = tls_.GetConnInfo();
  const int httpVersion = GetProtocolVersion();
  const bool hasData = response_.GetDataLen() > 0;
  const Vek::CStringT<char> errorText =
      code != CURLE_OK ? Vek::CStringT<char>(curl_easy_strerror(static_cast<CURLcode>(code))) : Vek::CStringT<char>();
  wNet::TraceBatch batch(diagnostic_);
  batch.Byte(wNet::kTraceOcspStaple, connection.HasOCSPStaple() ? 1 : 0)
      .Int64(wNet::kTraceCertVerifyTime, connection.GetVerifyDuration())
      .Int(wNet::kTraceHttpStatus, status)
      .Int(wNet::kTraceOsErrno, osErrno)
      .Int(wNet::kTraceCurlCode, code)
      .Int(wNet::kTraceHttpVersion, httpVersion);
  if (monitor_.valid != 0) {
    if (downloading_request_ != 0) {
      batch.Double(wNet::kTraceDownloadContentLength, monitor_.content_length_download)
          .Double(wNet::kTraceDownloadedBytes, monitor_.size_download);
      if (legacy_commuter_ != 0) batch.Int(wNet::kTraceLegacyCommuter, 1);
    }
    batch.Double(wNet::kTraceDnsCost, monitor_.namelookup_time)
        .Double(wNet::kTraceTcpCost, Positive(monitor_.connect_time - monitor_.namelookup_time))
        .Double(wNet::kTraceTlsCost, Positive(monitor_.appconnect_time - monitor_.connect_time))
        .Double(wNet::kTraceTotalTime, monitor_.total_time)
        .Double(wNet::kTraceCurlTotalTime, monitor_.total_time)
        .Double(wNet::kTraceTtfbStart, monitor_.pretransfer_time)
        .Double(wNet::kTraceTtfbEnd, monitor_.starttransfer_time);
  }
  batch.Int(wNet::kTraceNameResolveFailed, IsNameResolutionFailure(code) ? 1 : 0);
  if (hasData) batch.Int(wNet::kTraceResponseHasData, 1);
  if (code != CURLE_OK) batch.Text(wNet::kTraceCurlErrorText, errorText);
}

void CQVCUrlRequest::ReadReturnedCredentialCookie() {
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK || cookies == nullptr) return;
  std::string value;
  FindCookieValue(cookies, "cred", value);
  returned_cred_cookie_ = value;
  curl_slist_free_all(cookies);
}

void CQVCUrlRequest::FinishResponseBody(int status) {
  if (status != 200 && status != 201) {
    // A failed download leaves no temporary file behind unless the content policy keeps it.
    if (downloading_request_ == 0) return;
    local_file_.Close();
    // A download the transfer engine wrote keeps its files for the engine's resume.
    if (!downloading_local_file_path_.IsEmpty() && content_policy_.keep_temp_file == 0 && !EngineWritesDownload()) {
      DeleteFile(Vek::WideToUtf8(downloading_local_file_path_.view()));
    }
    return;
  }
  if (downloading_request_ == 0 && GetCurlErrorCode() == CURLE_OK) AfterEmitRequest_HandleContentPolicy();
  if (!post_file_paths_.empty() &&
      std::string_view(response_.GetData() != nullptr ? response_.GetData() : "", response_.GetDataLen())
              .find("SUCCESS;") != std::string_view::npos) {
    for (const auto& path : post_file_paths_) {
      AppendUploadHistory(path);
      Vek::CStringT<wchar_t> sent = path;
      sent.Replace(L"vorl_memlog_", L"memlog_file_sent_");
      sent.Replace(L"xqvcrash_", L"log_file_sent_");
      if (sent != path) std::rename(Vek::WideToUtf8(path.view()).c_str(), Vek::WideToUtf8(sent.view()).c_str());
    }
  }
  post_file_paths_.clear();
  if (downloading_request_ != 0) AfterEmitRequest_HandleDownloadingReq();
}

void CQVCUrlRequest::RecordDownloadRate() {
  if (downloading_request_ == 0 || diagnostic_ == nullptr || download_start_tick_.is_null()) return;
  const int64_t elapsedMs = (Vek::TimeTicks::Now() - download_start_tick_).InMilliseconds();
  std::shared_ptr<wNet::FileTransferDiagnosticInfo> transfer = diagnostic_->GetFileTransferDiagnosticInfo();
  if (transfer == nullptr || elapsedMs <= 0) return;
  const int64_t received = static_cast<int64_t>(monitor_.size_download);
  Vek::CAutoLock guard(wNet::DiagnosticsLock());
  transfer->transfer_amount = received * 1000 / elapsedMs;
}

void CQVCUrlRequest::ReadLocalInterface() {
  char* ip = nullptr;
  if (easy_ != nullptr && curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr) {
    local_address_ = Vek::Utf8ToWide(ip);
    if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) recorder->SetLocalIp(local_address_);
  }
}

void CQVCUrlRequest::AfterEmitRequest_HandleProxyAuth(int status, int osError) {
  const std::vector<std::string> challenges = ResponseHeaderValues("WWW-Authenticate");
  int skipAuth;
  {
    Vek::CAutoLock guard(lock_);
    skipAuth = connection_policy_.skip_auth;
  }
  if (challenges.empty() && skipAuth != 0) return;
  for (const std::string& challenge : challenges) {
    const std::string identityProvider = platform::settings::GetString("request.identity_provider_prefix");
    if (!identityProvider.empty() && challenge.find("Bearer") != std::string::npos &&
        challenge.find(identityProvider) != std::string::npos) {
      return;
    }
  }
  long connectStatus = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  unsigned long previousMask;
  unsigned long mask = 0;
  curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &mask);
  {
    Vek::CAutoLock guard(lock_);
    previousMask = proxy_auth_mask_;
    // An answer that offers no proxy scheme (a proxy refusing credentials with a plain 401) keeps
    // the schemes already narrowed to: an empty mask would send no credentials at all next time.
    if (mask == 0) mask = previousMask;
    proxy_auth_mask_ = mask;
  }
  wNet::RecordTraceInt(diagnostic_, wNet::kTraceProxyConnectCode, static_cast<int>(connectStatus));
  wNet::RecordTraceInt(diagnostic_, wNet::kTracePrevProxyAuthMask, static_cast<int>(previousMask));
  const int code = GetCurlErrorCode();
  // A download that lost its connection (reset or timed out at the socket), or any transfer that
  // failed for another reason than a closed connection, is a connection failure.
  const bool connectionFailure = (downloading_request_ != 0 && (osError == ECONNRESET || osError == ETIMEDOUT)) ||
                                 (code != CURLE_OK && code != CURLE_RECV_ERROR);
  if (!connectionFailure) {
    const bool authStatus = connectStatus == 401 || connectStatus == 403 || connectStatus == 407 || status == 401 ||
                            status == 403 || status == 407;
    if (authStatus && IsProxyNeedAuth(status, connectStatus, mask)) {
      {
        Vek::CAutoLock guard(lock_);
        failed_for_proxy_need_auth_ = 1;
        if (mask != previousMask && auth_mask_changed_ == 0) {
          prompt_suppressed_ = 1;
          auth_mask_changed_ = 1;
        }
        unsigned long narrowed = proxy_auth_mask_ & ~static_cast<unsigned long>(CURLAUTH_NEGOTIATE);
        for (unsigned long scheme : {static_cast<unsigned long>(CURLAUTH_NTLM_WB),
                                     static_cast<unsigned long>(CURLAUTH_DIGEST_IE),
                                     static_cast<unsigned long>(CURLAUTH_NTLM), static_cast<unsigned long>(CURLAUTH_DIGEST),
                                     static_cast<unsigned long>(CURLAUTH_BASIC)}) {
          if ((narrowed & scheme) != 0) {
            narrowed = scheme;
            break;
          }
        }
        proxy_auth_mask_ = narrowed;
      }
    }
  } else if (!proxy_host_.IsEmpty()) {
    Vek::CAutoLock guard(lock_);
    failed_for_proxy_need_auth_ = 0;
    failed_for_proxy_connection_ = 1;
  }
  if (code == CURLE_RECV_ERROR && osError == ECONNRESET) {
    Vek::CAutoLock guard(lock_);
    failed_for_proxy_need_auth_ = 0;
  }
}

void CQVCUrlRequest::AfterEmitRequest_GetCertInfo() {
  const wbtls::ConnInfo connection = tls_.GetConnInfo();
  const wbtls::CertificateChain chain = connection.GetChain();
  const wbtls::ErrorOrResult<wbtls::Certificate> leaf = chain.Leaf();
  if (leaf.IsError()) {
    wNet::RecordTraceText(diagnostic_, wNet::kTraceLeafCertError, leaf.GetError()->Message());
  } else {
    const wbtls::ErrorOrResult<std::string> summary = leaf.Value().DebugSummary();
    if (summary.Ok() && !summary.Value().empty()) {
      wNet::RecordTraceText(diagnostic_, wNet::kTraceLeafCertSummary, summary.Value());
    }
  }
  const std::shared_ptr<wbtls::VerifierError> error = tls_.GetLastError();
  if (error == nullptr) return;
  wNet::RecordTraceInt(diagnostic_, wNet::kTraceVerifierErrorType, error->Code());
  const std::string message = error->Message();
  if (!message.empty()) wNet::RecordTraceText(diagnostic_, wNet::kTraceVerifierErrorMessage, message);
  Vek::CStringT<char> scheme, host, path, query;
  ParseUrlComponents(url_, scheme, host, path, query);
  const wbtls::ErrorOrResult<std::string> legacy = chain.ToLegacyString(host.str(), error->Code());
  if (!legacy.Ok()) return;
  Vek::CAutoLock guard(lock_);
  cert_info_text_ = legacy.Value();
  const std::string& text = legacy.Value();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t colon = item.find(':');
    const std::string key = colon == std::string::npos ? item : item.substr(0, colon);
    if (!key.empty()) cert_info_json_[key] = colon == std::string::npos ? std::string() : item.substr(colon + 1);
    start = end + 1;
  }
}

void CQVCUrlRequest::AfterEmitRequest_HandleDownloadingReq() {
  bool fileClosed = local_file_.Close();
  if (dec_stream_ != nullptr) {
    // An enciphered download is complete only once its last block was deciphered and written.
    const bool deciphered = dec_stream_->DecryptData();
    fileClosed = dec_stream_->Close() && deciphered && fileClosed;
  }
  const std::string temporary = Vek::WideToUtf8(downloading_local_file_path_.view());
  curl_off_t contentLength = -1;
  curl_off_t downloaded = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
  std::string target = Vek::WideToUtf8(local_saving_path_.view());

  if (content_policy_.ext_from_type != 0) {
    char* contentType = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr &&
        *contentType != '\0') {
      std::string mime(contentType);
      mime = mime.substr(0, mime.find(';'));
      Vek::CStringT<char> extension;
      if (CVorlHelper::ExtFromMime(mime, extension)) {
        target += extension.str();
        local_saving_path_ = Vek::Utf8ToWide(target);
      }
    }
  }

  // Only a transfer that ended without any error, was not cancelled and whose file was written
  // whole counts as a finished download, also when its length was not announced.
  const bool lengthMatches = downloaded == contentLength || contentLength == -1;
  const bool success = lengthMatches && GetCurlErrorCode() == CURLE_OK && !IsCancelled() && fileClosed &&
                       !temporary.empty();
  if (success) {
    download_success_ = 1;
    wNet::RecordTraceInt(diagnostic_, wNet::kTraceDownloadComplete, 1);
    wNet::RecordTraceInt(diagnostic_, wNet::kTraceResponseHasData, 1);
  }
  if (success && content_listener_ != nullptr) return;

  if (!success) {
    if (!temporary.empty() && content_policy_.keep_temp_file == 0 && !EngineWritesDownload()) DeleteFile(temporary);
    return;
  }
  AfterEmitRequest_HandleContentPolicy();  // a gzip download is decoded before it is placed
  if (content_policy_.file_digest != 0) {
    std::string hex;
    if (FileSha256Hex(temporary, hex) != 0) download_sha256_ = Vek::Utf8ToWide(hex);
  }
  if (target.empty()) return;
  std::string placedAt;
  if (!PlaceDownloadedFile(temporary, target, file_transfer_request_ != 0, placedAt)) {
    // The download is complete but not in place: the caller sees a write error.
    download_success_ = 0;
    InitCurlErrorCode(CURLE_WRITE_ERROR);
    wNet::RecordTraceInt(diagnostic_, wNet::kTraceDownloadPlaced, 0);
    DeleteFile(temporary);
    return;
  }
  if (placedAt != target) local_saving_path_ = Vek::Utf8ToWide(placedAt);
}

bool CQVCUrlRequest::PlaceDownloadedFile(const std::string& temporary, const std::string& target, bool fileTransfer,
                                         std::string& placedAt) {
  int error = 0;
  if (!PlacementTargetUsable(target, fileTransfer)) return false;
  if (fileTransfer) {
    // One rename replaces the target; until it succeeds an existing target stays as it was.
    if (RenameOver(temporary, target, error)) {
      placedAt = target;
      return true;
    }
    const std::string stamped = WithStamp(target, LocalStamp());
    if (MoveFileTo(temporary.c_str(), stamped.c_str()) != 0) {
      placedAt = stamped;
      return true;
    }
    WLOG(1, "Cm4sXw8RnD2", << " failed to move file. local file path: " << "*****" << ", local saving path: "
                           << "*****" << ", OS errno: " << error);
    if (CopyFileTo(temporary.c_str(), stamped.c_str()) != 0) {
      DeleteFile(temporary);
      placedAt = stamped;
      wNet::RecordTraceInt(diagnostic_, wNet::kTraceDownloadPlaced, 0);
      return true;
    }
    return false;
  }
  // A rename where it can replace nothing the caller wants kept; else a copy, written beside the
  // target and renamed over it, so a failed copy leaves the target as it was.
  const Placement placement = PlaceFile(temporary.c_str(), target.c_str(), content_policy_.replace_target != 0);
  if (placement == Placement::kFailed || placement == Placement::kRefused) {
    WLOG(1, "Cc7vLp3NqF9", << " failed to copy file, OS errno: " << errno);
    return false;
  }
  if (placement == Placement::kCopied) DeleteFile(temporary);
  placedAt = target;
  return true;
}

void CQVCUrlRequest::AppendUploadHistory(const Vek::CStringT<wchar_t>& path) {
  if (path.Find(L"xqvcrash_") < 0 && path.Find(L"vorl_memlog_") < 0) return;
  const std::string folder = Vek::GetReportFullPath().str();
  if (folder.empty()) return;
  const std::string file = folder + "/upload_history.txt";
  FILE* history = std::fopen(file.c_str(), "ab");
  if (history == nullptr) return;
  const Vek::CTime now = Vek::CTime::GetCurrentTime();
  const std::string line = now.Format("%m/%d/%Y %H:%M:%S").str() + " " + Vek::WideToUtf8(path.view()) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), history);
  std::fclose(history);
}

}  // namespace QV_webservice::httprequest
