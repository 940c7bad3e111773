// CHttpRequest: construction from its record, the operations it adds to the libcurl request, the
// replay record and cloning.
//
// Every record owns its bytes: a cloned post body or in-memory file item is copied, never moved, and
// a request's libcurl side borrows only from its own record. So any copy (and copies of copies)
// still sends its body whichever request is deleted first.
#include "wNet/request/http_request.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"
#include "vekbiz/policy.h"
#include "veklib/json_text.h"
#include "veklib/secure_wipe.h"
#include "veklib/utf8.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/client/cert_item_info.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/helpers/maker_service_host.h"
#include "wNet/request/helpers/vorl_helper.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/master_slave_mgr.h"
#include "wnetutils/client_capability.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice::httprequest {

namespace {

// Policies read at initialisation.
constexpr int kPolicyDirectForbidden = 86;
constexpr int kPolicyHandleRedirectProxy = 61;
// Type numbers with a fixed meaning.
constexpr int kTypesWithoutTlsReport[] = {17, 22, 23, 28, 36, 104, 202, 252};
// A type listed here is refused by IsMakerServiceRequest before its URL is even looked at.
constexpr int kTypesNeverMakerService[] = {17, 96, 315};
// Initialize raises the big-response flag for these types and also for every WebSocket request,
// whatever its type.
constexpr int kTypesBigResponse[] = {604, 606, 612, 622};
// Both ends belong to the range: types 180 and 198 get extended protection, 179 and 199 do not.
constexpr int kExtendedProtectionFirst = 180;
constexpr int kExtendedProtectionLast = 198;
// The maker error code's parts.
constexpr uint32_t kNoSystemError = 21000;
// The cancel reason that marks the request's job as orphaned.
constexpr int kCancelReasonOrphaned = 6;

// The list is taken by reference to an array, so its length is deduced and a number can be added
// to a list above without changing a count. The search is linear, which suits lists of this size.
template <size_t N>
bool OneOf(int value, const int (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The lines of a request's life: created, destroyed.
constexpr const char* kCreatedLineSite = ambit::CheckSite("Hr1qLs7KdP3");
// This text repeats the streamed expression of the line that WriteLogPieces writes from ready
// pieces. Keep it and the pieces passed in Initialize in step.
constexpr const char* kCreatedLineExpression = "<< \"reqlifecycle, ID = \" << id";
constexpr const char* kDestroyedLineSite = ambit::CheckSite("Hr8pMv2JcW5");
// Belongs to the pieces written in the destructor, where the URL comes from LogUrl and not from a
// call spelled as in this text.
constexpr const char* kDestroyedLineExpression =
    "<< \"reqlifecycle, ID = \" << id << \" url = \" << MaskedUrl(curl_.GetUrl())";

// Slot 5 and every number outside 0 to 5 give "GET", so an unknown verb still yields a valid text
// for the event log. For example 3 gives "PATCH", while -1 and 9 give "GET".
const char* VerbText(int verb) {
  static const char* const kVerbs[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "GET"};
  return verb >= 0 && verb <= 5 ? kVerbs[verb] : "GET";
}

}  // namespace

// Bodies and in-memory file items may hold private content, so their bytes are overwritten before
// the strings release their memory. An empty string is harmless here because its size is 0.
ReplayRecord::~ReplayRecord() {
  Vek::SecureWipe(body.data(), body.size());
  for (FileItem& item : file_items) Vek::SecureWipe(item.bytes.data(), item.bytes.size());
}

Vek::CStringT<wchar_t> IHttpRequest::GetRequestID() const {
  return request_id_text_;
}

// The atomic exchange lets just one caller pass, even when several threads emit at once. The flag
// is set before the WebSocket test, so such a request also counts as recorded from its first call
// on.
void IHttpRequest::RecordFirstEmit() {
  // WebSocket requests stay out of the record.
  if (first_emit_recorded_.exchange(true) || IsWebSocketRequest() != 0) return;
  wNet::RecordRequestInfoBasics(request_id_text_, GetUrl(), wNet::kRecordStatusCreated,
                                type_ == kRequestTypeEmitter ? wNet::kRecordTypeEmitter : wNet::kRecordTypeTraditional,
                                false);
}

// Masks the current URL once and keeps the result until the URL changes. The returned reference is
// to a member, so a later call after a URL change overwrites the text behind it.
const Vek::CStringT<char>& IHttpRequest::MaskedUrlForLog() {
  const Vek::CStringT<char>& url = GetUrl();
  // The URL the mask was made of is compared each time, so code that changes the URL need not
  // reset this cache.
  if (masked_url_made_ && masked_url_of_ == url) return masked_url_;
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  // Without the URL helper the result is an empty text, not the unmasked URL. That empty text is
  // cached too and stays until the URL changes.
  masked_url_ = utils != nullptr ? Vek::CStringT<char>(utils->MaskUrlForLog(url.view())) : Vek::CStringT<char>();
  masked_url_of_ = url;
  masked_url_made_ = true;
  return masked_url_;
}

// The base answer is one shared default decision. It is static because callers receive a reference
// that must outlive the call.
const wNet::RateLimitDecision& IHttpRequest::GetRateLimitDecision() {
  static const wNet::RateLimitDecision kNone;
  return kNone;
}

// The base is constructed before curl_, so it receives the address of a member that does not exist
// yet and must not use it during its own construction. Because that address and later `this` and
// &diagnostic_ are handed out, a request has to stay where it was created.
CHttpRequest::CHttpRequest(const HttpRequestCreateParam_s& param)
    : IHttpRequest(param.type, param.request_id, &curl_),
      curl_(param.downloading, param.file_transfer_kind, param.second_text, param.option_a, param.web_socket,
            param.web_socket_option) {
  record_.downloading = param.downloading;
  record_.file_transfer = param.file_transfer_kind;
  Initialize(param);
  if (type_ == kRequestTypeCertInfo) wNet::EnsureCertItemInfoRecord();
}

// Runs inside the constructor, after curl_ exists. It sets up curl_, fills the replay record with
// the same values so that Clone can repeat them, then starts the diagnostic trace and the event
// log.
void CHttpRequest::Initialize(const HttpRequestCreateParam_s& param) {
  notification_ = nullptr;
  if (param.web_socket != 0) {
    // The option is the channel's ping-ex mode, the callback value its keep-query setting.
    handshake_ = std::make_shared<CWebSocketHandShake>(&curl_, this, 1, param.web_socket_option,
                                                       param.web_socket_callback_value);
    // The stream shares ownership of the handshake, so the handshake lives at least as long as a
    // stream that still holds it. Requests that are not WebSocket leave both pointers null, which
    // the WebSocket methods below test for.
    stream_ = std::make_shared<CWebSocketBasicStream>(&curl_, handshake_, 1, param.web_socket_option);
  }
  const Vek::CStringT<wchar_t>& id = request_id_text_;
  const std::string& idText = request_id_utf8_;
  if (ambit::LevelEnabled(3)) ambit::WriteLogPieces(3, kCreatedLineSite, {"reqlifecycle, ID = ", idText}, kCreatedLineExpression);
  connection_policy_flag_ = 0;
  // Starts at 0 so that the policy counts as not set if the query leaves the value alone. When
  // direct connections are forbidden, the request must go through a proxy.
  int directForbidden = 0;
  Vek::QueryBooleanPolicyValueFromMemory(kPolicyDirectForbidden, directForbidden);
  const int proxyPolicy = directForbidden != 0 ? ProxyPolicy_ProxyRequired : 0;
  curl_.UpdateProxyPolicy(proxyPolicy);
  curl_.SetVerb(static_cast<RequestVerb>(param.method), id);
  curl_.SetUrl(param.url);
  if (OneOf(type_, kTypesBigResponse) || param.web_socket != 0) curl_.SetBigRspFlag(1);
  if (param.sse_listener != nullptr) {
    curl_.SetSSeMessageListenter(param.sse_listener);
    // Stored in the record as well, because ApplyReplayRecord hands the listener to a copy from
    // there and Clone does not pass it in the creation parameters.
    record_.sse_listener = param.sse_listener;
  }
  record_.type = type_;
  // The priority arrives in extra_option, and Clone puts it back into the same parameter.
  record_.priority = param.extra_option;
  record_.url = param.url;
  record_.verb = param.method;
  record_.second_text = param.second_text;
  record_.option_a = param.option_a;
  record_.web_socket = param.web_socket;
  record_.proxy_policy = proxyPolicy;
  curl_.SetAsNeedFreshConnection(fresh_connection_);

  // The capability comes from the settings: its header line is made again only when they change,
  // in both forms the request keeps.
  struct CapabilityLine {
    // The added 1 keeps 0 free for "never made". At settings generation 0 the wanted number is 1,
    // which differs from the initial 0, so the first request on a thread builds the texts.
    uint64_t generation = 0;  // settings generation + 1 it was made at (0: never)
    Vek::CStringT<wchar_t> line;
    Vek::CStringT<wchar_t> value;
    std::string utf8_line;
    std::string utf8_value;
  };
  // Each thread keeps its own texts, so they need no lock. The price is that every thread rebuilds
  // them once after a settings change.
  thread_local CapabilityLine t_capability;
  if (const uint64_t generation = platform::settings::Generation() + 1; t_capability.generation != generation) {
    t_capability.value = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(wNetUtils_GetDefaultClientCap(0)));
    t_capability.line = Vek::CStringT<wchar_t>(L"QX-CAP: " + t_capability.value.str());
    t_capability.utf8_value = Vek::WideToUtf8(t_capability.value.view());
    t_capability.utf8_line = Vek::WideToUtf8(t_capability.line.view());
    // Stored last, after all four texts are complete. If a conversion above throws, the old number
    // stays and the next request builds them again.
    t_capability.generation = generation;
  }
  static const Vek::CStringT<wchar_t> kCapabilityName(L"QX-CAP");
  // The name is given, so the line lands among the named headers of the record, where
  // ApplyReplayRecord recognises it by that name.
  if (AddMadeHeader(t_capability.line, t_capability.utf8_line, kCapabilityName, t_capability.value,
                    t_capability.utf8_value) == 0) {
    WLOG(2, "Hr4wTc9NmB2", << "the client capability header was refused");
  }
  if (type_ >= kExtendedProtectionFirst && type_ <= kExtendedProtectionLast) curl_.SetEnableWinExtendProtectedAuth(1);
  // Preset to 0 for the same reason as the policy above: an unanswered query leaves the handling
  // switched off.
  int handleRedirectProxy = 0;
  Vek::QueryBooleanPolicyValueFromMemory(kPolicyHandleRedirectProxy, handleRedirectProxy);
  curl_.SetEnableHandleRedirectProxy(handleRedirectProxy);
  static const Vek::CStringT<wchar_t> kPropertyLine(L"QX-PROP: Win.Quenlo");
  static const std::string kPropertyLineUtf8 = Vek::WideToUtf8(kPropertyLine.view());
  // The empty name puts this line among the raw headers of the record. ApplyReplayRecord compares
  // against the same literal to avoid sending it twice, so both places must change together.
  if (AddMadeHeader(kPropertyLine, kPropertyLineUtf8, Vek::CStringT<wchar_t>(), Vek::CStringT<wchar_t>(),
                    std::string()) == 0) {
    WLOG(2, "Hr6zRb3XvQ8", << "the property header was refused");
  }

  {
    std::shared_ptr<wNet::FileTransferDiagnosticInfo> transfer = wNet::MakeFileTransferDiagnosticInfo();
    // A download carries its transfer kind number for the transfer-size histogram and reports.
    if (param.downloading != 0) {
      transfer->transfer_kind = param.file_transfer_kind;
      transfer->transfer_direction = wNet::kTransferDirectionDownload;
    }
    // The pointer is moved away here, so the fields of the transfer information have to be set
    // before this call.
    diagnostic_.SetFileTransferDiagnosticInfo(std::move(transfer));
  }
  wNet::RecordTraceText(&diagnostic_, wNet::kTraceRequestId, Vek::CStringT<char>(idText));
  wNet::RecordTraceText(&diagnostic_, wNet::kTraceUrl, param.url);
  wNet::RecordTraceInt(&diagnostic_, wNet::kTraceMethod, param.method);
  wNet::RecordTraceTime(&diagnostic_, wNet::kTraceCreateTime, created_);
  RecordLifecycle(RequestLifecycle_Constructed);
  wNet::RecordTraceInt(&diagnostic_, wNet::kTraceWebSocketMark, param.web_socket != 0 ? 1 : 0);
  // curl_ gets a pointer to the member, not a copy, so both sides write into the same trace from
  // here on.
  curl_.SetRequestDiagnosticObj(&diagnostic_);

  // The route list starts with an entry for the moment of creation, with code 0 and no text.
  routes_.push_back(RouteRecord{Vek::Time::Now(), 0, Vek::CStringT<char>()});
  if (param.no_event_log != 0) {
    curl_.GetLogWithSource().SetDisabled(true);
  } else {
    // Written as the dictionary's text (keys in its order), without building the dictionary, and
    // made only while the event log captures.
    curl_.GetLogWithSource().AddEntryMade(wNet::event_log::kRequestCreated, ns_event_log::EventLogPhase_None, [&] {
      Vek::JsonObjectText params;
      params.Add("method", VerbText(param.method)).Add("reqId", idText).Add("url", LogUrl(param.url).view());
      return params.Take();
    });
  }
}

// Takes the request out of every place that knows it by pointer or by ID before its members are
// destroyed. The URL is logged first, while curl_ can still supply it.
CHttpRequest::~CHttpRequest() {
  const Vek::CStringT<wchar_t>& id = request_id_text_;
  if (ambit::LevelEnabled(3)) {
    ambit::WriteLogPieces(3, kDestroyedLineSite,
                          {"reqlifecycle, ID = ", request_id_utf8_, " url = ", LogUrl(curl_.GetUrl()).view()},
                          kDestroyedLineExpression);
  }
  RecordLifecycle(RequestLifecycle_Done);
  // The manager was given the raw `this` pointer in SetMasterSlaveInfo, so the entry has to go
  // before the object does.
  wMasterSlaveMgr::GetInstance().RemoveRequest(this);
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) recorder->DropRecord(id);
  curl_.GetLogWithSource().AddEntryText(wNet::event_log::kRequestDestroyed, ns_event_log::EventLogPhase_None);
  if (stream_ != nullptr) {
    // The sender is unbound before the stream is invalidated. Resetting the shared pointer alone
    // would not be enough, since another holder would keep a stream that still works with this
    // request.
    stream_->WebSocket_UnBindBasicStreamDataSender();
    stream_->Invalidate();  // a channel may still hold it
  }
  sensitive_text_.Empty();
}

