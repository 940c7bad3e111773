// The request client's utility, internal and race faces.
#include <new>
#include <string>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/client/dns_lookup_agent.h"
#include "wNet/client/url_parser.h"
#include "wNet/client/url_request_client.h"
#include "wNet/filexfer/download/wnet_download_factory.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/helpers/user_agent.h"
#include "wNet/request/helpers/vorl_helper.h"
#include "wNet/request/http_request.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/trace_points.h"
#include "wNet/request/url_helpers.h"

namespace wNet {

// The same pointer goes to the client and to both transfer factories, so downloads and uploads ask
// the same host. It is held, not owned, and a later call replaces it in all three places.
void UrlRequestClient::SetDownloadResponseHook(wXfer::IHostRequestDelegate* hook) {
  download_response_hook_ = hook;
  wXfer::wnet_download_factory::Get().SetHostRequestDelegate(hook);
  wXfer::wnet_upload_factory().SetHostRequestDelegate(hook);
}

using QV_webservice::httprequest::CQVCUrlRequest;
using QV_webservice::httprequest::IHttpRequest;

// Without a race processer there are no groups, so the answer is 0 rather than an error.
size_t UrlRequestClient::RaceGroupCount() { return race_ != nullptr ? race_->GroupCount() : 0; }

// IUrlRequestUtil.
Vek::CStringT<char> UrlRequestClient::MimeTypeFromExt(const Vek::CStringT<char>& ext) {
  return QV_webservice::CVorlHelper::MimeTypeFromExt(ext);
}

int UrlRequestClient::UrlEncode_s(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) {
  return CQVCUrlRequest::UrlEncode_s(text, out);
}

int UrlRequestClient::UrlEncode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) {
  return CQVCUrlRequest::UrlEncode_s(text, out);
}

int UrlRequestClient::UrlDecode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out, int flag) {
  return CQVCUrlRequest::UrlDecode_s(text, out, flag);
}

// The masking helper edits its argument in place, so it works on a copy and the caller's text
// stays as it was. Any nonzero mode counts as true.
Vek::CStringT<char> UrlRequestClient::ReplaceValue(const Vek::CStringT<char>& text, const Vek::CStringT<char>& key,
                                                   const Vek::CStringT<char>& replacement, int mode) {
  std::string copy(text.view());
  log_masking::ReplaceValue(copy, key.c_str(), replacement.c_str(), mode != 0);
  return Vek::CStringT<char>(std::move(copy));
}

Vek::CStringT<char> UrlRequestClient::ReplaceEmailUrlPII(const Vek::CStringT<char>& text) {
  std::string copy(text.view());
  log_masking::ReplaceEmailUrlPII(copy);
  return Vek::CStringT<char>(std::move(copy));
}

// The agent text is kept as UTF-8 and widened for this interface.
Vek::CStringT<wchar_t> UrlRequestClient::GetDefaultUserAgent() {
  return Vek::CStringT<wchar_t>(Vek::Utf8ToWide(QV_webservice::CQXUserAgentUtil::DefaultUserAgent()));
}

// The parts come back through the reference arguments; the result is 1 when the parser accepted
// the URL and 0 otherwise.
int UrlRequestClient::ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                         Vek::CStringT<char>& host, Vek::CStringT<char>& path,
                                         Vek::CStringT<char>& query) {
  return QV_webservice::httprequest::ParseUrlComponents(url, scheme, host, path, query) ? 1 : 0;
}

int UrlRequestClient::ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                                 Vek::CStringT<char>& host, Vek::CStringT<char>& path,
                                                 Vek::CStringT<char>& query, Vek::CStringT<char>& port) {
  return QV_webservice::httprequest::ParseUrlComponentsWithPort(url, scheme, host, path, query, port) ? 1 : 0;
}

// Takes a packed decimal code apart. For 1228404, part 0 gives 1228404 / 100000 = 12, part 1 gives
// 1228 % 100 = 28 and part 2 gives 404. An unknown part gives 0, which cannot be told from a part
// that is really 0.
uint32_t UrlRequestClient::SplitMakerErrorCode(const uint32_t& code, uint8_t part) {
  switch (part) {
    case 0:
      return (code / 100000u) % 20000u;  // the system error
    case 1:
      return (code / 1000u) % 100u;  // the curl error
    case 2:
      return code % 1000u;  // the HTTP status
    default:
      return 0;
  }
}

