// The request client: construction, teardown and the forwarding slots of its faces.
#include "wNet/client/url_request_client.h"

#include <curl/curl.h>

#include <new>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "vekbiz/experiment.h"
#include "veklib/utf8.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/client/proxy_mgr_impl.h"
#include "wNet/client/rtt_analyzer.h"
#include "wNet/filexfer/download/wnet_download_factory.h"
#include "wNet/filexfer/file_transfer_manager_impl.h"
#include "wNet/request/helpers/session_key_provider.h"
#include "wNet/request/http_request.h"
#include "wNet/filexfer/upload/upload_factory.h"

namespace wNet {

using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::IHttpRequest;

namespace {

// libcurl's version record this build reads.
constexpr CURLversion kCurlVersionRecord = CURLVERSION_ELEVENTH;
// The runner serves the client with at most this many workers.
constexpr unsigned kRunnerMaxWorkers = 1;

}  // namespace

// Hears of no experiment yet: it is there so experiments the client reads can grow a reaction.
class UrlRequestClient::ExperimentalFeatureListener final : public ExperimentFramework::IExperimentListener {
 public:
  void OnFeatureUpdated(const std::string& name) override { (void)name; }
  void GetInterestKeys(std::vector<std::string>& keys) override { (void)keys; }
  // The manager it is registered with (null: none).
  ExperimentFramework::IExperimentMgr* manager = nullptr;
};

// Creates the parts the client owns, then ties them together with raw pointers to each other and
// to this object. The client must therefore stay at its address, and the destructor has to undo
// these ties in a fitting order.
UrlRequestClient::UrlRequestClient()
    : proxy_mgr_(new wNetProxyMgr_Impl()),
      rtt_analyzer_(std::make_shared<URLRequestRTTAnalyzer>()),
      session_keys_(std::make_unique<SessionKeyProvider>()),
      race_(new wConnectionPKProcesser()),
      event_log_(kEventLogSourceType),
      liveness_(std::make_shared<Liveness>()) {
  event_log_.SetSubSourceType(kEventLogSubSourceStart);
  experiment_listener_ = std::make_unique<ExperimentalFeatureListener>();
  if (ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr()) {
    // The manager is remembered only when it accepted the listener, so the destructor removes just
    // what was really registered.
    if (experiments->AddListener(experiment_listener_.get())) experiment_listener_->manager = experiments;
  }
  runner_ = new CQVHttpRequestRunner(static_cast<QV_webservice::httprequest::IQVHttpRequestRunnerSink*>(this),
                                     kRunnerMaxWorkers);
  // The race processor borrows the pending-request manager and the key provider, which are members
  // of the client. Both outlive it, because the destructor body deletes the processor before any
  // member is destroyed.
  race_->SetDelegate(static_cast<wConnectionPKDelegate*>(this));
  race_->SetPendingManager(&pending_requests_);
  race_->SetSessionKeyProvider(session_keys_.get());
  // The thread that constructs the client is recorded as the main thread.
  main_thread_ = std::this_thread::get_id();
  web_socket_service_.diagnostic_observer = static_cast<QV_webservice::IWebSocketDiagnosticObserver*>(this);
  file_xfer_ = new wXfer::FileTransferManagerImpl();
  // The transfer manager and its pending-request manager point at each other; whoever replaces or
  // deletes the transfer manager must update both directions.
  pending_transfers_.SetOwner(file_xfer_);
  file_xfer_->SetXferPendingRequestMgr(&pending_transfers_);
  file_xfer_->SetDownloadResponseInterceptor(static_cast<wXfer::IDownloadResponseInterceptor*>(this));
  sse_service_ = new SseMessageServiceImpl(static_cast<IUrlRequestRunner*>(this));
  // Set last, once the other parts are in place. The record is shared, so a holder may outlive the
  // client; it then finds null here, because the destructor clears the pointer.
  liveness_->client = this;
}

// Takes the client apart while its members still exist: first the termination steps if they have
// not run, then the listener, the liveness mark, the runner, the transfers, and last the race and
// proxy objects. Pointers back to the client are cleared before the objects behind them go.
UrlRequestClient::~UrlRequestClient() {
  // A host that never sent the termination notification still gets its steps, so nothing queued or
  // in flight outlives the client.
  if (!terminated_) RunTermSteps();
  // The manager must not call a listener that is gone.
  if (experiment_listener_->manager != nullptr) {
    (void)experiment_listener_->manager->RemoveListener(experiment_listener_.get());
  }
  liveness_->client = nullptr;
  web_socket_service_.diagnostic_observer = nullptr;
  delete runner_;
  runner_ = nullptr;
  ClearRequestInfoRecordingApiCache();
  // The owner is cleared before the transfer manager is deleted, so the pending-request manager,
  // which lives on as a member, keeps no dangling pointer.
  pending_transfers_.SetOwner(nullptr);
  if (file_xfer_ != nullptr) {
    file_xfer_->SetDownloadResponseInterceptor(nullptr);
    delete file_xfer_;
    file_xfer_ = nullptr;
  }
  delete sse_service_;
  sse_service_ = nullptr;
  // The host's delegate is not used after the client that registered it.
  wXfer::wnet_upload_factory().ClearHostRequestDelegate(download_response_hook_);
  // Cleared only while the factory still holds the delegate this client knows; one registered by
  // somebody else in the meantime stays.
  if (wXfer::wnet_download_factory::Get().host_request_delegate() == download_response_hook_) {
    wXfer::wnet_download_factory::Get().SetHostRequestDelegate(nullptr);
  }
  delete race_;
  race_ = nullptr;
  delete proxy_mgr_;
  proxy_mgr_ = nullptr;
}

// Takes ownership of `manager`: the destructor or the next replacement deletes it. It must not be
// the object already installed, since that one is deleted first. Null is accepted and leaves the
// client without file transfers.
void UrlRequestClient::ReplaceFileXferClientForTesting(wXfer::IFileXferClient* manager) {
  if (file_xfer_ != nullptr) {
    file_xfer_->SetDownloadResponseInterceptor(nullptr);
    delete file_xfer_;
  }
  file_xfer_ = manager;
  pending_transfers_.SetOwner(file_xfer_);
  if (file_xfer_ != nullptr) {
    file_xfer_->SetXferPendingRequestMgr(&pending_transfers_);
    file_xfer_->SetDownloadResponseInterceptor(static_cast<wXfer::IDownloadResponseInterceptor*>(this));
  }
}

// The client keeps no copy of the observer; it goes straight to the download factory.
void UrlRequestClient::SetReservedHook(wXfer::IDownloadCompletionObserver* observer) {
  wXfer::wnet_download_factory::Get().SetCompletionObserver(observer);
}

// Only the runner is asked; the file transfer manager is not searched for the id.
void UrlRequestClient::CancelRunnerRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) {
  if (runner_ != nullptr) runner_->CancelRequest(id, reason);
}