// Produces the URL text for log lines: masked by the URL helper, then passed through the e-mail
// replacement. Only the last URL is cached, together with the text it was made from.
const Vek::CStringT<char>& CHttpRequest::LogUrl(const Vek::CStringT<char>& url) {
  if (log_url_made_ && log_url_of_ == url) return log_url_;
  std::string masked;
  // For the request's own URL the mask cached by MaskedUrlForLog is reused. A different URL is
  // masked directly, and without the helper the text stays empty.
  if (url == GetUrl()) {
    masked = MaskedUrlForLog().str();
  } else if (Vek::IVorlUrlUtils* utils = GetVorlUrlUtils()) {
    masked = utils->MaskUrlForLog(url.view());
  }
  wNet::log_masking::ReplaceEmailUrlPII(masked);
  log_url_ = Vek::CStringT<char>(std::move(masked));
  log_url_of_ = url;
  log_url_made_ = true;
  return log_url_;
}

void CHttpRequest::RecordLifecycle(int state) { wNet::RecordTraceInt(&diagnostic_, wNet::kTraceLifecycleState, state); }

int CHttpRequest::SyncEmitRequest() { return curl_.SyncEmitRequest(http_status_) != 0 ? 1 : 0; }

void CHttpRequest::SetAsyncContinuation(std::function<void(PrepareEmitResult)> continuation) {
  curl_.SetAsyncContinuation(std::move(continuation));
}