// IUrlRequestClientInternal.
int UrlRequestClient::DiscardEmitterChains(const Vek::CStringT<wchar_t>& name, int flag) {
  // The flag is tested before the name, so a nonzero flag answers 1 even for an empty name.
  // DiscardRequest tests in the opposite order.
  if (flag != 0) return 1;
  if (name.IsEmpty()) return 0;
  // Matches the name of the chain's head only; followers with another name go with it. Emits still
  // waiting in the queue are not searched.
  for (auto it = chains_.begin(); it != chains_.end();) {
    wBaseEmitter* head = it->second;
    if (head == nullptr || head->Name() != name) {
      ++it;
      continue;
    }
    // Copied first, since the erase below destroys the key.
    const Vek::CStringT<wchar_t> id = it->first;
    it = chains_.erase(it);
    if (head->HasResponseListener()) CancelRequest(id, FS_CancelReason_Default, 0);
    ReleaseEmitterChain(head);
  }
  return 1;
}

// The request is consumed whatever the answer, also without a runner. Callers must take what they
// need from it some other way than through this pointer afterwards.
int UrlRequestClient::EmitSyncRequest(IHttpRequest* request) {
  const int answer = runner_ != nullptr && request != nullptr ? runner_->EmitSyncHttpRequest(request) : 0;
  delete request;
  return answer;
}

// The entry is stored with the current group text. ResendPendingRequests asks with the group text
// of its own time, so both calls need the same group to meet.
int UrlRequestClient::AddPendingRequest(IHttpRequest* request, int reason, int flag) {
  return pending_requests_.AddPendingRequest(request, reason, flag, group_text_);
}

int UrlRequestClient::AddPendingTransfer(const wXfer::XferTransferRecord& record) {
  return pending_transfers_.Add(record.id, record.reason, 0, group_text_);
}

// Only the record's id is used; the reason plays no part in resuming.
int UrlRequestClient::AddTransferRecord(const wXfer::XferTransferRecord& record) {
  return file_xfer_ != nullptr ? file_xfer_->ResumeDownload(record.id) : 0;
}

int UrlRequestClient::AddPendingEntity(QV_webservice::IParkedRequestEntity* entity, int reason) {
  return pending_entities_.AddPendingEntity(entity, reason, group_text_);
}

// Takes the parked requests for this reason and group out of the store, then finds each a new
// place: parked again, handed to HandleSwitch or sent again. Whatever cannot be placed is
// released, so none is left without an owner.
void UrlRequestClient::ResendPendingRequests(int reason, int deliver, const HttpRequestFilter& filter) {
  std::vector<IHttpRequest*> taken;
  pending_requests_.GetPendingRequests(taken, reason, group_text_);
  for (IHttpRequest* request : taken) {
    if (request == nullptr) continue;
    // An empty filter lets all requests through.
    if (filter && !filter(request)) {
      // Not for this pass: it goes back under its reason rather than being lost.
      if (pending_requests_.AddPendingRequest(request, reason, 0, group_text_) == 0) ReleaseRequest(request);
      continue;
    }
    // Deliver chooses the route only; a false answer from either one leaves the request here to be
    // released.
    if (deliver != 0) {
      if (!HandleSwitch(request, 0)) ReleaseRequest(request);
    } else if (!ReEmit(request)) {
      ReleaseRequest(request);
    }
  }
}

void UrlRequestClient::ResendPendingTransfers(int reason, int flag) {
  // Checked before TakeAll, because ids taken out with nobody to resume them would be lost.
  if (!pending_transfers_.IsEnabled() || file_xfer_ == nullptr) return;
  std::vector<Vek::CStringT<wchar_t>> ids;
  pending_transfers_.TakeAll(ids, reason, group_text_);
  for (const auto& id : ids) {
    if (flag != 0) {
      (void)file_xfer_->ResumeDownload(id);
    } else {
      (void)AddTransferRecord(wXfer::XferTransferRecord{id, reason});
    }
  }
}

