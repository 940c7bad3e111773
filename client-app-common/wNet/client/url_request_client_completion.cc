// The request client: completion, delivery and the certificate prompt.
#include <atomic>
#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "veklib/wvalue.h"
#include "vekbiz/feature_toggle.h"
#include "wNet/Telemetry/edge_classification.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/client/log_number.h"
#include "wNet/client/rtt_analyzer.h"
#include "wNet/client/url_request_client.h"
#include "wNet/http/alternative_service_mgr.h"
#include "wNet/request/http_request.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/master_slave_mgr.h"
#include "wNet/request/trace_points.h"
#include "wnetutils/url_mask.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {

using QV_webservice::httprequest::IHttpRequest;

namespace {

// The curl errors of a failed certificate verification.
constexpr int kCurlPeerFailedVerification = 60;
// In libcurl, 91 is CURLE_SSL_INVALIDCERTSTATUS, a failed check of the certificate's status.
// HandleSwitch and Intercept both treat it exactly like 60, as a reason to ask the certificate
// prompt.
constexpr int kCurlSslCertProblem = 91;
// The curl error that does not count a 200 as a success (a receive failure).
constexpr int kCurlRecvError = 56;
// Delivery compares with exactly this value, so another 2xx answer such as 204 or 206 takes the
// failure path.
constexpr int kHttpOk = 200;
// Completion modes the emitter reports.
constexpr int kStatusRateLimited = 1;
// Race-owner requests carry this entity kind of their own.
constexpr int kEntityKindAskCurlError = 13;
constexpr int kEntityKindOwnCodeLow = 150;
constexpr int kEntityKindOwnCodeHigh = 199;

// True for the codes listed in kConnectionFailureCodes: 28 matches, while 60 does not, so a
// certificate failure alone does not start a proxy re-detect in CompleteRequest.
bool IsConnectionFailure(int code) {
  for (int failure : UrlRequestClient::kConnectionFailureCodes) {
    if (code == failure) return true;
  }
  return false;
}

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// Four transfer timings of a request, unavailable ones as -1, in milliseconds.
void CopyTimings(IHttpRequest* request, int64_t out[4]) {
  const RequestMonitorInfo_s& info = request->GetMonitorInfoW();
  const double values[4] = {info.namelookup_time, info.connect_time, info.appconnect_time, info.total_time};
  for (int i = 0; i < 4; ++i) {
    // The monitor holds seconds as doubles. 0.25 becomes 250 and 0.0009 becomes 0, because the
    // cast drops the fraction. A record that is not valid gives -1 in all four slots, so 0 still
    // means a measured time.
    out[i] = info.valid != 0 && values[i] >= 0 ? static_cast<int64_t>(values[i] * 1000.0) : -1;
  }
}

// The request as one with a notification callback set, or null.
QV_webservice::httprequest::CHttpRequest* NotifiedRequest(IHttpRequest* request) {
  // The cast gives null for a null request or another implementation of the interface, so the
  // caller needs just one test before it uses the callback.
  auto* http = dynamic_cast<QV_webservice::httprequest::CHttpRequest*>(request);
  return http != nullptr && http->HasNotificationCallback() != 0 ? http : nullptr;
}

}  // namespace

// The runner is done with the request when it calls this. The zero overtime tells CompleteRequest
// that it may release the request unless it gets parked.
void UrlRequestClient::OnHttpRequestFinished(IHttpRequest* request) { CompleteRequest(request, 0); }