PrepareEmitResult CHttpRequest::PrepareToExecute() {
  RecordLifecycle(RequestLifecycle_PreEmitting);
  return curl_.PrepareToExecute(nullptr);
}

// Finishes the transfer in curl_, which also fills http_status_, and derives `success` from that
// status. `second` is set to 0 on every call.
int CHttpRequest::ExecuteComplete(CURLcode result, int& success, int& second) {
  second = 0;
  const int answer = curl_.ExecuteComplete(result, http_status_);
  // The status is read only after ExecuteComplete has set it. 200 is a success for any request;
  // 206 is one only for a download, where a partial range is a normal answer. So 204, or 206 on a
  // plain request, gives 0.
  success = http_status_ == 200 || (http_status_ == 206 && curl_.IsDownloadingReq() != 0) ? 1 : 0;
  RecordLifecycle(RequestLifecycle_PostEmitting);
  return answer;
}

void CHttpRequest::SetAsNeedParseResponseHead() {
  record_.parse_response_head = 1;
  curl_.SetAsNeedParseResponseHead();
}

// An empty ID is replaced by the text of this request's GUID, so the request does not end up
// without one. The wide and UTF-8 forms are changed together because log lines use the UTF-8 one.
void CHttpRequest::SetRequestID(const Vek::CStringT<wchar_t>& id) {
  request_id_text_ = id.IsEmpty() ? guid_.GetStr(0) : id;
  request_id_utf8_ = Vek::WideToUtf8(request_id_text_.view());
  // curl_ takes the ID together with the verb, so the current verb is set once more merely to pass
  // on the new ID.
  curl_.SetVerb(curl_.GetVerb(), GetRequestID());
}

