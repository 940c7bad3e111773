// CQVCUrlRequest: preparing a request for its transfer, running it on the caller's thread, and
// cancelling it.
#include <chrono>
#include <thread>
#include <utility>

#include <unistd.h>

#include "ambit/log.h"
#include "veklib/sensitive_string.h"
#include "veklib/thread_monitor.h"
#include "veklib/utf8.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/event_log_types.h"

namespace QV_webservice::httprequest {

namespace {

constexpr char kPolicyViolationUrl[] = "policy-violation://need-go-with-proxy";
constexpr auto kPolicyViolationPause = std::chrono::milliseconds(150);
// The freeze monitor's limit of the proxy step of a preparation (5 seconds).
constexpr int64_t kPrepareMonitorLimitMicros = 5'000'000;
// The line number the freeze monitor reports for a preparation (kept as the host's reports know it).
constexpr int kPrepareMonitorLine = 5100;

}  // namespace

PrepareEmitResult CQVCUrlRequest::PrepareToExecute(void* context) {
  const wNet::DriverChecker::Scope driving = driver_checker_.Enter("PrepareToExecute");
  if (handle_use_ != HandleUse::kKeptApart) handle_use_ = HandleUse::kInTransfer;
  event_log_.AddEntry(wNet::event_log::kPreparation, ns_event_log::EventLogPhase_Begin);
  ipv6_ = 0;
  primary_ip_.clear();
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) {
    recorder->SetEmitTime(request_id_, Vek::Time::Now().InMillisecondsSinceUnixEpoch());
    recorder->SetRequestStatus(request_id_, wNet::kRecordStatusEmited);
    recorder->SetUrl(request_id_, GetUrl());
  }
  // A new attempt starts with an empty list of response header lines.
  response_headers_.Clear();
  race_header_reported_ = false;
  race_data_reported_ = false;
  connected_ip_record_ = nullptr;
  connected_ip_text_.clear();
  gate_judged_hop_ = -1;
  gate_verdict_ = 0;
  wNet::RecordTraceNow(diagnostic_, wNet::kTracePrepareStartTime);

  int policy = proxy_policy_override_;
  if (policy == 0) {
    Vek::CAutoLock guard(lock_);
    policy = connection_policy_.proxy_policy;
  }
  if (!proxy_tunnel_.IsEmpty()) return WrapperPreEmitRequest();
  if (policy == ProxyPolicy_Direct) {
    ClearProxyInfo(easy_);
    return WrapperPreEmitRequest();
  }
  bool violation = false;
  {
    Vek::MonitorStateContext_s monitor("PrepareToExecute", kPrepareMonitorLine);
    monitor.SetValue("request_url", MaskedUrlForLog().view());
    Vek::ThreadMonitorInScope watch(std::move(monitor), kPrepareMonitorLimitMicros);
    const int required = policy == ProxyPolicy_ProxyRequired || async_list_requires_proxy_ != 0 ? 1 : 0;
    const PrepareEmitResult async = StartAsyncProxyResolve(policy == ProxyPolicy_ProxyRequired ? 1 : 0);
    if (async == PrepareEmitResult_Pending) return async;
    if (async == PrepareEmitResult_ResolverUnavailable) {
      if (required == 0) return WrapperPreEmitRequest();
      violation = true;
    } else {
      violation = AddProxyInfo(easy_, url_, context, required) == 0 && required != 0;
    }
    if (violation) {
      std::this_thread::sleep_for(kPolicyViolationPause);
      SetPolicyViolationURL();
    }
  }
  if (violation) return PrepareEmitResult_ProxyPolicyViolation;
  return WrapperPreEmitRequest();
}

PrepareEmitResult CQVCUrlRequest::WrapperPreEmitRequest() {
  const int failed = PreEmitRequest();
  event_log_.AddEntry(wNet::event_log::kPreparation, ns_event_log::EventLogPhase_End);
  wNet::RecordTraceNow(diagnostic_, wNet::kTracePrepareDoneTime);
  return failed == 0 ? PrepareEmitResult_Go : PrepareEmitResult_Fail;
}