// Handles the end of a request in two ways. One still in `in_flight_` is delivered through
// HandleSwitch; one no longer there was cancelled or timed out earlier, and this call cleans up
// after it. A nonzero `overtime` means that the runner still holds the request, so it must outlive
// this call.
void UrlRequestClient::CompleteRequest(IHttpRequest* request, int overtime) {
  if (request == nullptr) return;
  // A copy of its own, because the id is still needed near the end for the runner's CancelRequest
  // and for lookups after callbacks have run.
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  if (IRequestInfoRecordingAPI* recording = GetRequestInfoRecordingApi()) {
    recording->SetRequestStatus(id, kRecordStatusHandleSwitch);
  }
  RequestDiagnosticInfo* trace = &request->GetDiagnosticRecord();
  RecordTraceInt(trace, kTraceLifecycleState, RequestLifecycle_BeforeDispatchCallback);
  RecordTraceInt(trace, kTraceCompletionErrorCode, static_cast<int>(request->GetMakerErrorCode()));
  RecordTraceNow(trace, kTraceCallbackTime);
  if (overtime != 0) {
    RecordTraceInt(trace, kTraceOvertime, 1);
    RecordTraceInt(trace, kTraceLifecycleState, RequestLifecycle_Timeout);
  }
  const int curl_error = request->GetCurlErrorCode();
  const bool connection_failure = IsConnectionFailure(curl_error);
  if (ambit::LevelEnabled(ambit::kLogInfo)) {
    // Put together without a stream; it reads as the streamed line always did.
    static constexpr const char* kSite = ambit::CheckSite("ReqLifecycl");
    static constexpr const char* kExpression =
        "<< \"reqlifecycle, ID = \" << Utf8(id) << \" url = \" << MaskedUrl(request).str() << \" CurlErrorCode:\" << "
        "curl_error << \" bConnectionFail:\" << connection_failure << \" overtime:\" << overtime << \" "
        "cancelWhenTimeout:\" << request->IsCancelWhenTimeout() << \" time cost from UI start to callback to UI "
        "thread: \" << request->LifeMilliSeconds(Vek::Time::Now()) << \" time cost between network thread and UI "
        "thread: \" << 0";
    const ambit::DecimalText curlError(curl_error);
    const ambit::DecimalText overtimeText(overtime);
    const ambit::DecimalText cancelWhenTimeout(request->IsCancelWhenTimeout());
    const ambit::DecimalText life(request->LifeMilliSeconds(Vek::Time::Now()));
    ambit::WriteLogPieces(ambit::kLogInfo, kSite,
                          {"reqlifecycle, ID = ", Utf8(id), " url = ", MaskedUrl(request).view(), " CurlErrorCode:",
                           curlError.view(), " bConnectionFail:", connection_failure ? "1" : "0", " overtime:",
                           overtimeText.view(), " cancelWhenTimeout:", cancelWhenTimeout.view(),
                           " time cost from UI start to callback to UI thread: ", life.view(),
                           " time cost between network thread and UI thread: ", "0"},
                          kExpression);
  }

  Vek::CStringT<char> tracking;
  if (request->GetResponseHead("x-qx-trackingid", tracking) != 0 && !tracking.IsEmpty()) {
    RecordTraceText(trace, kTraceTrackingId, tracking);
  }
  ns_event_log::EventLogWithSource& log = request->GetLogWithSource();
  if (!log.IsDisabled()) {
    Vek::WValue::Dict params;
    if (!tracking.IsEmpty()) params.Set("trackingid", tracking.str());
    (void)log.AddEntry(kEventFinishedRequest, 0, ns_event_log::EventLogPhase_None, params);
  }
  // Done before the in-flight test, so a connection failure asks for a re-detect even when the
  // request was cancelled and nobody gets its result.
  if (connection_failure) RequestRedetect(0);
  // Asked for every finished request: the answer is kept until the settings change.
  static std::atomic<uint64_t> quic_toggle{0};
  if (platform::settings::KeptAnswer(quic_toggle, [] { return Vek::IsFeatureToggleOn("enable_quic_protocol", "web"); })) {
    Vek::CStringT<char> alt_svc;
    // The header is remembered under the request's URL only while the toggle is on; a missing or
    // empty header adds no entry.
    if (request->GetResponseHead("alt-svc", alt_svc) != 0 && !alt_svc.IsEmpty()) {
      AlternativeServiceMgr::GetInstance()->AddOneEntry(request->GetUrl().view(), alt_svc.view());
    }
  }

  // Telemetry of the finished request, the edge report last.
  WebRequestTelemetryReporter::GetInstance().ReportFinishedRequest(request);
  ReportEdgeInfo(EdgeInfoCache::Instance(), request);

  // The search is by pointer, not by id, so another request that carries the same id cannot be
  // mistaken for this one.
  auto found = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (found == in_flight_.end()) {
    // A cancel took it out: only its entity or emitter chain hears of it.
    detached_.remove(request);
    // The entry is erased before OnPendingFailed runs: the callback may then register the same id
    // again without its new entry being erased, and no iterator into the map is held across it.
    auto entity = waiting_entities_.find(id);
    if (entity != waiting_entities_.end()) {
      QV_webservice::IParkedRequestEntity* parked = entity->second;
      waiting_entities_.erase(entity);
      parked->OnPendingFailed();
    }
    // TakeEmitter removes the emitter from `chains_`, so a later completion with the same id
    // cannot notify it twice.
    if (IsRaceCandidate(request) != 0) {
      if (wBaseEmitter* emitter = TakeEmitter(id)) {
        bool go_on = true;
        // A member of a master/slave group first reports its own finish to the group. The emitter
        // is told of the cancel only when the group then answers kStatusCodeFinished; a null
        // status counts as not finished.
        if (auto info = request->GetMasterSlaveInfo()) {
          auto status = QV_webservice::httprequest::wMasterSlaveMgr::GetInstance().SetRequestFinished(info->key, id);
          go_on = status != nullptr && status->code == QV_webservice::httprequest::wMasterSlaveMgr::kStatusCodeFinished;
        }
        if (go_on) {
          emitter->OnRequestCancelled();
          // A WebSocket connect and an event stream tell their owner of the end also when cancelled.
          if (request->IsWebSocketRequest() != 0 ||
              request->GetOwnerContext() == QV_webservice::CallbackableEntity::kKindSseStream) {
            (void)emitter->DoCallback();
          }
          (void)ServeNextEmitter(emitter);
          // Comes last because ServeNextEmitter still needs this emitter to find the next one
          // waiting behind it.
          ReleaseEmitterChain(emitter);
        }
      }
    }
    // This is the runner's one hand-back of a detached request, and the entry in `detached_` is
    // already gone, so teardown will not release it a second time.
    ReleaseRequest(request);
    return;
  }
  // Erased before any delegate or callback runs. Code called from there may cancel requests and
  // change the list, which could leave `found` invalid, and it must not see this request as still
  // in flight.
  in_flight_.erase(found);
  bool kept = false;
  // HandleSwitch has no overtime parameter, so the flag travels in this member. It is set back to
  // 0 right after the call; otherwise a later HandleSwitch from the certificate prompt would
  // deliver its request as timed out.
  delivering_overtime_ = overtime;
  // A zero answer from BeforeHandled skips the switch altogether: nothing is delivered here,
  // `kept` stays false and the request is still released or detached below.
  if (result_delegate_ == nullptr || result_delegate_->BeforeHandled(request) != 0) kept = HandleSwitch(request, 0);
  delivering_overtime_ = 0;
  if (result_delegate_ != nullptr) result_delegate_->AfterHandled(request);
  // A parked request belongs to `pending_requests_` now. Releasing it here would leave a dead
  // pointer in the parked list.
  if (kept) return;
  if (overtime == 0) {
    ReleaseRequest(request);
    return;
  }
  // Over time: a request that asks to be cancelled goes back to the runner, which completes it
  // again; any other stays with the runner as it is.
  detached_.push_back(request);
  // The request must already be in `detached_` at this point. If the runner completes it within
  // CancelRequest, the nested CompleteRequest finds it out of flight, removes that entry and
  // releases it. So RequestCanceling goes first, and nothing touches the request after the
  // runner's call.
  if (request->IsCancelWhenTimeout() != 0 && runner_ != nullptr) {
    request->RequestCanceling(FS_CancelReason_ReqOverTime);
    runner_->CancelRequest(id, FS_CancelReason_ReqOverTime);
  }
}