// Restarts at most one request parked for the send-file limit. The answer is 1 if the runner took
// it, and 0 if nothing was parked or it was refused and released.
int UrlRequestClient::ResendOnePendingRequest(const ResendCallbacks* callbacks) {
  IHttpRequest* request = pending_requests_.PopPendingRequest(kReasonSendFileLimit);
  if (request == nullptr) return 0;
  // The end of the wait is recorded before sending, while the request is surely still held here.
  RecordTraceText(&request->GetDiagnosticRecord(), kTracePendingStopTime, FormatTraceTime(Vek::Time::Now()));
  RecordTraceInt(&request->GetDiagnosticRecord(), kTraceLifecycleState, RequestLifecycle_PendingStop);
  // Runs before the outcome is known, so it is also called for a request that is then refused.
  if (callbacks != nullptr && callbacks->before) callbacks->before(request);
  if (runner_ != nullptr && runner_->EmitAsyncHttpRequest(request, 0) != 0) {
    // Called only on acceptance and before JoinInFlight, so a callback that searches the in-flight
    // list does not find this request yet.
    if (callbacks != nullptr && callbacks->after) callbacks->after(request);
    JoinInFlight(request);
    return 1;
  }
  ReleaseRequest(request);
  return 0;
}

void UrlRequestClient::SetNetSpeedLimit(int value) {
  if (runner_ != nullptr) runner_->SetNetSpeedLimit(value);
}

// Narrows the processer's answer to 1 or 0; without a processer no race starts.
int UrlRequestClient::StartRaceRequest(wRaceRequestParams& params) {
  if (race_ == nullptr) return 0;
  return race_->StartRaceRequest(params) ? 1 : 0;
}

void UrlRequestClient::SetOpClientOptions(int64_t value) {
  if (runner_ != nullptr) runner_->SetOpClientOptions(value);
}

// Appends to the list without clearing it. An empty filter selects all ids.
void UrlRequestClient::ListWaitingEntityIds(std::vector<Vek::CStringT<wchar_t>>& out, const EntityIdFilter& filter) {
  for (const auto& [id, entity] : waiting_entities_) {
    if (!filter || filter(id)) out.push_back(id);
  }
}

// Only looks: the entity stays registered. ActOnEntityRequest with the remove action is the call
// that takes it out.
QV_webservice::IParkedRequestEntity* UrlRequestClient::FindWaitingEntity(const Vek::CStringT<wchar_t>& id) {
  auto found = waiting_entities_.find(id);
  return found != waiting_entities_.end() ? found->second : nullptr;
}

// Resets all three pending stores, parked entities included.
void UrlRequestClient::ResetPendingHosts() {
  pending_requests_.ResetHostId();
  pending_transfers_.ClearCurrent();
  pending_entities_.ClearAll();
}

int UrlRequestClient::CheckRetryCount(const Vek::CStringT<wchar_t>& id, int code) {
  return pending_requests_.CheckRetryCount(id, code);
}

int UrlRequestClient::ProcessReadyEntities(int reason) {
  return pending_entities_.ProcessSessionReadyEntities(reason, group_text_);
}

// Differs from ResetPendingHosts in two ways: the transfer store is also stopped, and the parked
// entities are kept.
void UrlRequestClient::ClearPendingHosts() {
  pending_requests_.ResetHostId();
  pending_transfers_.ClearCurrentAndStop();
}

// The chain leaves the client's map, so the caller becomes responsible for releasing it.
UrlRequestClient::wBaseEmitter* UrlRequestClient::TakeEmitterChain(const Vek::CStringT<wchar_t>& id) {
  return TakeEmitter(id);
}

// Here an empty filter matches nothing, unlike in ListWaitingEntityIds, where it matches
// everything.
bool UrlRequestClient::HasInFlightRequest(const HttpRequestFilter& filter) {
  if (!filter) return false;
  for (IHttpRequest* request : in_flight_) {
    if (request != nullptr && filter(request)) return true;
  }
  return false;
}