int CQVCUrlRequest::PreEmitRequest() {
  if (easy_ == nullptr) return 1;
  if (PrepareForReadData() == 0) return 1;
  if (SetRequestURL() == 0) return 1;
  if (content_policy_.server_timestamp != 0) ApplyTimestampHeader();
  if (!cookies_.empty()) {
    Vek::CSensitiveStringT<char> cookieText;
    for (const auto& [name, value] : cookies_) {
      cookieText.Append(std::string_view(Vek::WideToUtf8(name.view())));
      cookieText.Append("=");
      cookieText.Append(value);
      cookieText.Append(";");
    }
    curl_easy_setopt(easy_, CURLOPT_COOKIE, cookieText.GetString());  // libcurl keeps its own copy
  }
  if (verb_ == RequestVerb_Delete) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
  if (verb_ >= RequestVerb_Post && verb_ <= RequestVerb_GetWithBody) {
    if (legacy_commuter_ != 0) {
      if (post_information_applied_ == 0) {
        post_information_applied_ = 1;
        curl_slist* grown = curl_slist_append(header_list_, "Expect:");
        if (grown != nullptr) header_list_ = grown;
        SetTransferTimeout(0);
      }
    } else if (!SetPostInformation()) {
      // A posted file is missing, unreadable or not a regular file: the request fails as curl
      // fails such an upload, and nothing goes out.
      InitCurlErrorCode(CURLE_READ_ERROR);
      return 1;
    }
  } else {
    if ((downloading_request_ != 0 && !local_saving_path_.IsEmpty()) || url_loader_client_ != nullptr) {
      SetTransferTimeout(0);
      transfer_timeout_stage_ = 0;
    }
    if (IsSseRequest()) SetTransferTimeout(0);
  }
  if (header_list_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  if (!proxy_tunnel_.IsEmpty() && proxy_header_list_ != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_PROXYHEADER, proxy_header_list_);
  }
  return 0;
}

void CQVCUrlRequest::SetAsyncContinuation(std::function<void(PrepareEmitResult)> continuation) {
  if (continuation) async_continuation_ = std::move(continuation);
}

void CQVCUrlRequest::SetPolicyViolationURL() {
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_URL, kPolicyViolationUrl);
}

void CQVCUrlRequest::ClearAsyncProxyResolutionStartTime() { async_in_progress_ = 0; }

void CQVCUrlRequest::RequestCanceling(FS_CancelReason /*reason*/) {
  Vek::CAutoLock guard(lock_);
  canceling_ = 1;
}

int CQVCUrlRequest::IsRequestCanceling() {
  Vek::CAutoLock guard(lock_);
  return canceling_;
}

void CQVCUrlRequest::CancelRequest(FS_CancelReason reason) {
  CancelAsyncProxy();  // outside the request lock: the service may be delivering right now
  Vek::CAutoLock guard(lock_);
  // The easy handle already carries CURLOPT_QUICK_EXIT (set at construction), so a cancelled
  // request never waits for name-resolver threads; the handle is not touched from this thread.
  cancel_reason_ = reason;
  cancelled_ = 1;
}

bool CQVCUrlRequest::IsCancelled() {
  Vek::CAutoLock guard(lock_);
  return cancelled_ != 0;
}

bool CQVCUrlRequest::CanOverTime() {
  Vek::CAutoLock guard(lock_);
  return emitted_ != 0 && in_delay_ == 0 && connection_policy_.no_overtime == 0 && web_socket_ == 0 &&
         failed_for_proxy_need_auth_ == 0 && proxy_result_ != ProxyResult_Pending && auth_mask_changed_ == 0;
}

int CQVCUrlRequest::DoSyncEmitRequest(CURLcode& code) {
  if (easy_ == nullptr) return 0;
  KeepHandleApart();  // the handle's own connections and caches stay in it
  code = curl_easy_perform(easy_);
  return code == CURLE_OK ? 1 : 0;
}

int CQVCUrlRequest::SyncEmitRequest(int& status) {
  const wNet::DriverChecker::Scope driving = driver_checker_.Enter("SyncEmitRequest");
  // The preparation installs the synchronous cancel probe (curl_request_callback_table.cc).
  synchronous_emit_ = true;
  const PrepareEmitResult prepared = PrepareToExecute(nullptr);
  synchronous_emit_ = false;
  if (prepared != PrepareEmitResult_Go) {
    // A download file opened before the preparation failed is not left behind.
    if (downloading_request_ != 0 && local_file_.IsOpen()) {
      local_file_.Close();
      if (content_policy_.keep_temp_file == 0) ::unlink(Vek::WideToUtf8(downloading_local_file_path_.view()).c_str());
    }
    return 0;
  }
  CURLcode code = CURLE_FAILED_INIT;
  const int performed = DoSyncEmitRequest(code);
  // The completion runs for a failed transfer too: its CURLcode is kept, an unfinished download
  // file is removed and the completion entry is written.
  int completedStatus = 0;
  const int completed = ExecuteComplete(code, completedStatus);
  if (performed == 0) return 0;
  status = completedStatus;
  return completed;
}

}  // namespace QV_webservice::httprequest