// Writes the masked URL and the transfer timings of a request to the log. The cache holds just one
// URL, so alternating between two URLs masks again each time.
void UrlRequestClient::DebugLogForRequest(IHttpRequest* request) {
  // Requests to one URL follow each other: the masked form of the last URL is kept (main thread).
  struct Last {
    // The unmasked URL, kept only to compare with the next one. It can hold tokens, so it must not
    // be logged.
    std::string raw;
    std::string masked;
    bool made = false;
  };
  thread_local Last t_last;
  const std::string_view raw = request->GetUrl().view();
  // `made` is needed because a fresh cache has an empty `raw`, which would otherwise match a
  // request with an empty URL.
  if (!t_last.made || t_last.raw != raw) {
    std::string masked(raw);
    // The named values and e-mail addresses are replaced first, and the general URL mask then
    // works on the result. A new secret parameter needs its own line here if the general mask does
    // not cover it.
    log_masking::ReplaceValue(masked, "access_token=", "*****", false);
    log_masking::ReplaceValue(masked, "license_key=", "*****", false);
    log_masking::ReplaceValue(masked, "localIP=", "*****", false);
    log_masking::ReplaceEmailUrlPII(masked);
    t_last.masked = wnetutils::MaskUrlForLog(masked);
    t_last.raw.assign(raw);
    t_last.made = true;
  }
  const std::string& url = t_last.masked;
  WLOG(ambit::kLogInfo, "ReqDebugUrl", << "[UrlRequestClient::DebugLogForRequest] URL:" << url);
  // libcurl counts these times from the start of the transfer, so single phases come from
  // subtraction: name lookup 0.02, connect 0.05 and TLS 0.12 print a TCP time of 0.03 and a TLS
  // time of 0.07. The pre-transfer and total times are printed as they are.
  const RequestMonitorInfo_s& info = request->GetMonitorInfoW();
  WLOG(ambit::kLogInfo, "ReqDebugTim",
       << "[UrlRequestClient::DebugLogForRequest] total_time_spent_:" << LogNumber{info.total_time}
       << ", nslookup_time_:" << LogNumber{info.namelookup_time}
       << ", tcp_connect_time_:" << LogNumber{info.connect_time - info.namelookup_time}
       << ", tls_connect_time_:" << LogNumber{info.appconnect_time - info.connect_time}
       << ", pre_transfer_time_:" << LogNumber{info.pretransfer_time}
       << ", downloaded_size_:" << LogNumber{info.size_download}
       << ", download_speed_:" << LogNumber{info.speed_download}
       << ", download_content_length_:" << LogNumber{info.content_length_download});
}