void UrlRequestClient::RegisterWaitingEntity(const std::function<Vek::CStringT<wchar_t>()>& keySource,
                                             QV_webservice::IParkedRequestEntity* entity) {
  if (entity == nullptr || !keySource) return;
  // Only entities that carry the pending mark are registered. The key source is called after this
  // test, so it is not run for the others.
  if ((entity->options & QV_webservice::IParkedRequestEntity::kPendingMark) == 0) return;
  // An entity already stored under the same key is replaced in the map, not released.
  waiting_entities_[keySource()] = entity;
}

// Keeps the fingerprints as one text with a semicolon after each. Starting from nothing, the
// records AA, BB, AA give "AA;BB;": the second AA is found and skipped, as are empty ones.
void UrlRequestClient::StoreAcceptedCertificates(const std::vector<CertItemInfo>& records, int value) {
  (void)value;
  for (const CertItemInfo& record : records) {
    if (record.fingerprint.IsEmpty() || accepted_fingerprints_.Find(record.fingerprint) >= 0) continue;
    accepted_fingerprints_ += record.fingerprint;
    accepted_fingerprints_ += ";";
  }
  // Told on each call, also when nothing was added, and with the whole list rather than the new
  // part.
  if (result_delegate_ != nullptr) result_delegate_->OnAcceptedCertificates(accepted_fingerprints_);
}

void UrlRequestClient::WriteAuthInfoToLocal() { VorlProxy::ProxyProvider::GetInstance().WriteAuthInfoToLocal(); }

// Stores a copy, which the proxy getters below read. Later changes to the caller's object are not
// seen.
void UrlRequestClient::InitProxyConfiguration(const VorlProxy::ProxyConfig& config) { proxy_config_ = config; }

// The detection thread is not part of this build: nothing to ask for a re-detect.
void UrlRequestClient::RequestRedetect(int ignored) { (void)ignored; }

// Null when memory runs out. The agent belongs to the caller until it is given to
// DestroyDNSLookupAgent.
QV_webservice::DNSLookupAgent* UrlRequestClient::CreateDNSLookupAgent() {
  return new (std::nothrow) QV_webservice::DNSLookupAgent();
}
void UrlRequestClient::DestroyDNSLookupAgent(QV_webservice::DNSLookupAgent* agent) { delete agent; }

QV_webservice::CWebSocketChannel* UrlRequestClient::CreateWebSocketChannel() {
  auto* channel = new (std::nothrow) QV_webservice::CWebSocketChannel();
  // The channel keeps a pointer to this client, so it must be destroyed through
  // DestroyWebSocketChannel before the client goes.
  if (channel != nullptr) channel->AddDiagnosticDelegate(this);
  return channel;
}

void UrlRequestClient::DestroyWebSocketChannel(QV_webservice::CWebSocketChannel* channel) {
  if (channel == nullptr) return;
  // The client is unhooked before Term, so shutting down does not report back to it. Term has to
  // come before the delete.
  channel->AddDiagnosticDelegate(nullptr);
  channel->Term();
  delete channel;
}

// The service reports to this client until DestroyWebSocketService clears the observer, so the
// client has to outlive it.
QV_webservice::CWebSocketService* UrlRequestClient::CreateWebSocketService() {
  auto* service = new (std::nothrow) QV_webservice::CWebSocketService();
  if (service != nullptr) service->diagnostic_observer = this;
  return service;
}

void UrlRequestClient::DestroyWebSocketService(QV_webservice::CWebSocketService* service) {
  if (service == nullptr) return;
  service->diagnostic_observer = nullptr;
  delete service;
}

QV_webservice::UrlParser* UrlRequestClient::CreateUrlParser() { return QV_webservice::UrlParser::Create(); }
// The parser is reference counted: this gives up one reference instead of deleting, and other
// holders can go on using it.
void UrlRequestClient::DestroyUrlParser(QV_webservice::UrlParser* parser) {
  if (parser != nullptr) (void)parser->decrement();
}

// A separate manager owned by the caller; it shares nothing with the client's own
// pending_requests_.
QV_webservice::CVorlPendingRequestMgr* UrlRequestClient::CreatePendingRequestMgr() {
  return new (std::nothrow) QV_webservice::CVorlPendingRequestMgr();
}