void CHttpRequest::SetCallerValue(int value) {
  caller_value_ = value;
  record_.caller_value = value;
}

void CHttpRequest::SetCallerText(const Vek::CStringT<wchar_t>& text) {
  caller_text_ = text;
  record_.caller_text = text;
}

// Marks the request as delayed even when delayMs is 0. A caller that wants no delay has to clear
// the mark afterwards, as ApplyReplayRecord does.
void CHttpRequest::SetDelay(int delayMs) {
  delay_ = delayMs;
  curl_.SetIsInDelay(1);
  record_.delay = delayMs;
}

// The creation time is moved to now, so that the time spent waiting is not counted in the
// request's age. The recorded delay stays, which means a copy made later is delayed again.
void CHttpRequest::EndDelay() {
  curl_.SetIsInDelay(0);
  delay_ = 0;
  created_ = Vek::Time::Now();
}

// The WebSocket methods share one rule: once the stream has started work it answers, before that
// the handshake does, and a request without either answers 0.
int CHttpRequest::IsWebSocketWritePending() {
  if (stream_ != nullptr && stream_->CheckIfStartWork() != 0) return stream_->IsWebSocketWritePending();
  // An upgrade request the socket did not take whole resumes as soon as the socket is writable.
  return handshake_ != nullptr ? handshake_->IsWritePending() : 0;
}

int CHttpRequest::IsWebSocketReadHeld() {
  return stream_ != nullptr && stream_->CheckIfStartWork() != 0 ? stream_->IsReadHeld() : 0;
}

int CHttpRequest::WebSocketCouldWrite() {
  return stream_ != nullptr && stream_->CheckIfStartWork() != 0 ? stream_->WebSocketCouldWrite() : 0;
}

// Before the stream works, the readiness is only noted in the handshake's atomic flag and reported
// as 1.
int CHttpRequest::WebSocketCouldRead() {
  if (stream_ != nullptr && stream_->CheckIfStartWork() != 0) return stream_->WebSocketCouldRead();
  if (handshake_ != nullptr) {
    handshake_->could_read.store(1);
    return 1;
  }
  return 0;
}

// During the handshake the mode is only stored, and the answer is 0 whether or not there was a
// handshake to store it in.
int CHttpRequest::WebSocketEventDriveMode(int mode) {
  if (stream_ != nullptr && stream_->CheckIfStartWork() != 0) return stream_->WebSocketEventDriveMode(mode);
  if (handshake_ != nullptr) handshake_->event_drive_mode.store(mode);
  return 0;
}

int CHttpRequest::WebSocket_CheckSendData() {
  if (stream_ != nullptr && stream_->CheckIfStartWork() != 0) return stream_->WebSocket_CheckSendData();
  return handshake_ != nullptr ? handshake_->WebSocket_CheckSendData() : 0;
}

int CHttpRequest::WebSocket_CheckRecvData() {
  if (stream_ != nullptr && stream_->CheckIfStartWork() != 0) return stream_->WebSocket_CheckRecvData();
  return handshake_ != nullptr ? handshake_->WebSocket_CheckRecvData() : 0;
}

int CHttpRequest::WebSocket_SendHandShake() {
  return handshake_ != nullptr ? handshake_->WebSocket_SendHandShakeRequest() : 0;
}

// A failed handshake changes nothing here, so the methods above keep asking the handshake. On
// success the stream is started before the channel is told the connection is good, so that calls
// made in response already find a working stream.
void CHttpRequest::OnHandShakeResult(int success, int /*pingEx*/, int eventDriveMode) {
  if (success == 0 || stream_ == nullptr) return;
  stream_->SetStartWork(1);
  stream_->WebSocket_NotifyChannelConnectionGood(eventDriveMode);
}

void CHttpRequest::SetUserAgent(const Vek::CStringT<wchar_t>& userAgent) {
  record_.user_agent = userAgent;
  curl_.SetUserAgent(userAgent);
}

void CHttpRequest::SetHttpAuthType(unsigned type) {
  record_.http_auth_type = type;
  curl_.SetHttpAuthType(type);
}

// The item is recorded before curl_ answers, so an item that curl_ refuses is still offered again
// to a copy.
int CHttpRequest::AddEncryptedFileItem(const wNet::FileTransferOverE2EInfo_s& item) {
  record_.encrypted_items.push_back(item);
  return curl_.AddEncryptedFileItem(item);
}

// Reason, time and state are written to the trace before curl_ is told to cancel, so they are
// already there when the cancellation takes effect.
void CHttpRequest::CancelRequest(FS_CancelReason reason) {
  wNet::RecordTraceInt(&diagnostic_, wNet::kTraceCancelReason, reason);
  wNet::RecordTraceText(&diagnostic_, wNet::kTraceCancelTime, std::to_string(Vek::Time::Now().InMillisecondsSinceUnixEpoch()));
  wNet::RecordTraceInt(&diagnostic_, wNet::kTraceCancelled, 1);
  RecordLifecycle(RequestLifecycle_Cancel);
  curl_.CancelRequest(reason);
  if (IRequestInfoRecordingAPI* recorder = wNet::GetRequestInfoRecordingApi()) {
    recorder->SetRequestStatus(GetRequestID(), wNet::kRecordStatusCanceling);
  }
  if (static_cast<int>(reason) == kCancelReasonOrphaned) curl_.SetAsOrphanedJob(1);
}