// Offers a failed certificate to the host's prompt and parks the request until the answer. The
// caller must have checked `proxy_service_delegate_`. With `parked` false the caller goes on to
// deliver the failure and still holds the emitter.
void UrlRequestClient::HandleCertificateFailure(IHttpRequest* request, wBaseEmitter* emitter, bool& parked) {
  parked = false;
  CertItemInfo record;
  const Vek::CStringT<char> raw = request->GetCurrCertInfo();
  (void)ParseCertItemInfo(raw, record);
  const Vek::CStringT<char> url = MaskedUrl(request);
  // The URL in this line is masked: it goes to the log file like every other line.
  WLOG(ambit::kLogError, "VtlsFailedA",
       << " %VTLS% failed, " << "url:" << url.str() << ";this:" << static_cast<const void*>(this)
       << ";req:" << static_cast<const void*>(request) << ";Issuer:" << record.issuer.str()
       << ";IssuerOrg:" << record.issuer_org.str() << ";IssuedTo:" << record.subject.str()
       << ";SN:" << record.serial_number.str() << ";CAFP:" << record.ca_fingerprint.str()
       << ";FP:" << record.fingerprint.str() << ";Host:" << record.request_host.str()
       << ";IssuedOn:" << record.valid_from.str() << ";ExpiresOn:" << record.valid_until.str()
       << ";ErrCode:" << request->GetCurlErrorCode());
  // Without a valid record there is nothing meaningful to show, so the request fails in the
  // ordinary way with its original curl error.
  if (!record.IsValid()) {
    WLOG(ambit::kLogWarning, "VtlsInvalid",
         << "[UrlRequestClient::RequestHandledSwitch] Cert verified failed, do not popup the warning dialog because "
            "of the cert is invalid (maybe issuer or CN is empty).");
    return;
  }
  const Vek::CStringT<char> id(Utf8(request->GetRequestID()));
  // The request is parked only after the prompt has taken it, so VTLS_ConfirmAcceptCertItem finds
  // it only when the answer comes after this call has returned. Zero means that no prompt will
  // answer, and parking would then leave the request waiting.
  if (proxy_service_delegate_->PromptCertificate(record, id, url, raw) == 0) return;
  // The reason and `group_text_` form the key under which VTLS_ConfirmAcceptCertItem looks the
  // request up again, so both places must use the same pair.
  if (pending_requests_.AddPendingRequest(request, kReasonCertificate, 0, group_text_) == 0) return;
  parked = true;
  // HandleSwitch took the emitter out of `chains_`. It goes back under the same id so that the
  // re-emitted or rejected request finds it on its next pass.
  if (emitter != nullptr) chains_[request->GetRequestID()] = emitter;
}