void UrlRequestClient::DestroyPendingRequestMgr(QV_webservice::CVorlPendingRequestMgr* manager) { delete manager; }

// Without the detection thread the client's copy stays as InitProxyConfiguration left it.
void UrlRequestClient::RefreshProxyConfig() {}

// Read from the stored copy of the proxy configuration, so it reflects the last
// InitProxyConfiguration.
Vek::CStringT<char> UrlRequestClient::GetPacUrl() { return Vek::CStringT<char>(proxy_config_.pac_url().spec()); }

int UrlRequestClient::GetProxyRulesType() { return static_cast<int>(proxy_config_.proxy_rules().type); }

namespace {

// Points into the given configuration, so the result must not be kept once that configuration
// changes. Kind 2 gives the server for https; kind 9 gives null, which each getter below turns
// into its own default.
const VorlProxy::ProxyServer* ServerOfKind(const VorlProxy::ProxyConfig& config, int kind) {
  switch (kind) {
    case 0:
      return &config.proxy_rules().single_proxy;
    case 1:
      return &config.proxy_rules().proxy_for_http;
    case 2:
      return &config.proxy_rules().proxy_for_https;
    case 3:
      return &config.proxy_rules().proxy_for_ftp;
    default:
      return nullptr;
  }
}

// The scheme value of an invalid server.
constexpr int kSchemeInvalid = 1;

}  // namespace

// An unknown kind answers as an invalid server would, so callers need only one test.
int UrlRequestClient::GetProxyScheme(int kind) {
  const VorlProxy::ProxyServer* server = ServerOfKind(proxy_config_, kind);
  return server != nullptr ? static_cast<int>(server->scheme()) : kSchemeInvalid;
}

Vek::CStringT<char> UrlRequestClient::GetProxyHost(int kind) {
  const VorlProxy::ProxyServer* server = ServerOfKind(proxy_config_, kind);
  return server != nullptr ? Vek::CStringT<char>(server->host_port_pair().host()) : Vek::CStringT<char>();
}

// 0 stands for an unknown kind.
uint16_t UrlRequestClient::GetProxyPort(int kind) {
  const VorlProxy::ProxyServer* server = ServerOfKind(proxy_config_, kind);
  return server != nullptr ? server->host_port_pair().port() : 0;
}

Vek::CStringT<char> UrlRequestClient::GetProxyUserName(int kind) {
  const VorlProxy::ProxyServer* server = ServerOfKind(proxy_config_, kind);
  return server != nullptr ? Vek::CStringT<char>(server->user_name().view()) : Vek::CStringT<char>();
}

// wConnectionPKDelegate.
int UrlRequestClient::CreateRaceRequest(QV_webservice::CallbackableEntity* entity, wBaseEmitter*& emitter,
                                        IHttpRequest*& request) {
  // Builds an emitter and its request without sending, so that the race can decide when to start.
  // The entity goes through the same preparation as in Serve.
  emitter = MakeEmitter(entity);
  request = nullptr;
  if (emitter == nullptr) return 0;
  int flags = 0;
  request = emitter->CreateRequest(flags);
  if (request != nullptr) PrepareEmittedRequest(emitter, request, flags);
  // The answer is about the emitter only: 1 can come with a null request, so the caller must check
  // both.
  return 1;
}

// Takes over both objects. On acceptance the request joins the in-flight list and the emitter is
// stored under its id; on refusal the request is deleted, the followers are served and the emitter
// is released, so neither pointer may be used after a 0.
int UrlRequestClient::SendRaceRequest(IHttpRequest* request, wBaseEmitter* emitter) {
  if (request == nullptr || emitter == nullptr) return 0;
  emitter->OnEmitted(request);
  if (runner_ != nullptr && runner_->EmitAsyncHttpRequest(request, 0) != 0) {
    JoinInFlight(request);
    chains_[request->GetRequestID()] = emitter;
    return 1;
  }
  delete request;
  (void)ServeNextEmitter(emitter);
  emitter->Release();
  return 0;
}