// The token goes to curl_ alone. It is not put into the replay record, so ApplyReplayRecord does
// not repeat it.
int CHttpRequest::SetAccessToken(const Vek::CSensitiveStringT<wchar_t>& token) {
  curl_.SetAccessToken(token);
  return 1;
}

// As with the access token, the credentials stay out of the replay record.
int CHttpRequest::SetUsernamePassword(const Vek::CStringT<wchar_t>& user,
                                      const Vek::CSensitiveStringT<wchar_t>& password) {
  curl_.SetUsernamePassword(user, password);
  return 1;
}

int CHttpRequest::SetFollowLocation(int follow) {
  curl_.SetFollowLocation(follow);
  record_.follow_location = follow;
  return 1;
}

// Packs three errors into one decimal number: system error, then two digits of curl code, then
// three digits of HTTP status. A blocking rate limit answers with its own code instead.
uint32_t CHttpRequest::GetMakerErrorCode() {
  if (rate_limit_.blocked == 1) return static_cast<uint32_t>(rate_limit_.ToErrorCode());
  // -1 stands for "no status" and is turned into 0, since the cast would otherwise make it
  // 4294967295 and leave 295 as the last digits.
  const uint32_t status = static_cast<uint32_t>(http_status_ == -1 ? 0 : http_status_);
  const uint32_t curl = static_cast<uint32_t>(curl_.GetCurlErrorCode());
  uint32_t system = static_cast<uint32_t>(curl_.GetSystemErrorCode());
  if (system == 0) system = kNoSystemError;
  // With no system error, 21000 % 20000 gives 1000, so curl code 28 without a status becomes
  // 100028000 and a plain 404 becomes 100000404. The largest result is 1999999999, which fits both
  // a signed and an unsigned 32-bit value. Larger inputs wrap: system errors 5 and 20005 look the
  // same.
  return (system % 20000) * 100000 + (curl % 100) * 1000 + status % 1000;
}

int CHttpRequest::NeedReportTLSVerifyFailure() {
  return OneOf(type_, kTypesWithoutTlsReport) ? 0 : record_.report_tls_failure;
}

// Zero is refused and leaves the earlier timeout in place. The value is kept in the record, from
// which a copy takes it.
int CHttpRequest::SetTransferTimeoutSeconds(unsigned seconds) {
  if (seconds == 0) return 0;
  record_.transfer_timeout = seconds;
  return 1;
}

void CHttpRequest::SetConnectionPolicy(const ConnectionPolicy_s& policy) {
  // Any non-zero flag word is reduced to 1; Clone tests this mark.
  connection_policy_flag_ = policy.flag_word != 0 ? 1 : 0;
  curl_.SetConnectionPolicy(policy);
}

int CHttpRequest::IsMakerServiceRequest() {
  if (OneOf(type_, kTypesNeverMakerService)) return 0;
  return QV_webservice::IsMakerServiceUrl(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(curl_.GetUrl().view())));
}

void CHttpRequest::SetNeedAddVorlHead(int flag) {
  record_.add_head = flag;
  curl_.SetNeedAddVorlHead(flag);
}

// The form values signed are those in the replay record, so all of them have to be added before
// signing.
int CHttpRequest::SignRequest(SignPairs& pairs, Vek::CStringT<char>& names, Vek::CStringT<wchar_t>& header,
                              const Vek::CSensitiveStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& uri) {
  return SignCanonicalText(pairs, record_.post_key_values, names, header, key, uri);
}

int CHttpRequest::SetDownloadingProgress(IWPAdvDownloadingProgress* progress, unsigned mode) {
  record_.progress = progress;
  record_.progress_mode = mode;
  return curl_.SetDownloadingProgress(progress, mode);
}

// All four texts are required; otherwise nothing is recorded and the answer is 0.
int CHttpRequest::AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                              const Vek::CStringT<wchar_t>& contentType, const Vek::CStringT<char>& data) {
  if (name.IsEmpty() || path.IsEmpty() || contentType.IsEmpty() || data.IsEmpty()) return 0;
  ReplayRecord::FileItem item{name, path, contentType, nullptr, data.GetLength(), data.str()};
  record_.file_items.push_back(std::move(item));
  // The pointer handed to curl_ must be into the recorded item, because `item` has been moved from
  // and ends with this call.
  const ReplayRecord::FileItem& kept = record_.file_items.back();
  return curl_.AddPostFile(name, path, contentType, kept.bytes.data(), static_cast<int64_t>(kept.bytes.size()));
}

int CHttpRequest::AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                              const Vek::CStringT<wchar_t>& contentType, const void* data, uint32_t sizeLow,
                              uint32_t sizeHigh) {
  if (name.IsEmpty() || path.IsEmpty() || contentType.IsEmpty() || data == nullptr || (sizeLow == 0 && sizeHigh == 0)) {
    return 0;
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // For example sizeHigh 1 and sizeLow 5 give 4294967301 bytes.
  const int64_t size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  record_.file_items.push_back(ReplayRecord::FileItem{name, path, contentType, data, size, std::string()});
  return curl_.AddPostFile(name, path, contentType, data, size);
}

int CHttpRequest::AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                              const Vek::CStringT<wchar_t>& contentType) {
  if (name.IsEmpty() || path.IsEmpty() || contentType.IsEmpty()) return 0;
  // With no data pointer and no bytes, the item is known by its path alone, and a replay uses this
  // same overload again.
  record_.file_items.push_back(ReplayRecord::FileItem{name, path, contentType, nullptr, 0, std::string()});
  return curl_.AddPostFile(name, path, contentType);
}