// The sink interface returns nothing, so the answer whether the request was parked is dropped
// here; callers that must decide about a release use HandleSwitch directly.
void UrlRequestClient::RequestHandledSwitch(IHttpRequest* request, int retry) { (void)HandleSwitch(request, retry); }

// Passes a finished request through the parties that may claim it, in fixed order: certificate
// prompt, the delegate's first decision, the race, the delegate's second decision, and at last
// delivery to its entity or emitter. True means parked; on false the caller still owns the request
// and must release or detach it.
bool UrlRequestClient::HandleSwitch(IHttpRequest* request, int retry) {
  if (request == nullptr) return false;
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  if (IRequestInfoRecordingAPI* recording = GetRequestInfoRecordingApi()) {
    recording->SetRequestStatus(id, kRecordStatusHandleSwitch);
  }
  DebugLogForRequest(request);
  if (retry == 0 && rtt_analyzer_ != nullptr) rtt_analyzer_->AddSample(request);
  const int type = request->GetRequestType();
  wBaseEmitter* emitter = nullptr;
  if (type == kTypeEmitterRequest) {
    // From here this function holds the emitter. Each path below must put it back into `chains_`,
    // deliver to it or release it, or its followers are never served. Without an emitter there is
    // nobody to deliver to.
    emitter = TakeEmitter(id);
    if (emitter == nullptr) return false;
    emitter->OnRequestHook(request);
  }
  bool may_prompt = false;
  // A rate-limited request does not prompt, and neither does one when the host reports its own
  // trust store. If the host fills in nothing, prompting stays allowed.
  if (request->GetRateLimitDecision().blocked != kStatusRateLimited) {
    SSLVerifyInfo_s info;
    const int filled = proxy_service_delegate_ != nullptr ? proxy_service_delegate_->FillSSLVerifyInfo(info) : 0;
    may_prompt = !(filled != 0 && info.own_trust_store != 0);
  }
  const int curl_error = request->GetCurlErrorCode();
  // A rejected request comes through here again with code 68, which is neither 60 nor 91, so it is
  // delivered as a failure instead of prompting a second time.
  if (retry == 0 && (curl_error == kCurlPeerFailedVerification || curl_error == kCurlSslCertProblem) &&
      request->NeedReportTLSVerifyFailure() != 0 && proxy_service_delegate_ != nullptr && may_prompt) {
    bool parked = false;
    HandleCertificateFailure(request, emitter, parked);
    // Parked, the pending-request manager owns the request now.
    if (parked) return true;
  }
  // The delegate has claimed the outcome. The emitter stays registered for a later completion
  // under this id, while the request itself goes back to the caller for release.
  if (result_delegate_ != nullptr && result_delegate_->FirstDecision(request, retry) != 0) {
    if (emitter != nullptr) chains_[id] = emitter;
    return false;
  }
  // The race is asked first, and if it takes the result the delegate's second decision is not
  // consulted. `race_` is used without a test, so it must exist before a request can complete.
  if (race_->TakeRaceResult(request, retry) != 0 ||
      (result_delegate_ != nullptr && result_delegate_->SecondDecision(request, retry) != 0)) {
    RecordTraceInt(&request->GetDiagnosticRecord(), kTraceLifecycleState, RequestLifecycle_AfterDispatchCallback);
    RecordRequestInfoCallbackReturned(id);
    if (emitter != nullptr) chains_[id] = emitter;
    return false;
  }
  if (type == kTypeEntityRequest) {
    DeliverEntity(request, delivering_overtime_);
    RecordRequestInfoCallbackReturned(id);
    return false;
  }
  if (type == kTypeEmitterRequest && emitter != nullptr) {
    if (result_delegate_ != nullptr) {
      int taken = 0;
      int keep = 0;
      // The answer has three outcomes: `taken` ends the emitter without a delivery, `keep` alone
      // puts it back into `chains_`, and with both zero it is delivered as usual. When both are
      // set, `taken` wins because it is tested first.
      result_delegate_->RetryDecision(request, retry, emitter, taken, keep);
      if (taken != 0) {
        (void)ServeNextEmitter(emitter);
        ReleaseEmitterChain(emitter);
        RecordRequestInfoCallbackReturned(id);
      } else if (keep == 0) {
        DeliverToEmitter(request, emitter, delivering_overtime_);
        RecordTraceInt(&request->GetDiagnosticRecord(), kTraceLifecycleState, RequestLifecycle_AfterDispatchCallback);
      } else {
        chains_[id] = emitter;
        RecordRequestInfoCallbackReturned(id);
      }
      return false;
    }
    DeliverToEmitter(request, emitter, delivering_overtime_);
    RecordTraceInt(&request->GetDiagnosticRecord(), kTraceLifecycleState, RequestLifecycle_AfterDispatchCallback);
    return false;
  }
  // Requests of other types have no receiver here; only the end of their handling is recorded.
  RecordRequestInfoCallbackReturned(id);
  return false;
}

