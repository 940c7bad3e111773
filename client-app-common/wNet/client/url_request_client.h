// `wNet::UrlRequestClient`: the one request client of the library. The host reaches it only
// through the faces GetInterface hands out; each face is a distinct base, in the order below. It
// owns the request runner, the file-transfer manager, the server-sent-event service and the
// bookkeeping of requests that are queued, in flight or parked.
//
// Threads: the thread that constructs the client is its main thread; every operation runs there,
// except EmitRequest, CancelRequest, CancelRunnerRequest and EmitAsyncHttpRequest, which any thread
// may call: off the main thread they queue a record under the queue's lock and post a pump task to
// "main.thread.runner". Posted tasks hold a liveness guard, never the client itself, so a task that
// runs after the client is gone does nothing.
//
// Ownership: requests are the client's from emission to delivery; emitters and queued records are
// the client's until served, delivered or released. NotifyBeforeTerm releases everything still
// held; the destructor runs its steps first when the host never sent it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/idle_handler.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/safty_deque.h"
#include "veklib/vek_time.h"
#include "wNet/RequestHub/net_event_record.h"
#include "wNet/client/callbackable_entity.h"
#include "wNet/client/cert_item_info.h"
#include "wNet/client/client_faces.h"
#include "wNet/client/connection_pk_delegate.h"
#include "wNet/client/emitters.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/xfer_pending_request_mgr.h"
#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/request/pending_request_mgr.h"
#include "wNet/request/request_runner.h"
#include "wNet/websocket/sse_message_service.h"
#include "wNet/websocket/web_socket_service.h"

class wConnectionPKProcesser;