// Advanced downloads can run in two places, so both are paused: the runner's own, and the one the
// transfer manager names. An empty id means the manager has none.
void UrlRequestClient::PauseAdvancedDownloading() {
  if (runner_ != nullptr) runner_->PauseAdvancedDownloading();
  if (file_xfer_ == nullptr) return;
  const Vek::CStringT<wchar_t> paused = file_xfer_->GetAdvancedDownloadId();
  if (!paused.IsEmpty()) (void)file_xfer_->PauseDownload(paused, true);
}

// The limit reaches the runner only; unlike pause and resume, it is not passed to the transfer
// manager.
void UrlRequestClient::SetAdvDownloadSpeedLimit(int limit) {
  if (runner_ != nullptr) runner_->SetAdvDownloadSpeedLimit(limit);
}

void UrlRequestClient::ResumeAdvancedDownloading() {
  if (runner_ != nullptr) runner_->ResumeAdvancedDownloading();
  if (file_xfer_ == nullptr) return;
  // The id is asked for again instead of being remembered from the pause, so the call resumes
  // whichever download the manager names now.
  const Vek::CStringT<wchar_t> id = file_xfer_->GetAdvancedDownloadId();
  if (!id.IsEmpty()) (void)file_xfer_->ResumeDownload(id);
}

void UrlRequestClient::MarkAsNoDirectConnection() {
  if (runner_ != nullptr) runner_->MarkAsNoDirectConnection();
}

// The runner hands both to the hub's limiter while the hub is on.
void UrlRequestClient::AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) {
  if (runner_ != nullptr) runner_->AddRequestRatelimitPolicy(policies);
}