// Turns the finished request into one result for the emitter, runs its callback and then settles
// who owns the emitter. It must already be out of `chains_`; on return it is released, registered
// again or left to whoever asked to keep it.
void UrlRequestClient::DeliverToEmitter(IHttpRequest* request, wBaseEmitter* emitter, int overtime) {
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  if (ambit::LevelEnabled(ambit::kLogInfo)) {
    // Put together without a stream; it reads as the streamed line always did.
    static constexpr const char* kSite = ambit::CheckSite("ReqDelivery");
    static constexpr const char* kExpression =
        "<< \"reqlifecycle, ID = \" << Utf8(id) << \" url = \" << MaskedUrl(request).str() << \" overtime:\" << overtime";
    const ambit::DecimalText overtimeText(overtime);
    ambit::WriteLogPieces(ambit::kLogInfo, kSite,
                          {"reqlifecycle, ID = ", Utf8(id), " url = ", MaskedUrl(request).view(), " overtime:",
                           overtimeText.view()},
                          kExpression);
  }
  emitter->OnResponseStatus(request);
  if (auto* entity = dynamic_cast<QV_webservice::wNetHttpRequestEntity*>(emitter->Entity())) {
    CopyTimings(request, entity->timings);
  }
  if (race_->CheckRaceRegistration(emitter, request) == 0) {
    // Another member of its race won: this one is told by the race and delivers nothing. Followers
    // of its key are still served, or they would wait for ever.
    (void)ServeNextEmitter(emitter);
    ReleaseEmitterChain(emitter);
    return;
  }
  const int mode = emitter->GetCompletionMode();
  if (result_delegate_ != nullptr) result_delegate_->OnCompletionMode(request, overtime, mode);
  // Cleared first so that a success, also one the delegate takes over, leaves 0; the failure
  // branches below overwrite it.
  if (QV_webservice::CallbackableEntity* entity = emitter->Entity()) entity->result = 0;
  int flags = 0;
  const int curl_error = request->GetCurlErrorCode();
  // The order of the tests decides the result. A rate limit wins over a time-out, and a time-out
  // gives 5003 even if the status is already 200. A 200 with curl error 56 fails because the body
  // may be cut short, while a 200 with another curl error still counts as a success.
  if (request->GetRateLimitDecision().blocked == kStatusRateLimited) {
    if (emitter->Entity() != nullptr) emitter->Entity()->result = static_cast<int32_t>(request->GetMakerErrorCode());
    emitter->OnRequestFailed(QV_webservice::kEmitFailRateLimited, request);
  } else if (overtime != 0) {
    if (emitter->Entity() != nullptr) emitter->Entity()->result = kOverTimeErrorCode;
    emitter->OnRequestFailed(QV_webservice::kEmitFailOverTime, request);
  } else if (request->GetHttpStatus() == kHttpOk && curl_error != kCurlRecvError) {
    // When the delegate takes the success, OnRequestSucceeded is skipped, but the callback below
    // still runs unless the delegate also set kOutcomeSkipCallback in `flags`.
    if (result_delegate_ == nullptr || result_delegate_->TakeSuccess(request, flags) == 0) {
      emitter->OnRequestSucceeded(request);
    }
  } else {
    if (emitter->Entity() != nullptr) emitter->Entity()->result = static_cast<int32_t>(request->GetMakerErrorCode());
    emitter->OnRequestFailed(QV_webservice::kEmitFailFailed, request);
  }
  // The callback's flags are added to the delegate's, so either of them can ask to keep the
  // emitter.
  if ((flags & QV_webservice::kOutcomeSkipCallback) == 0) flags |= emitter->DoCallback();
  // An emitter that stays registered is not finished yet, so those waiting behind it are not
  // served now.
  if ((flags & QV_webservice::kOutcomeKeepRegistered) != 0) {
    chains_[id] = emitter;
  } else {
    (void)ServeNextEmitter(emitter);
  }
  // kOutcomeKeepEmitter alone lets the next emitter be served but leaves this one alive, outside
  // `chains_`; its release is then up to the party that set the flag.
  if ((flags & QV_webservice::kOutcomeKeepEmitter) == 0 && (flags & QV_webservice::kOutcomeKeepRegistered) == 0) {
    ReleaseEmitterChain(emitter);
  }
}