// An empty path means there is nothing to add and counts as success, unlike the overloads above,
// which answer 0.
int CHttpRequest::AddPostFile(const Vek::CStringT<wchar_t>& path) {
  if (path.IsEmpty()) return 1;
  record_.post_files.push_back(path);
  return curl_.AddPostFile(path);
}

int CHttpRequest::RemovePostKeyValue(const Vek::CStringT<wchar_t>& name) {
  auto it = record_.post_key_values.find(name);
  if (it == record_.post_key_values.end()) return 0;
  record_.post_key_values.erase(it);
  return 1;
}

// The masked texts need no reset, because their caches compare the URL they were made from.
void CHttpRequest::SetUrl(const Vek::CStringT<char>& url) {
  record_.url = url;
  curl_.SetUrl(url);
}

int CHttpRequest::AddPostContent(const void* data, unsigned length, int copy, CQVCUrlRequest::EncodedType type,
                                 CQVCUrlRequest::ContentEncodingType encoding) {
  // Null data is recorded as an empty body, with length ignored, as a string may not be assigned
  // from a null pointer. has_body is set all the same, so an empty body is told apart from none.
  record_.body.assign(data != nullptr ? static_cast<const char*>(data) : "", data != nullptr ? length : 0);
  record_.has_body = true;
  record_.body_type = type;
  record_.body_encoding = encoding;
  // A refusal is only logged; the method answers 1 either way.
  if (curl_.AddPostContent(const_cast<void*>(data), length, copy, type, encoding) == 0) {
    WLOG(2, "Hr3kDx5LqT9", << "the request body was refused");
  }
  return 1;
}

// Replaces a named header in the record and passes the new one to curl_. With onlyIfPresent set, a
// header that was not there is not added and the answer is 0.
int CHttpRequest::UpdateHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                               const Vek::CStringT<wchar_t>& value, int onlyIfPresent) {
  if (line.IsEmpty() || name.IsEmpty()) return 0;
  auto it = record_.named_headers.find(name);
  const bool existed = it != record_.named_headers.end();
  // The old entry is erased first because emplace would not overwrite it. Nothing is lost by the
  // return below, which is taken only when no entry was found.
  if (existed) record_.named_headers.erase(it);
  if (onlyIfPresent != 0 && !existed) return 0;
  record_.named_headers.emplace(name, ReplayRecord::NamedHeader{line, value});
  return curl_.UpdateHeader(line, name, value);
}

int CHttpRequest::RemoveHeader(const Vek::CStringT<wchar_t>& name) {
  auto it = record_.named_headers.find(name);
  if (it == record_.named_headers.end()) return 0;
  // Read before the erase, which invalidates the iterator. The answer is 1 only if the removed
  // header had a line.
  const int notEmpty = it->second.line.IsEmpty() ? 0 : 1;
  record_.named_headers.erase(it);
  return notEmpty;
}

int CHttpRequest::AddPostKeyValue(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value) {
  if (name.IsEmpty() || value.IsEmpty()) return 0;
  std::string narrow = Vek::WideToUtf8(value.view());
  const Vek::CSensitiveStringT<char> sensitive{std::string_view(narrow)};
  // The UTF-8 text is an ordinary string that would leave the value in freed memory, so it is
  // wiped as soon as the sensitive string has been built.
  Vek::SecureWipe(narrow.data(), narrow.size());
  return AddPostKeyValueSensitive(name, sensitive);
}

// Keeps the value in UTF-8 in the record, for signing and replay, and hands curl_ a wide form. A
// name that is already recorded gets the new value.
int CHttpRequest::AddPostKeyValueSensitive(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) {
  if (name.IsEmpty() || value.IsEmpty()) return 0;
  auto it = record_.post_key_values.find(name);
  if (it != record_.post_key_values.end()) {
    it->second = value;
  } else {
    record_.post_key_values.emplace(name, value);
  }
  std::wstring wide = Vek::Utf8ToWide(value.view());
  const Vek::CSensitiveStringT<wchar_t> wideValue{std::wstring_view(wide)};
  // SecureWipe counts bytes, not characters: with a 2-byte wchar_t, 8 characters need 16 bytes
  // wiped. The size alone would leave half of the value behind.
  Vek::SecureWipe(wide.data(), wide.size() * sizeof(wchar_t));
  return curl_.AddPostKeyValueSensitive(name, wideValue);
}

// A header without a name can be kept only as a raw line; one with a name can later be found by
// UpdateHeader and RemoveHeader. If line and name are both empty, nothing is recorded.
void CHttpRequest::RecordHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                                const Vek::CStringT<wchar_t>& value) {
  if (name.IsEmpty()) {
    if (!line.IsEmpty()) record_.raw_headers.push_back(line);
  } else {
    record_.named_headers.emplace(name, ReplayRecord::NamedHeader{line, value});
  }
}

int CHttpRequest::AddHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                            const Vek::CStringT<wchar_t>& value) {
  RecordHeader(line, name, value);
  return curl_.AddHeader(line, name, value);
}

// Does the same as AddHeader for a header whose UTF-8 forms are ready, which saves converting the
// fixed headers for each request.
int CHttpRequest::AddMadeHeader(const Vek::CStringT<wchar_t>& line, const std::string& utf8Line,
                                const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value,
                                const std::string& utf8Value) {
  RecordHeader(line, name, value);
  return curl_.AddMadeHeader(line, utf8Line, name, utf8Value);
}

// An empty name or value is ignored and counts as success. A cookie that curl_ refuses is logged
// and stays in the record.
int CHttpRequest::AddCookie(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) {
  if (name.IsEmpty() || value.IsEmpty()) return 1;
  record_.cookies.emplace(name, value);
  if (curl_.AddCookie(name, value) == 0) WLOG(2, "Hr9vNq1ZsC6", << "a cookie was refused");
  return 1;
}