void UrlRequestClient::RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) {
  if (runner_ != nullptr) runner_->RemoveRequestRatelimitPolicy(name);
}

void UrlRequestClient::InitWebSocketService(QV_webservice::IWebSocketSink* sink) {
  // The client passes itself twice, once for each runner face the service needs.
  web_socket_service_.InitWith(sink, static_cast<IUrlRequestRunner*>(this),
                               static_cast<QV_webservice::IBaseRequestRunner*>(this), nullptr);
}

void UrlRequestClient::RegisterAvailableHTTPProtocol(int version) {
  // Recorded in the client first, so the version is kept even when there is no runner to tell.
  http_versions_.insert(version);
  if (runner_ != nullptr) runner_->RegisterAvailableHTTPProtocol(version);
}

uint32_t UrlRequestClient::GetCurlFeatures() {
  const curl_version_info_data* info = curl_version_info(kCurlVersionRecord);
  // A bit mask of libcurl's feature flags. 0 also stands for a missing version record, so callers
  // cannot tell the two apart.
  return info != nullptr ? static_cast<uint32_t>(info->features) : 0;
}

// The host object is the race's option provider (or null).
void UrlRequestClient::SetPKOption(void* hostObject) {
  // The cast from void* adjusts nothing: the host must pass a pointer that was an
  // IRaceOptionProvider* when it became void*. A pointer to another base of the same object would
  // break the calls.
  pk_option_ = hostObject;
  race_->SetRaceOptionProvider(static_cast<IRaceOptionProvider*>(hostObject));
}

void UrlRequestClient::SetResultDelegate(IRequestResultDelegate* delegate) {
  // A null delegate also clears the race's face, since dynamic_cast of null gives null.
  result_delegate_ = delegate;
  // The race asks its part of the delegate through its own face, when the host's object has it.
  race_->SetResultDelegate(dynamic_cast<IRaceResultDelegate*>(delegate));
}

void UrlRequestClient::SetProxyCredentialStorage(void* storage) {
  // Setting the same storage again is ignored, which spares a second read of the stored
  // credentials. The new pointer is saved before that read, so a GetCredentialStorage call made
  // during it already gets the new storage.
  if (storage == host_credential_storage_) return;
  host_credential_storage_ = storage;
  VorlProxy::ProxyProvider::GetInstance().ReadAuthInfoFromLocal();
}

int UrlRequestClient::IsRequestHubEnabled() { return runner_ != nullptr && runner_->IsRequestHubEnabled() ? 1 : 0; }

void UrlRequestClient::InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) {
  VorlProxy::ProxyProvider::GetInstance().InitPreDetectHosts(hosts);
}

ProxyResult UrlRequestClient::GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) {
  // No null check is needed: the manager is created in the constructor and deleted as the
  // destructor's last step.
  return proxy_mgr_->GetProxyForURL(url, list);
}

ProxyResult UrlRequestClient::GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type,
                                             Vek::CStringT<char>& host, unsigned& port, Vek::CSensitiveStringT<char>& user,
                                             Vek::CSensitiveStringT<char>& password) {
  return proxy_mgr_->GetProxyForURL(url, type, host, port, user, password);
}

int UrlRequestClient::IsProxyDetectComplete() { return VorlProxy::ProxyProvider::GetInstance().IsProxyDetectComplete(); }

// The client keeps ownership; the pointer is valid only as long as the client.
wNetProxyManager* UrlRequestClient::GetProxyManager() { return proxy_mgr_; }

// As the export wNet_commuter_remove_resume_file: -2 while the process has no commuter engine, else
// the engine's answer (0 deleted, -1 not).
int UrlRequestClient::RemoveResumeFile(const Vek::CStringT<wchar_t>& path) {
  if (commuter::GetProcessCommuterEngine() == nullptr) return commuter::kCommuterBadState;
  return commuter::commuter_curlrunner::commuter_remove_resume_file(std::wstring(path.view()));
}

// Answers 1 with or without a delegate, and the delegate's own answer is dropped. Without one,
// `info` stays as the caller passed it.
int UrlRequestClient::FillSSLVerifyInfo(SSLVerifyInfo_s& info) {
  if (proxy_service_delegate_ != nullptr) {
    (void)proxy_service_delegate_->FillSSLVerifyInfo(info);
  }
  return 1;
}