// The counterpart of DeliverToEmitter for requests whose receiver is a waiting entity: it fills in
// the timings and the error code, then calls the entity once. If no entity waits under the id,
// nothing happens.
void UrlRequestClient::DeliverEntity(IHttpRequest* request, int overtime) {
  const Vek::CStringT<wchar_t> id = request->GetRequestID();
  WLOG(ambit::kLogInfo, "ReqEntityDl",
       << "reqlifecycle, ID = " << Utf8(id) << " url = " << MaskedUrl(request).str() << " overtime:" << overtime);
  auto found = waiting_entities_.find(id);
  if (found == waiting_entities_.end()) return;
  QV_webservice::IParkedRequestEntity* entity = found->second;
  waiting_entities_.erase(found);
  CopyTimings(request, entity->timings);
  // A nonzero answer means that the delegate has taken over the result, so OnPendingFailed is not
  // called from here.
  if (result_delegate_ != nullptr && result_delegate_->TakeEntityResult(request, entity) != 0) return;
  if (request->GetRateLimitDecision().blocked == kStatusRateLimited) {
    entity->error_code = static_cast<int32_t>(request->GetMakerErrorCode());
  } else if (overtime != 0) {
    entity->error_code = kOverTimeErrorCode;
  } else if (auto* notified = NotifiedRequest(request)) {
    // The request's notification callback speaks for the entity: its answer is the outcome, and
    // nothing else of the request is copied.
    entity->error_code = notified->CallNotificationCallback(entity->kind);
    entity->OnPendingFailed();
    RecordRequestInfoCallbackReturned(id);
    return;
  } else if (request->GetHttpStatus() == kHttpOk) {
    entity->error_code = 0;
  } else if (entity->kind < QV_webservice::IParkedRequestEntity::kKindOwnCodeLow ||
             entity->kind > QV_webservice::IParkedRequestEntity::kKindOwnCodeHigh) {
    // A kind inside the own-code range skips this assignment and keeps the `error_code` it had
    // before, even though the status was not 200.
    entity->error_code = static_cast<int32_t>(request->GetMakerErrorCode());
  }
  if (entity->kind == QV_webservice::IParkedRequestEntity::kKindWantsCurlError) {
    entity->curl_error = request->GetCurlErrorCode();
  }
  // Called for successes too, where `error_code` is 0. The codes and timings must be set before
  // it, and the entity is not touched afterwards because it may end its own life in the call.
  entity->OnPendingFailed();
  RecordTraceInt(&request->GetDiagnosticRecord(), kTraceLifecycleState, RequestLifecycle_AfterDispatchCallback);
  RecordRequestInfoCallbackReturned(id);
}