int CHttpRequest::RemoveCookie(const Vek::CStringT<wchar_t>& name) {
  if (name.IsEmpty()) return 0;
  record_.cookies.erase(name);
  return curl_.RemoveCookie(name);
}

void CHttpRequest::SetMasterSlaveInfo(const Vek::CStringT<wchar_t>& key, int state) {
  master_slave_ = {key, state};
  // A request changes groups by leaving the old one first; the manager keys members by group.
  wMasterSlaveMgr::GetInstance().RemoveRequest(this);
  // A new shared object is made for each change, so whoever still holds the former one sees its
  // group unchanged.
  curl_.SetMasterSlaveInfo(std::make_shared<_wRequestMasterSlaveInfo>(_wRequestMasterSlaveInfo{key, state}));
  wMasterSlaveMgr::GetInstance().AddRequest(this);
}

int CHttpRequest::CallNotificationCallback(int value) {
  if (!notification_) return -1;
  notification_(value);
  return 0;
}

int CHttpRequest::SetMandatoryAddPostKeyValue(int flag) {
  curl_.SetMandatoryAddPostKeyValue(flag);
  return 1;
}

// The pending state is asked for only when a download or an upload client is attached; without
// either the answer is false.
bool CHttpRequest::HasPendingCurlControlEvent() {
  return (curl_.getURLLoaderClient() != nullptr || curl_.getResUploaderClient() != nullptr) &&
         curl_.HasPendingCurlControlEvent();
}

int CHttpRequest::GetUsedHttpVersion() {
  return static_cast<int>(diagnostic_.GetTraceNumber(wNet::kTraceHttpVersion));
}

void CHttpRequest::GetMimeTypeFromExt(const Vek::CStringT<char>& ext, Vek::CStringT<char>& mimeType) {
  mimeType = QV_webservice::CVorlHelper::MimeTypeFromExt(ext);
}

// The text is the decimal address of curl_. It tells apart requests that exist at the same time,
// but an address can be used again after a request is deleted.
void CHttpRequest::GetObjectIdText(Vek::CStringT<char>& out) {
  out = std::to_string(reinterpret_cast<uintptr_t>(&curl_));
}

void CHttpRequest::SetWebSocketConnectionCallback(IWebSocketConnectionCallback* callback) {
  if (handshake_ == nullptr) return;
  handshake_->SetConnectionCallback(callback);
  // The sender is bound only for a real callback, so passing null clears the callback without
  // binding.
  if (callback != nullptr) WebSocket_BindBasicStreamDataSender();
}

void CHttpRequest::WebSocket_BindBasicStreamDataSender() {
  if (stream_ != nullptr) stream_->WebSocket_BindBasicStreamDataSender();
}

void CHttpRequest::ResetMasterSlaveInfo(const Vek::CStringT<wchar_t>& key, int state) {
  master_slave_ = {};
  SetMasterSlaveInfo(key, state);
}

void CHttpRequest::MarkAsCertTestingRequest() {
  curl_.SetAsCertTestingRequest(1);
  SetNeedReportTLSVerifyFailure(0);
}

int CHttpRequest::SetContentProgress(IDownloadContentListenter* listener, unsigned mode) {
  record_.content_listener = listener;
  // The record has a single progress_mode, shared with SetDownloadingProgress, so the later of the
  // two calls decides the mode that is replayed.
  record_.progress_mode = mode;
  return curl_.SetContentProgress(listener, mode);
}

void CHttpRequest::setCommuterMlpupldattr(const commuter::commuter_mlpupld_attr_t& attr) {
  record_.mlpupld_attr = attr;
  curl_.setCommuterMlpupldattr(attr);
}

// Builds a second request with the same ID in two stages: the constructor gets what it needs from
// the record, then ApplyReplayRecord adds what callers set later. State kept outside the record is
// copied by hand. The caller owns the returned object.
IHttpRequest* CHttpRequest::Clone() {
  HttpRequestCreateParam_s param(record_.type, record_.url);
  param.method = record_.verb;
  param.request_id = GetRequestID();
  param.option_a = record_.option_a;
  param.web_socket = record_.web_socket;
  param.second_text = record_.second_text;
  param.file_transfer_kind = curl_.IsFileTransferRequest();
  param.downloading = curl_.IsDownloadingReq();
  param.extra_option = record_.priority;
  auto* copy = new CHttpRequest(param);
  if (copy->handshake_ != nullptr && handshake_ != nullptr) {
    // Given again through the setter, so that the copy's own stream also binds its data sender.
    copy->SetWebSocketConnectionCallback(handshake_->GetConnectionCallback());
  }
  if (connection_policy_flag_ != 0) {
    ConnectionPolicy_s flagged;
    flagged.flag_word = 1;
    copy->SetConnectionPolicy(flagged);
  }
  copy->ApplyReplayRecord(record_);
  copy->inherited_ = inherited_;
  copy->SetConnectionPolicy(GetConnectionInfo());
  copy->extra_text_ = extra_text_;
  copy->SetContentPolicy(GetContentPolicy());
  copy->inherited_tag_ = inherited_tag_;
  // The transfer client is shared, not duplicated, so original and copy work through the same one.
  // Speed limit and expected HTTP version are carried over only along with it.
  if (std::shared_ptr<wXfer::URLLoaderClient> client = curl_.getURLLoaderClient()) {
    copy->setURLLoaderClient(client);
    if (type_ == kRequestTypePersistentTransfer || persistent_transfer_ != 0) copy->persistent_transfer_ = 1;
    copy->curl_.SetMaxSpeed(curl_.GetSessionMaxSpeed());
    copy->curl_.SetExpectedHTTPVersion(curl_.GetExpectedHTTPVersion());
  }
  if (std::shared_ptr<wXfer::UploadRequestClient> uploader = curl_.getResUploaderClient()) {
    copy->curl_.setResUploaderClient(uploader);
  }
  return copy;
}