namespace wNet {

class SessionKeyProvider;
class URLRequestRTTAnalyzer;
class wNetProxyMgr_Impl;

// The default key-value storage handed out while the host has given none.
class CNetDefaultKVStorage : public VorlProxy::IProxyCredentialStorage {
 public:
  int Read(const Vek::CStringT<wchar_t>& key, Vek::CStringT<wchar_t>& value) override {
    (void)key;
    (void)value;
    return 0;
  }
  int Write(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& value) override {
    (void)key;
    (void)value;
    return 0;
  }
  bool in_use = false;
};

class UrlRequestClient : public IUrlRequestClient,
                         public IAppStateListener,
                         public QV_webservice::httprequest::IQVHttpRequestRunnerSink,
                         public Vek::IQVIdleHandler,
                         public VorlProxy::IProxyProviderSink,
                         public QV_webservice::IVorlPendingRequestMgrSink,
                         public QV_webservice::IBaseRequestRunner,
                         public IUrlRequestClientInternal,
                         public wConnectionPKDelegate,
                         public wNetStateListener,
                         public IHttpRequestFactory,
                         public IUrlRequestUtil,
                         public wXfer::IDownloadResponseInterceptor,
                         public QXProxy::qxProxyServiceDelegate,
                         public QV_webservice::IWebSocketDiagnosticObserver {
 public:
  using IHttpRequest = QV_webservice::httprequest::IHttpRequest;
  using wBaseEmitter = QV_webservice::wBaseEmitter;

  // Unique task keys.
  static constexpr uint64_t kPumpTaskKey = 32;  // the client's pump tasks
  // Request types.
  static constexpr int kTypeEmitterRequest = 890;  // built by an emitter
  static constexpr int kTypeEntityRequest = 888;   // built for a WebSocket channel's entity
  // Option bits of CancelRequest.
  static constexpr int kCancelOptionPending = 1;  // the id is a parked entity or request
  static constexpr int kCancelOptionRace = 2;     // the id is a race: its whole group is cancelled
  // Pending reasons the client parks under.
  static constexpr int kReasonCertificate = 5;  // waiting for the certificate prompt's answer
  static constexpr int kReasonProxyWait = 6;    // waiting for proxy detection
  static constexpr int kReasonRetry = 3;        // to be emitted again
  static constexpr int kReasonSendFileLimit = 2;
  // Transfers parked for the certificate prompt, and the code of a rejected one.
  static constexpr int kTransferReasonCertificate = 2;
  static constexpr int kTransferCertificateRejected = 100068000;
  // A request whose proxy list still has one entry waits this long before it fails.
  static constexpr int64_t kProxyWaitLimitSeconds = 12;
  // Progress callbacks run at most once per this many milliseconds.
  static constexpr int64_t kProgressIntervalMs = 200;
  // A network change counts as a fresh re-detect after this many seconds.
  static constexpr int64_t kRedetectFreshSeconds = 600;
  // The code delivered to a request whose certificate was rejected (CURLE_SSL_PINNEDPUBKEYNOTMATCH
  // is not it: 68 is the one the host expects).
  static constexpr int kCertificateRejectedCurlError = 68;
  // The error code of an entity whose request ran over its time.
  static constexpr int kOverTimeErrorCode = 5003;
  // Race candidates carry an owner value in this open interval.
  static constexpr int kRaceOwnerLow = 50000;
  static constexpr int kRaceOwnerHigh = 60000;
  // Curl error codes that count as a connection failure.
  static constexpr int kConnectionFailureCodes[7] = {5, 6, 7, 28, 55, 56, 998};
  // The event-log source of the client.
  static constexpr int kEventLogSourceType = 4;
  static constexpr int kEventLogSubSourceStart = 15;
  // Host event-log entries.
  static constexpr int kEventStartupPolicies = 44;
  static constexpr int kEventStartupVersions = 79;
  static constexpr int kEventFinishedRequest = 78;
  // The module of the "%VTLS%" line.
  static constexpr int kTlsLogModule = 1008;

  UrlRequestClient();
  ~UrlRequestClient() override;
  UrlRequestClient(const UrlRequestClient&) = delete;
  UrlRequestClient& operator=(const UrlRequestClient&) = delete;

  // IUrlRequestRunner / IUrlRequestClient.
  int EmitRequest(QV_webservice::CallbackableEntity* entity) override;
  int DiscardRequest(const Vek::CStringT<wchar_t>& key, int flag) override;
  void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int option) override;
  void CancelRunnerRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) override;
  void PauseAdvancedDownloading() override;
  void SetAdvDownloadSpeedLimit(int limit) override;
  void ResumeAdvancedDownloading() override;
  void MarkAsNoDirectConnection() override;
  void AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) override;
  void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) override;
  void InitWebSocketService(QV_webservice::IWebSocketSink* sink) override;
  QV_webservice::CWebSocketService* GetWebSocketService() override { return &web_socket_service_; }
  void TermWebSocketService() override { web_socket_service_.Term(); }
  void RegisterAvailableHTTPProtocol(int version) override;
  uint32_t GetCurlFeatures() override;
  void SetProxyServiceDelegate(IProxyServiceDelegate* delegate) override { proxy_service_delegate_ = delegate; }
  void SetPKOption(void* hostObject) override;
  void SetProxyCredentialStorage(void* storage) override;
  int IsRequestHubEnabled() override;
  bool IsReserved() override { return false; }
  void VTLS_ConfirmAcceptCertItem(const CertItemInfo& record, int accept, int permanent, int group) override;
  void UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                         const Vek::CStringT<wchar_t>& user,
                                         const Vek::CSensitiveStringT<wchar_t>& password, int cancel,
                                         int save) override;
  void InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) override;
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) override;
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type, Vek::CStringT<char>& host,
                             unsigned& port, Vek::CSensitiveStringT<char>& user,
                             Vek::CSensitiveStringT<char>& password) override;
  int IsProxyDetectComplete() override;
  wNetProxyManager* GetProxyManager() override;
  wNetStateListener* GetNetStateListener() override { return this; }
  int RemoveResumeFile(const Vek::CStringT<wchar_t>& path) override;

  // IAppStateListener.
  void NotifyAfterInit() override;
  void NotifyBeforeTerm() override;

  // IQVHttpRequestRunnerSink.
  void OnHttpRequestFinished(IHttpRequest* request) override;
  int FillSSLVerifyInfo(SSLVerifyInfo_s& info) override;
  Vek::CStringT<wchar_t> GetSinkText() override { return Vek::CStringT<wchar_t>(); }

  // Vek::IQVIdleHandler.
  void OnIdle() override;

  // VorlProxy::IProxyProviderSink.
  void PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                              const Vek::CStringT<wchar_t>& text) override;
  int IsDetectWaitLimited() override;
  int IsProxyDetectDisabled() override;
  void* GetCredentialStorage() override;
  void OnProxyDetectStatus() override;

  // IVorlPendingRequestMgrSink.
  void RequestHandledSwitch(IHttpRequest* request, int retry) override;

  // IBaseRequestRunner.
  int EmitEntityRequest(QV_webservice::IParkedRequestEntity* entity) override;
  int ActOnEntityRequest(QV_webservice::IParkedRequestEntity* entity, int action) override;

  // IUrlRequestClientInternal.
  void SetEmitterCreatorOverride(QV_webservice::wEmitterCreator* factory) override { creator_override_ = factory; }
  // The host's request delegate: kept by the download factory for downloads and given to the
  // upload factory, which hands it upload requests.
  void SetDownloadResponseHook(wXfer::IHostRequestDelegate* hook) override;
  void NotifyReserved(int value) override { (void)value; }
  void SetResultDelegate(IRequestResultDelegate* delegate) override;
  int DiscardEmitterChains(const Vek::CStringT<wchar_t>& name, int flag) override;
  [[nodiscard]] int EmitAsyncHttpRequest(IHttpRequest* request, int flag) override;
  int EmitSyncRequest(IHttpRequest* request) override;
  void SetReservedHook(wXfer::IDownloadCompletionObserver* observer) override;
  int AddPendingRequest(IHttpRequest* request, int reason, int flag) override;
  int AddPendingTransfer(const wXfer::XferTransferRecord& record) override;
  int AddTransferRecord(const wXfer::XferTransferRecord& record) override;
  int AddPendingEntity(QV_webservice::IParkedRequestEntity* entity, int reason) override;
  void ResendPendingRequests(int reason, int deliver, const HttpRequestFilter& filter) override;
  void ResendPendingTransfers(int reason, int flag) override;
  int ResendOnePendingRequest(const ResendCallbacks* callbacks) override;
  QV_webservice::IParkedRequestEntity* ActOnEntityRequest(const Vek::CStringT<wchar_t>& id, int action) override;
  void SetNetSpeedLimit(int value) override;
  int StartRaceRequest(wRaceRequestParams& params) override;
  void SetOpClientOptions(int64_t value) override;
  void ListWaitingEntityIds(std::vector<Vek::CStringT<wchar_t>>& out, const EntityIdFilter& filter) override;
  QV_webservice::IParkedRequestEntity* FindWaitingEntity(const Vek::CStringT<wchar_t>& id) override;
  void ResetPendingHosts() override;
  int CheckRetryCount(const Vek::CStringT<wchar_t>& id, int code) override;
  int ProcessReadyEntities(int reason) override;
  void ClearPendingHosts() override;
  wBaseEmitter* TakeEmitterChain(const Vek::CStringT<wchar_t>& id) override;
  bool HasInFlightRequest(const HttpRequestFilter& filter) override;
  void RegisterWaitingEntity(const std::function<Vek::CStringT<wchar_t>()>& keySource,
                             QV_webservice::IParkedRequestEntity* entity) override;
  void StoreAcceptedCertificates(const std::vector<CertItemInfo>& records, int value) override;
  void WriteAuthInfoToLocal() override;
  void InitProxyConfiguration(const VorlProxy::ProxyConfig& config) override;
  void RequestRedetect(int ignored) override;
  QV_webservice::DNSLookupAgent* CreateDNSLookupAgent() override;
  void DestroyDNSLookupAgent(QV_webservice::DNSLookupAgent* agent) override;
  QV_webservice::CWebSocketChannel* CreateWebSocketChannel() override;
  void DestroyWebSocketChannel(QV_webservice::CWebSocketChannel* channel) override;
  QV_webservice::CWebSocketService* CreateWebSocketService() override;
  void DestroyWebSocketService(QV_webservice::CWebSocketService* service) override;
  QV_webservice::UrlParser* CreateUrlParser() override;
  void DestroyUrlParser(QV_webservice::UrlParser* parser) override;
  QV_webservice::CVorlPendingRequestMgr* CreatePendingRequestMgr() override;
  void DestroyPendingRequestMgr(QV_webservice::CVorlPendingRequestMgr* manager) override;
  void RefreshProxyConfig() override;
  Vek::CStringT<char> GetPacUrl() override;
  int GetProxyRulesType() override;
  int GetProxyScheme(int kind) override;
  Vek::CStringT<char> GetProxyHost(int kind) override;
  uint16_t GetProxyPort(int kind) override;
  Vek::CStringT<char> GetProxyUserName(int kind) override;

  // wConnectionPKDelegate.
  int CreateRaceRequest(QV_webservice::CallbackableEntity* entity, wBaseEmitter*& emitter,
                        IHttpRequest*& request) override;
  int SendRaceRequest(IHttpRequest* request, wBaseEmitter* emitter) override;
  int SendRequest(IHttpRequest* request) override;
  int TrackRequest(IHttpRequest* request, wBaseEmitter* emitter) override;
  int IsRaceCandidate(IHttpRequest* request) override;
  void RequestRedetectAfterPass(int flag) override { redetect_after_pass_ = flag; }
  void CancelRaceRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int throughClient) override;
  void CancelInFlight(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) override;
  int FindEmitter(const Vek::CStringT<wchar_t>& id, wBaseEmitter*& emitter) override;
  int FindInFlightRequest(const Vek::CStringT<wchar_t>& id, IHttpRequest*& request) override;
  wBaseEmitter* TakeEmitter(const Vek::CStringT<wchar_t>& id) override;
  int ServeNextEmitter(wBaseEmitter* emitter) override;

  // wNetStateListener.
  void OnNetworkStateChanged(int state, const std::vector<uint8_t>& info) override;
  void OnNetSettingChange(int value) override;

  // IHttpRequestFactory.
  IHttpRequest* CreateRequest(const QV_webservice::httprequest::HttpRequestCreateParam_s& record) override;
  IHttpRequest* CreateDownloadRequest(int type, const Vek::CStringT<char>& url, const Vek::CStringT<wchar_t>& savePath,
                                      int transferKind, const Vek::CStringT<wchar_t>& requestId, int optionA,
                                      int webSocket) override;
  IHttpRequest* CreateRequestWithId(int type, const Vek::CStringT<char>& url, int method, int ignored,
                                    const Vek::CStringT<wchar_t>& requestId, int optionA, int webSocket,
                                    int webSocketOption) override;
  int DestroyRequest(IHttpRequest* request) override;

  // IUrlRequestUtil.
  Vek::CStringT<char> MimeTypeFromExt(const Vek::CStringT<char>& ext) override;
  [[nodiscard]] int UrlEncode_s(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) override;
  [[nodiscard]] int UrlEncode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) override;
  [[nodiscard]] int UrlDecode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out, int flag) override;
  Vek::CStringT<char> ReplaceValue(const Vek::CStringT<char>& text, const Vek::CStringT<char>& key,
                                   const Vek::CStringT<char>& replacement, int mode) override;
  Vek::CStringT<char> ReplaceEmailUrlPII(const Vek::CStringT<char>& text) override;
  Vek::CStringT<wchar_t> GetDefaultUserAgent() override;
  int ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                         Vek::CStringT<char>& path, Vek::CStringT<char>& query) override;
  int ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                 Vek::CStringT<char>& host, Vek::CStringT<char>& path, Vek::CStringT<char>& query,
                                 Vek::CStringT<char>& port) override;
  uint32_t SplitMakerErrorCode(const uint32_t& code, uint8_t part) override;

  // wXfer::IDownloadResponseInterceptor: a download failed on the server certificate (transport
  // code 60 or 91) goes to the certificate prompt; when the prompt takes it, the download waits
  // (parked with reason 2) and nothing is reported to its callbacks.
  bool Intercept(std::shared_ptr<wXfer::DownloadResponseEntity>& record) override;

  // QXProxy::qxProxyServiceDelegate.
  void SetNetworkChangeListener(INetworkChangeListener* listener) override { network_listener_ = listener; }
  INetworkChangeListener* GetNetworkChangeListener() override { return network_listener_; }
  bool IsProxyServiceReady() override { return true; }

  // QV_webservice::IWebSocketDiagnosticObserver.
  void OnWebSocketDiagnostic(const Vek::CStringT<char>& text) override { (void)text; }

  // The library version text the start-up snapshot carries.
  static std::string LibraryVersionText();
  // The feature text of a libcurl feature word.
  static std::string CurlFeatureText(uint32_t features);

  // Members the module object and the host reach.
  NetEventRecord& EventRecord() { return recorder_; }
  QV_webservice::httprequest::CQVHttpRequestRunner* Runner() { return runner_; }
  wXfer::IFileXferClient* FileXferClient() { return file_xfer_; }
  // Replaces the file-transfer manager (the client owns and deletes `manager`); for tests that
  // watch what the client asks of it.
  void ReplaceFileXferClientForTesting(wXfer::IFileXferClient* manager);
  SseMessageServiceImpl* SseService() { return sse_service_; }

  // Read-only views for the host and tests (main thread).
  size_t InFlightCount() const { return in_flight_.size(); }
  size_t ChainCount() const { return chains_.size(); }
  // Race groups the race processor still keeps.
  size_t RaceGroupCount();
  // The race settings read at start-up: direct first, and the PROXY copy's delay (ms).
  int RaceDirectFirst() const { return direct_first_; }
  int RaceDelayMs() const { return race_delay_; }
  // Requests out of the in-flight list that the runner has not handed back yet.
  size_t DetachedCount() const { return detached_.size(); }
  size_t PendingEmitCount() { return pending_emits_.Size(); }
  QV_webservice::CVorlPendingRequestMgr& PendingRequests() { return pending_requests_; }
  bool Terminated() const { return terminated_.load(); }
  const Vek::CStringT<char>& AcceptedFingerprints() const { return accepted_fingerprints_; }
  Vek::Time LastRedetectTime() const { return last_redetect_; }

 private:
  struct PendingEmit {
    wBaseEmitter* emitter = nullptr;
    Vek::CStringT<wchar_t> key;
    int option = 0;
  };
  struct PendingCancel {
    Vek::CStringT<wchar_t> id;
    FS_CancelReason reason = FS_CancelReason_Default;
    int option = 0;
  };
  struct PendingAsync {
    IHttpRequest* request = nullptr;
    int delete_when_refused = 0;
  };
  // What a posted task holds instead of the client: cleared on the main thread when the client
  // goes, so a task that runs later does nothing.
  struct Liveness {
    UrlRequestClient* client = nullptr;
  };

  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }
  void PostPump(const char* name, void (UrlRequestClient::*pump)());
  void PumpPendingEmitRequest();
  void PumpPendingCancelRequest();
  void PumpPendingASyncRequest();
  int EmitNow(wBaseEmitter* emitter, const Vek::CStringT<wchar_t>& key, int option);
  int Serve(wBaseEmitter* emitter, const Vek::CStringT<wchar_t>& key, int option);
  wBaseEmitter* MakeEmitter(QV_webservice::CallbackableEntity* entity);
  void PrepareEmittedRequest(wBaseEmitter* emitter, IHttpRequest* request, int flags);
  void CancelNow(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int option);
  int HandOver(IHttpRequest* request, int flag);
  void ReleaseEmitterChain(wBaseEmitter* head);
  void CompleteRequest(IHttpRequest* request, int overtime);
  // RequestHandledSwitch; true when the request was parked (the pending manager owns it then).
  bool HandleSwitch(IHttpRequest* request, int retry);
  void DeliverToEmitter(IHttpRequest* request, wBaseEmitter* emitter, int overtime);
  void DeliverEntity(IHttpRequest* request, int overtime);
  void HandleCertificateFailure(IHttpRequest* request, wBaseEmitter* emitter, bool& parked);
  void DebugLogForRequest(IHttpRequest* request);
  void AddSessionKeyCookie(IHttpRequest* request);
  void CheckTimeouts(const Vek::Time& now);
  void ReportProgress(const Vek::Time& now);
  void ProcessProxyWait(const Vek::Time& now);
  void ProcessRetries(const Vek::Time& now);
  // Re-emits a taken request; true when the runner accepted it (it is then in flight).
  bool ReEmit(IHttpRequest* request);
  // A request the runner accepted: it is in flight, and from now on may run over its time.
  void JoinInFlight(IHttpRequest* request);
  wBaseEmitter* FindEmitterOrNull(const Vek::CStringT<wchar_t>& id);
  std::list<IHttpRequest*>::iterator FindInFlight(const Vek::CStringT<wchar_t>& id);
  void ReleaseRequest(IHttpRequest* request);
  void RunTermSteps();
  Vek::CStringT<char> MaskedUrl(IHttpRequest* request);

  // Members, in the order they are created.
  NetEventRecord recorder_;
  wNetProxyMgr_Impl* proxy_mgr_ = nullptr;  // the facade, once it exists
  void* host_credential_storage_ = nullptr;
  CNetDefaultKVStorage default_storage_;
  std::set<int> http_versions_{2, 4};
  std::list<IHttpRequest*> in_flight_;
  // Requests a cancel or a time-out took out of the in-flight list while the runner still has them;
  // the runner hands each back once (then it is released), or teardown releases what is left.
  std::list<IHttpRequest*> detached_;
  std::map<Vek::CStringT<wchar_t>, QV_webservice::IParkedRequestEntity*> waiting_entities_;
  std::map<Vek::CStringT<wchar_t>, wBaseEmitter*> chains_;
  QV_webservice::wEmitterCreator emitter_creator_;
  QV_webservice::CVorlPendingRequestMgr pending_requests_;
  QV_webservice::PendingEntityMgr pending_entities_;
  wXfer::XferPengingRequestMgr pending_transfers_;
  IProxyServiceDelegate* proxy_service_delegate_ = nullptr;
  std::shared_ptr<URLRequestRTTAnalyzer> rtt_analyzer_;
  QV_webservice::CWebSocketService web_socket_service_;
  std::unique_ptr<SessionKeyProvider> session_keys_;
  // Registered with the host's experiment manager, when there is one, for the client's lifetime.
  class ExperimentalFeatureListener;
  std::unique_ptr<ExperimentalFeatureListener> experiment_listener_;
  QV_webservice::wEmitterCreator* creator_override_ = nullptr;
  wConnectionPKProcesser* race_ = nullptr;  // the race processor, once it exists
  Vek::CVekSaftyDeque<PendingCancel*> pending_cancels_;
  Vek::CVekSaftyDeque<PendingAsync*> pending_asyncs_;
  Vek::CVekSaftyDeque<PendingEmit*> pending_emits_;
  VorlProxy::ProxyConfig proxy_config_;
  ns_event_log::EventLogWithSource event_log_;
  QV_webservice::httprequest::CQVHttpRequestRunner* runner_ = nullptr;
  std::thread::id main_thread_;
  wXfer::IFileXferClient* file_xfer_ = nullptr;
  SseMessageServiceImpl* sse_service_ = nullptr;

  // Further state.
  Vek::Time last_progress_;
  Vek::Time last_redetect_;
  int direct_first_ = 0;
  int race_delay_ = 0;
  IRequestResultDelegate* result_delegate_ = nullptr;
  INetworkChangeListener* network_listener_ = nullptr;
  wXfer::IHostRequestDelegate* download_response_hook_ = nullptr;
  void* pk_option_ = nullptr;
  int redetect_after_pass_ = 0;
  // The overtime flag of the completion being delivered (the pending manager's sink has none).
  int delivering_overtime_ = 0;
  bool detection_pending_ = false;
  Vek::CStringT<wchar_t> group_text_;
  Vek::CStringT<char> accepted_fingerprints_;
  std::atomic<bool> terminated_{false};  // read by callers on any thread
  std::shared_ptr<Liveness> liveness_;
};

}  // namespace wNet