// VorlProxy::IProxyProviderSink: each slot forwards to the host's proxy-service delegate.
void UrlRequestClient::PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                                              const Vek::CStringT<wchar_t>& text) {
  if (proxy_service_delegate_ != nullptr) (void)proxy_service_delegate_->PromptProxyCredentials(host, port, text);
}

int UrlRequestClient::IsDetectWaitLimited() {
  // Without a delegate the answer is 0, so the wait counts as not limited; IsProxyDetectDisabled
  // likewise falls back to "not disabled".
  return proxy_service_delegate_ != nullptr ? proxy_service_delegate_->IsDetectWaitLimited() : 0;
}

int UrlRequestClient::IsProxyDetectDisabled() {
  return proxy_service_delegate_ != nullptr ? proxy_service_delegate_->IsProxyDetectDisabled() : 0;
}

// Falls back to the client's own storage when the host gave none, and remembers that choice for
// later calls. SetProxyCredentialStorage can still replace it; setting null there brings the
// fallback back on the next call.
void* UrlRequestClient::GetCredentialStorage() {
  if (host_credential_storage_ != nullptr) return host_credential_storage_;
  default_storage_.in_use = true;
  host_credential_storage_ = &default_storage_;
  return host_credential_storage_;
}

// Reports the end of detection once, but the status on every call after completion. With detection
// pending and complete = 1, the delegate gets OnProxyDetectDone and then OnProxyDetectStatusQuery;
// the next call gives only the second. While complete is 0, nothing is sent.
void UrlRequestClient::OnProxyDetectStatus() {
  const int complete = VorlProxy::ProxyProvider::GetInstance().IsProxyDetectComplete();
  if (detection_pending_ && complete != 0) {
    // Cleared before the callback, so a nested call from the delegate does not report the end
    // twice. It is cleared without a delegate too, so one set later does not hear of that end.
    detection_pending_ = false;
    if (proxy_service_delegate_ != nullptr) proxy_service_delegate_->OnProxyDetectDone();
  }
  if (complete != 0 && proxy_service_delegate_ != nullptr) proxy_service_delegate_->OnProxyDetectStatusQuery();
}

// IHttpRequestFactory.
IHttpRequest* UrlRequestClient::CreateRequest(const QV_webservice::httprequest::HttpRequestCreateParam_s& record) {
  // The two other create methods end here as well. The result is null when memory runs out;
  // otherwise the caller owns the request and gives it back through DestroyRequest.
  return new (std::nothrow) QV_webservice::httprequest::CHttpRequest(record);
}

IHttpRequest* UrlRequestClient::CreateDownloadRequest(int type, const Vek::CStringT<char>& url,
                                                      const Vek::CStringT<wchar_t>& savePath, int transferKind,
                                                      const Vek::CStringT<wchar_t>& requestId, int optionA,
                                                      int webSocket) {
  // Only the fields named here are set; the others, such as the method, keep the defaults of the
  // record's constructor.
  QV_webservice::httprequest::HttpRequestCreateParam_s record(type, url);
  record.second_text = savePath;
  record.downloading = 1;
  record.file_transfer_kind = transferKind;
  record.request_id = requestId;
  record.option_a = optionA;
  record.web_socket = webSocket;
  return CreateRequest(record);
}

IHttpRequest* UrlRequestClient::CreateRequestWithId(int type, const Vek::CStringT<char>& url, int method, int ignored,
                                                    const Vek::CStringT<wchar_t>& requestId, int optionA,
                                                    int webSocket, int webSocketOption) {
  (void)ignored;
  // Unlike CreateDownloadRequest, this sets the method and the web-socket option and leaves the
  // save path and download fields at their defaults.
  QV_webservice::httprequest::HttpRequestCreateParam_s record(type, url);
  record.method = method;
  record.request_id = requestId;
  record.option_a = optionA;
  record.web_socket = webSocket;
  record.web_socket_option = webSocketOption;
  return CreateRequest(record);
}

int UrlRequestClient::DestroyRequest(IHttpRequest* request) {
  // Null is harmless here, as delete ignores it. The request must come from `new`, as the create
  // methods make it, and must not be used afterwards.
  delete request;
  return 0;
}

}  // namespace wNet