// Rebuilds this request from another one's record, using the normal setters where both the record
// and curl_ must learn a value. `source` must not be this request's own record, which is cleared
// first. Parts that are refused are logged and skipped, and the answer is always 1.
int CHttpRequest::ApplyReplayRecord(ReplayRecord& source) {
  // The construction put its default headers in this record; the source's record holds them too.
  record_ = ReplayRecord();
  record_.caller_value = source.caller_value;
  record_.caller_text = source.caller_text;
  record_.user_agent = source.user_agent;
  record_.type = source.type;
  record_.priority = source.priority;
  record_.owner_context = source.owner_context;
  record_.url = source.url;
  record_.verb = source.verb;
  record_.second_text = source.second_text;
  record_.progress = source.progress;
  record_.content_listener = source.content_listener;
  record_.sse_listener = source.sse_listener;
  record_.progress_mode = source.progress_mode;
  // Counts generations: a copy of a copy has a number two higher than the first request.
  record_.clone_count = source.clone_count + 1;
  record_.option_a = source.option_a;
  record_.web_socket = source.web_socket;
  record_.proxy_policy = source.proxy_policy;
  record_.mlpupld_attr = source.mlpupld_attr;
  record_.add_head = source.add_head;
  record_.report_tls_failure = source.report_tls_failure;
  record_.transfer_timeout = source.transfer_timeout;
  record_.exclude_from_telemetry = source.exclude_from_telemetry;
  record_.downloading = source.downloading;
  record_.file_transfer = source.file_transfer;

  // The libcurl request already carries the default headers of its construction: only what the
  // caller added beyond them is replayed.
  for (const auto& line : source.raw_headers) {
    // The record was just cleared, so a line is sent at its first occurrence, when AddHeader also
    // records it. A repeated line is only recorded, and so is the property line, which the
    // constructor has already given to curl_.
    if (std::find(record_.raw_headers.begin(), record_.raw_headers.end(), line) == record_.raw_headers.end() &&
        line != L"QX-PROP: Win.Quenlo") {
      AddHeader(line, L"", L"");
    } else {
      record_.raw_headers.push_back(line);
    }
  }
  for (const auto& [name, header] : source.named_headers) {
    if (name == L"QX-CAP") {
      record_.named_headers.emplace(name, header);
      // The constructor has already sent a capability made from the present settings. Updating it,
      // not adding another, replaces it with the source's value and avoids a second header of that
      // name.
      if (curl_.UpdateHeader(header.line, name, header.value) == 0) WLOG(2, "Hr2cPw8YtF4", << "a header was refused");
      continue;
    }
    if (AddHeader(header.line, name, header.value) == 0) WLOG(2, "Hr5jXk4RsM7", << "a header was refused");
  }
  if (source.has_body) {
    record_.body = source.body;  // this record's own copy; the libcurl request borrows it
    record_.has_body = true;
    record_.body_type = source.body_type;
    record_.body_encoding = source.body_encoding;
    // The third argument is 0 because the bytes are not to be copied. The body is therefore stored
    // in the record before its address is passed on, and has to stay unchanged there while the
    // request uses it.
    if (curl_.AddPostContent(record_.body.data(), static_cast<unsigned>(record_.body.size()), 0, record_.body_type,
                             record_.body_encoding) == 0) {
      WLOG(2, "Hr7nGz6WbK1", << "the replayed body was refused");
    }
  }
  if (source.progress != nullptr) SetDownloadingProgress(source.progress, source.progress_mode);
  if (source.content_listener != nullptr) {
    record_.content_listener = source.content_listener;
    curl_.SetContentProgress(source.content_listener, source.progress_mode);
  }
  if (source.sse_listener != nullptr) curl_.SetSSeMessageListenter(source.sse_listener);
  if (source.parse_response_head != 0) SetAsNeedParseResponseHead();
  for (const auto& path : source.post_files) AddPostFile(path);
  for (const ReplayRecord::FileItem& item : source.file_items) {
    int added;
    // An item holding bytes goes through the overload that keeps its own copy of them in this
    // record; one without is added by its path.
    if (!item.bytes.empty()) {
      added = AddPostFile(item.name, item.path, item.content_type, Vek::CStringT<char>(item.bytes));
    } else {
      added = AddPostFile(item.name, item.path, item.content_type);
    }
    if (added == 0) WLOG(2, "Hr1bTm3QxV8", << "a replayed file item was refused");
  }
  for (const auto& [name, value] : source.post_key_values) {
    if (AddPostKeyValueSensitive(name, value) == 0) WLOG(2, "Hr4fSd7LpN2", << "a replayed form value was refused");
  }
  for (const auto& [name, value] : source.cookies) AddCookie(name, value);
  if (!source.user_agent.IsEmpty()) SetUserAgent(source.user_agent);
  // The plain values were copied above already. The setters are called only for values that differ
  // from the unset state.
  if (source.caller_value != 0) SetCallerValue(source.caller_value);
  if (!source.caller_text.IsEmpty()) SetCallerText(source.caller_text);
  if (source.http_auth_type != 0) SetHttpAuthType(source.http_auth_type);
  for (const auto& item : source.encrypted_items) {
    if (AddEncryptedFileItem(item) == 0) WLOG(2, "Hr6hWc2NzJ5", << "a replayed encrypted item was refused");
  }
  curl_.setCommuterMlpupldattr(source.mlpupld_attr);
  SetDelay(source.delay);
  // SetDelay marks the request as delayed even for 0, and without this line a copy with no delay
  // would keep that mark. With a delay of 500 the mark stays until EndDelay.
  if (source.delay == 0) curl_.SetIsInDelay(0);
  SetFollowLocation(source.follow_location);
  return 1;
}

}  // namespace QV_webservice::httprequest