// Takes the user's answer to the certificate prompt and settles what waits for it: requests are
// sent again or failed, and downloads are resumed or stopped. `permanent` is only logged.
void UrlRequestClient::VTLS_ConfirmAcceptCertItem(const CertItemInfo& record, int accept, int permanent, int group) {
  (void)group;
  WLOG(ambit::kLogInfo, "VtlsConfirm",
       << "[UrlRequestClient::VTLS_ConfirmAcceptCertItem] accept:" << accept << " permanent:" << permanent
       << " for cert SN:" << record.serial_number.str() << " ISSUER:" << record.issuer.str()
       << " CAFP:" << record.ca_fingerprint.str() << " FP:" << record.fingerprint.str()
       << " Host:" << record.request_host.str());
  // An acceptance with an invalid record counts as a rejection, since there is no usable
  // certificate to store.
  const bool accepted = accept != 0 && record.IsValid();
  // Stored before anything is sent again, because the new attempts will meet the same certificate.
  if (accepted) StoreAcceptedCertificates({record}, 0);
  std::vector<IHttpRequest*> parked;
  // One answer settles all requests parked for the prompt under this group text, not just the one
  // that opened it.
  pending_requests_.GetPendingRequests(parked, kReasonCertificate, group_text_);
  for (IHttpRequest* request : parked) {
    if (request == nullptr) continue;
    // The time spent waiting for the user should not count against the request's own running time,
    // so its start is set anew.
    request->RenewStartStamp();
    if (accepted) {
      // The request joins `in_flight_` only after the runner has accepted it. A refused one will
      // not be completed by the runner, so it and its emitter are released here.
      if (runner_ != nullptr && runner_->EmitAsyncHttpRequest(request, 0) != 0) {
        if (request->IsWebSocketRequest() != 0) request->WebSocket_BindBasicStreamDataSender();
        JoinInFlight(request);
      } else {
        // Its emitter, kept for the re-emit, will not hear of it again.
        if (wBaseEmitter* emitter = TakeEmitter(request->GetRequestID())) ReleaseEmitterChain(emitter);
        ReleaseRequest(request);
      }
      continue;
    }
    // The request is not in flight, so it goes straight to HandleSwitch; CompleteRequest would
    // treat it as cancelled and skip the normal delivery. The new code must be set first, because
    // delivery reads it from the request.
    request->InitCurlErrorCode(kCertificateRejectedCurlError);
    if (!HandleSwitch(request, 0)) ReleaseRequest(request);
  }
  if (file_xfer_ == nullptr) return;
  std::vector<Vek::CStringT<wchar_t>> transfers;
  // Transfers number their reasons separately: the certificate prompt is 2 here but 5 for
  // requests. Without a transfer manager the function has already returned, and the ids stay
  // parked.
  pending_transfers_.TakeAll(transfers, kTransferReasonCertificate, group_text_);
  for (const auto& id : transfers) {
    if (accepted) {
      (void)file_xfer_->ResumeDownload(id);
    } else {
      (void)file_xfer_->StopDownload(id, false, kTransferCertificateRejected);
    }
  }
}

// The download counterpart of HandleCertificateFailure. True means that the download is parked and
// its callbacks hear nothing until the prompt is answered; each false lets the failure be reported
// as usual.
bool UrlRequestClient::Intercept(std::shared_ptr<wXfer::DownloadResponseEntity>& record) {
  if (record == nullptr || proxy_service_delegate_ == nullptr) return false;
  if (record->transport_code != kCurlPeerFailedVerification && record->transport_code != kCurlSslCertProblem) {
    return false;
  }
  SSLVerifyInfo_s info;
  // The same rule as in HandleSwitch: with its own trust store in use, the host is not asked to
  // accept a certificate.
  if (proxy_service_delegate_->FillSSLVerifyInfo(info) != 0 && info.own_trust_store != 0) return false;
  CertItemInfo certificate;
  const Vek::CStringT<char> raw = record->certificate_info;
  if (!ParseCertItemInfo(raw, certificate) || !certificate.IsValid()) return false;
  const Vek::CStringT<char> id(Utf8(record->id));
  Vek::IVorlUrlUtils* urls = GetVorlUrlUtils();
  // Without the URL helper the prompt gets an empty URL rather than the unmasked one.
  const Vek::CStringT<char> masked(urls != nullptr ? urls->MaskUrlForLog(record->url.view()) : std::string());
  if (proxy_service_delegate_->PromptCertificate(certificate, id, masked, raw) == 0) return false;
  // The original wide id is the key, because ResumeDownload and StopDownload later receive it from
  // this list; the UTF-8 form is only for the prompt. If parking fails, the download is reported
  // as failed.
  return pending_transfers_.Add(record->id, kTransferReasonCertificate, 0, group_text_) != 0;
}

}  // namespace wNet