// For a race member without an emitter. Nothing is stored in chains_, and a refused request is
// deleted here.
int UrlRequestClient::SendRequest(IHttpRequest* request) {
  if (request == nullptr) return 0;
  if (runner_ != nullptr && runner_->EmitAsyncHttpRequest(request, 0) != 0) {
    JoinInFlight(request);
    return 1;
  }
  delete request;
  return 0;
}

// Ties an emitter to a request without sending it or adding it to the in-flight list. An emitter
// already stored under that id is replaced, not released.
int UrlRequestClient::TrackRequest(IHttpRequest* request, wBaseEmitter* emitter) {
  if (request == nullptr || emitter == nullptr) return 0;
  emitter->OnEmitted(request);
  chains_[request->GetRequestID()] = emitter;
  return 1;
}

int UrlRequestClient::IsRaceCandidate(IHttpRequest* request) {
  if (request == nullptr) return 0;
  const int owner = request->GetOwnerContext();
  // Both bounds are exclusive: an owner context equal to either limit is not a race member.
  return owner > kRaceOwnerLow && owner < kRaceOwnerHigh ? 1 : 0;
}

// Zero goes straight to the runner and leaves the client's lists alone; any other value goes
// through CancelRunnerRequest.
void UrlRequestClient::CancelRaceRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int throughClient) {
  if (throughClient != 0) {
    CancelRunnerRequest(id, reason);
  } else if (runner_ != nullptr) {
    runner_->CancelRequest(id, reason);
  }
}

// A narrower cancel than CancelNow: it does not notify the result delegate or fall back to file
// transfers. An id that is not in flight is dropped from the parked requests instead.
void UrlRequestClient::CancelInFlight(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  auto found = FindInFlight(id);
  if (found == in_flight_.end()) {
    pending_requests_.DeleteRequest(id);
    return;
  }
  IHttpRequest* request = *found;
  // The request learns the reason before the runner is asked to stop it.
  request->RequestCanceling(reason);
  if (runner_ != nullptr) runner_->CancelRequest(id, reason);
  in_flight_.erase(found);
  // Kept in detached_ rather than deleted, as in CancelNow.
  detached_.push_back(request);
}

// The emitter stays in the map and remains the client's.
UrlRequestClient::wBaseEmitter* UrlRequestClient::FindEmitterOrNull(const Vek::CStringT<wchar_t>& id) {
  auto found = chains_.find(id);
  return found != chains_.end() ? found->second : nullptr;
}

// On a miss the output is left unchanged, so callers must go by the result and not by the pointer.
int UrlRequestClient::FindEmitter(const Vek::CStringT<wchar_t>& id, wBaseEmitter*& emitter) {
  auto found = chains_.find(id);
  if (found == chains_.end()) return 0;
  emitter = found->second;
  return 1;
}

// The request is only lent: it stays in the in-flight list, and the output is not written on a
// miss.
int UrlRequestClient::FindInFlightRequest(const Vek::CStringT<wchar_t>& id, IHttpRequest*& request) {
  auto found = FindInFlight(id);
  if (found == in_flight_.end()) return 0;
  request = *found;
  return 1;
}

// Looks up and removes in one step, so a second call for the same id gives null and the chain
// cannot be handed out twice.
UrlRequestClient::wBaseEmitter* UrlRequestClient::TakeEmitter(const Vek::CStringT<wchar_t>& id) {
  auto found = chains_.find(id);
  if (found == chains_.end()) return nullptr;
  wBaseEmitter* emitter = found->second;
  chains_.erase(found);
  return emitter;
}

// Gives the followers their own attempt when the head has failed. An emitter without a valid key
// is skipped, since EmitNow never merges under such a head.
int UrlRequestClient::ServeNextEmitter(wBaseEmitter* emitter) {
  if (emitter == nullptr || !emitter->HasValidKey() || emitter->Next() == nullptr) return 0;
  wBaseEmitter* next = emitter->Next();
  // The link is cut first, so the head can be released without its followers. With A, B, C, A
  // stands alone and B leads C into Serve. If B fails too, Serve comes back here for C, so the
  // chain is tried until one is accepted or none is left.
  emitter->SetNext(nullptr);
  return Serve(next, Vek::CStringT<wchar_t>(), 0);
}

}  // namespace wNet
