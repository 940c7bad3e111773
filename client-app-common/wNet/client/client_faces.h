// The faces of the request client that the host and the library's own code reach through
// GetInterface, and the host-side delegates the client calls. Slot order is the interface.
//
// Threads: every face is called on the host's main thread, except EmitRequest, CancelRequest,
// CancelRunnerRequest and EmitAsyncHttpRequest, which may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"
#include "wNet/RequestHub/request_ratelimit_policy.h"
#include "wNet/client/cert_item_info.h"
#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/request/request_policies.h"
#include "wNet/request/request_types.h"

namespace QV_webservice {
class CallbackableEntity;
class CWebSocketService;
class CWebSocketChannel;
class DNSLookupAgent;
class UrlParser;
class CVorlPendingRequestMgr;
class IParkedRequestEntity;
class wBaseEmitter;
class wEmitterCreator;
class IWebSocketSink;
namespace httprequest {
class IHttpRequest;
struct HttpRequestCreateParam_s;
}  // namespace httprequest
}  // namespace QV_webservice

namespace wXfer {
class IDownloadCompletionObserver;
class IHostRequestDelegate;

// A transfer the host parks with the client: its download id and the request type it is recorded
// under in the pending transfer-request registry.
struct XferTransferRecord {
  Vek::CStringT<wchar_t> id;
  int reason = 0;
};
}  // namespace wXfer

struct wRaceRequestParams;

namespace wNet {

class wNetProxyManager;
class IUrlRequestClientInternal;

using HttpRequestFilter = std::function<bool(QV_webservice::httprequest::IHttpRequest*)>;
using EntityIdFilter = std::function<bool(const Vek::CStringT<wchar_t>&)>;

// The class ids the client's faces are served under.
inline constexpr const char* kClientClassId = "vorlus.class.IWNetAPI";
inline constexpr const char* kClientInternalClassId = "vorlus.class.Internal.IWNetAPI";
inline constexpr const char* kAppListenerClassId = "vorlus.class.AppListener.IWNetAPI";
inline constexpr const char* kRequestFactoryClassId = "vorlus.class.wnet.httprequestfactory";
inline constexpr const char* kRequestUtilClassId = "vorlus.class.wnet.urlrequestutil";

// The host's listener of network changes (set through qxProxyServiceDelegate).
class INetworkChangeListener {
 public:
  virtual ~INetworkChangeListener() = default;
  // kind: 0 offline, 1 online, 2 other; `info` is the network description that came with it.
  virtual void OnNetworkChanged(int kind, const std::vector<uint8_t>& info) = 0;
  virtual void OnNetSettingChanged(int value) = 0;
};

// The host's proxy-service delegate: proxy prompts, detection news, TLS settings and the
// certificate prompt.
class IProxyServiceDelegate {
 public:
  virtual ~IProxyServiceDelegate() = default;
  virtual int PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                                     const Vek::CStringT<wchar_t>& text) = 0;
  virtual int IsDetectWaitLimited() { return 0; }
  virtual int IsProxyDetectDisabled() { return 0; }
  virtual void OnProxyDetectDone() {}
  virtual void OnProxyDetectStatusQuery() {}
  // Fills the TLS settings of requests; answers non-zero when it filled them.
  virtual int FillSSLVerifyInfo(SSLVerifyInfo_s& info) {
    (void)info;
    return 0;
  }
  // Offers a failed certificate to the user; non-zero when the prompt took it (an answer comes
  // later through VTLS_ConfirmAcceptCertItem).
  virtual int PromptCertificate(const CertItemInfo& record, const Vek::CStringT<char>& requestId,
                                const Vek::CStringT<char>& url, const Vek::CStringT<char>& rawText) = 0;
};

// The host's result delegate: takes over parts of result handling. Every default declines.
class IRequestResultDelegate {
 public:
  virtual ~IRequestResultDelegate() = default;
  // Asked before delivery of a finished in-flight request; 0 skips RequestHandledSwitch.
  virtual int BeforeHandled(QV_webservice::httprequest::IHttpRequest* request) {
    (void)request;
    return 1;
  }
  virtual void AfterHandled(QV_webservice::httprequest::IHttpRequest* request) { (void)request; }
  // Delivery decisions; non-zero takes the request.
  virtual int FirstDecision(QV_webservice::httprequest::IHttpRequest* request, int retry) {
    (void)request;
    (void)retry;
    return 0;
  }
  virtual int SecondDecision(QV_webservice::httprequest::IHttpRequest* request, int retry) {
    (void)request;
    (void)retry;
    return 0;
  }
  // Retry decision of emitter requests: sets `taken` or `keep`.
  virtual void RetryDecision(QV_webservice::httprequest::IHttpRequest* request, int retry,
                             QV_webservice::wBaseEmitter* emitter, int& taken, int& keep) {
    (void)request;
    (void)retry;
    (void)emitter;
    taken = 0;
    keep = 0;
  }
  virtual void OnCompletionMode(QV_webservice::httprequest::IHttpRequest* request, int overtime, int mode) {
    (void)request;
    (void)overtime;
    (void)mode;
  }
  // May take a success; non-zero takes it and sets the outcome flags.
  virtual int TakeSuccess(QV_webservice::httprequest::IHttpRequest* request, int& flags) {
    (void)request;
    (void)flags;
    return 0;
  }
  virtual int PrepareRequest(QV_webservice::httprequest::IHttpRequest* request, QV_webservice::wBaseEmitter* emitter) {
    (void)request;
    (void)emitter;
    return 0;
  }
  virtual void OnCancelled(QV_webservice::httprequest::IHttpRequest* request, FS_CancelReason reason) {
    (void)request;
    (void)reason;
  }
  virtual int IsTimedOut(QV_webservice::httprequest::IHttpRequest* request) {
    (void)request;
    return 0;
  }
  virtual int AgreeRetry(QV_webservice::httprequest::IHttpRequest* request) {
    (void)request;
    return 1;
  }
  virtual void OnProxyWaitFailed(QV_webservice::httprequest::IHttpRequest* request, const Vek::CStringT<char>& text) {
    (void)request;
    (void)text;
  }
  // Builds the request of a type-888 entity; null for none. `flags` go to the runner.
  virtual QV_webservice::httprequest::IHttpRequest* BuildEntityRequest(QV_webservice::IParkedRequestEntity* entity,
                                                                       int& flags) {
    (void)entity;
    (void)flags;
    return nullptr;
  }
  virtual void OnEntityEmitted(QV_webservice::IParkedRequestEntity* entity) { (void)entity; }
  // A type-888 result; non-zero when the delegate took it.
  virtual int TakeEntityResult(QV_webservice::httprequest::IHttpRequest* request,
                               QV_webservice::IParkedRequestEntity* entity) {
    (void)request;
    (void)entity;
    return 0;
  }
  virtual void OnAcceptedCertificates(const Vek::CStringT<char>& fingerprints) { (void)fingerprints; }
};

// The runner face that the web-service layer emits entities through.
class IUrlRequestRunner {
 public:
  // 1 when the entity was taken (at once on the main thread, else queued).
  virtual int EmitRequest(QV_webservice::CallbackableEntity* entity) = 0;
  virtual int DiscardRequest(const Vek::CStringT<wchar_t>& key, int flag) = 0;
  virtual void CancelRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason, int option) = 0;
  virtual void CancelRunnerRequest(const Vek::CStringT<wchar_t>& id, FS_CancelReason reason) = 0;

 protected:
  ~IUrlRequestRunner() = default;
};

// The client interface, served as "vorlus.class.IWNetAPI".
class IUrlRequestClient : public IUrlRequestRunner {
 public:
  virtual void PauseAdvancedDownloading() = 0;
  virtual void SetAdvDownloadSpeedLimit(int limit) = 0;
  virtual void ResumeAdvancedDownloading() = 0;
  virtual void MarkAsNoDirectConnection() = 0;
  virtual void AddRequestRatelimitPolicy(const std::vector<wRequestRatelimitPolicy>& policies) = 0;
  virtual void RemoveRequestRatelimitPolicy(const Vek::CStringT<wchar_t>& name) = 0;
  virtual void InitWebSocketService(QV_webservice::IWebSocketSink* sink) = 0;
  virtual QV_webservice::CWebSocketService* GetWebSocketService() = 0;
  virtual void TermWebSocketService() = 0;
  virtual void RegisterAvailableHTTPProtocol(int version) = 0;
  virtual uint32_t GetCurlFeatures() = 0;
  virtual void SetProxyServiceDelegate(IProxyServiceDelegate* delegate) = 0;
  virtual void SetPKOption(void* hostObject) = 0;
  virtual void SetProxyCredentialStorage(void* storage) = 0;
  virtual int IsRequestHubEnabled() = 0;
  virtual bool IsReserved() = 0;
  virtual void VTLS_ConfirmAcceptCertItem(const CertItemInfo& record, int accept, int permanent, int group) = 0;
  virtual void UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                                 const Vek::CStringT<wchar_t>& user,
                                                 const Vek::CSensitiveStringT<wchar_t>& password, int cancel,
                                                 int save) = 0;
  virtual void InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) = 0;
  virtual ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) = 0;
  virtual ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type, Vek::CStringT<char>& host,
                                     unsigned& port, Vek::CSensitiveStringT<char>& user,
                                     Vek::CSensitiveStringT<char>& password) = 0;
  virtual int IsProxyDetectComplete() = 0;
  virtual wNetProxyManager* GetProxyManager() = 0;
  virtual class wNetStateListener* GetNetStateListener() = 0;
  virtual int RemoveResumeFile(const Vek::CStringT<wchar_t>& path) = 0;

 protected:
  ~IUrlRequestClient() = default;
};

// The host's life-cycle notifications ("vorlus.class.AppListener.IWNetAPI").
class IAppStateListener {
 public:
  virtual ~IAppStateListener() = default;
  virtual void NotifyAfterInit() = 0;
  virtual void NotifyBeforeTerm() = 0;
  virtual void OnAppActive() {}
  virtual void OnAppInactive() {}
  virtual void OnAppNetworkState(int state, bool flag) {
    (void)state;
    (void)flag;
  }
};

// Network changes, as the host reports them.
class wNetStateListener {
 public:
  virtual ~wNetStateListener() = default;
  // `info` is the network description: a 32-bit word, then what the host's listener gets.
  virtual void OnNetworkStateChanged(int state, const std::vector<uint8_t>& info) = 0;
  virtual void OnNetSettingChange(int value) = 0;
};

// Request objects from a construction record ("vorlus.class.wnet.httprequestfactory"). The caller
// owns what it makes until DestroyRequest or EmitAsyncHttpRequest takes it.
class IHttpRequestFactory {
 public:
  virtual ~IHttpRequestFactory() = default;
  virtual QV_webservice::httprequest::IHttpRequest* CreateRequest(
      const QV_webservice::httprequest::HttpRequestCreateParam_s& record) = 0;
  virtual QV_webservice::httprequest::IHttpRequest* CreateDownloadRequest(
      int type, const Vek::CStringT<char>& url, const Vek::CStringT<wchar_t>& savePath, int transferKind,
      const Vek::CStringT<wchar_t>& requestId, int optionA, int webSocket) = 0;
  virtual QV_webservice::httprequest::IHttpRequest* CreateRequestWithId(int type, const Vek::CStringT<char>& url,
                                                                        int method, int ignored,
                                                                        const Vek::CStringT<wchar_t>& requestId,
                                                                        int optionA, int webSocket,
                                                                        int webSocketOption) = 0;
  virtual int DestroyRequest(QV_webservice::httprequest::IHttpRequest* request) = 0;
};

// Text utilities of the request engine ("vorlus.class.wnet.urlrequestutil").
class IUrlRequestUtil {
 public:
  virtual Vek::CStringT<char> MimeTypeFromExt(const Vek::CStringT<char>& ext) = 0;
  [[nodiscard]] virtual int UrlEncode_s(const Vek::CSensitiveStringT<char>& text, Vek::CSensitiveStringT<char>& out) = 0;
  [[nodiscard]] virtual int UrlEncode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out) = 0;
  [[nodiscard]] virtual int UrlDecode_s(const Vek::CStringT<char>& text, Vek::CStringT<char>& out, int flag) = 0;
  virtual Vek::CStringT<char> ReplaceValue(const Vek::CStringT<char>& text, const Vek::CStringT<char>& key,
                                           const Vek::CStringT<char>& replacement, int mode) = 0;
  virtual Vek::CStringT<char> ReplaceEmailUrlPII(const Vek::CStringT<char>& text) = 0;
  virtual Vek::CStringT<wchar_t> GetDefaultUserAgent() = 0;
  virtual int ParseUrlComponents(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme, Vek::CStringT<char>& host,
                                 Vek::CStringT<char>& path, Vek::CStringT<char>& query) = 0;
  virtual int ParseUrlComponentsWithPort(const Vek::CStringT<char>& url, Vek::CStringT<char>& scheme,
                                         Vek::CStringT<char>& host, Vek::CStringT<char>& path,
                                         Vek::CStringT<char>& query, Vek::CStringT<char>& port) = 0;
  virtual uint32_t SplitMakerErrorCode(const uint32_t& code, uint8_t part) = 0;

 protected:
  ~IUrlRequestUtil() = default;
};

// Callbacks of ResendOnePendingRequest.
struct ResendCallbacks {
  std::function<void(QV_webservice::httprequest::IHttpRequest*)> before;
  std::function<void(QV_webservice::httprequest::IHttpRequest*)> after;
};

// The library's own entry points ("vorlus.class.Internal.IWNetAPI").
class IUrlRequestClientInternal {
 public:
  virtual ~IUrlRequestClientInternal() = default;
  virtual void SetEmitterCreatorOverride(QV_webservice::wEmitterCreator* factory) = 0;
  // The host request delegate: configures download requests that carry a request context (null
  // removes it). Not owned.
  virtual void SetDownloadResponseHook(wXfer::IHostRequestDelegate* hook) = 0;
  virtual void NotifyReserved(int value) = 0;
  virtual void SetResultDelegate(IRequestResultDelegate* delegate) = 0;
  virtual int DiscardEmitterChains(const Vek::CStringT<wchar_t>& name, int flag) = 0;
  [[nodiscard]] virtual int EmitAsyncHttpRequest(QV_webservice::httprequest::IHttpRequest* request, int flag) = 0;
  virtual int EmitSyncRequest(QV_webservice::httprequest::IHttpRequest* request) = 0;
  // The download completion observer: sees every successfully finished main download request
  // (null removes it). Not owned.
  virtual void SetReservedHook(wXfer::IDownloadCompletionObserver* observer) = 0;
  virtual int AddPendingRequest(QV_webservice::httprequest::IHttpRequest* request, int reason, int flag) = 0;
  virtual int AddPendingTransfer(const wXfer::XferTransferRecord& record) = 0;
  virtual int AddTransferRecord(const wXfer::XferTransferRecord& record) = 0;
  virtual int AddPendingEntity(QV_webservice::IParkedRequestEntity* entity, int reason) = 0;
  virtual void ResendPendingRequests(int reason, int deliver, const HttpRequestFilter& filter) = 0;
  virtual void ResendPendingTransfers(int reason, int flag) = 0;
  virtual int ResendOnePendingRequest(const ResendCallbacks* callbacks) = 0;
  virtual QV_webservice::IParkedRequestEntity* ActOnEntityRequest(const Vek::CStringT<wchar_t>& id, int action) = 0;
  virtual int EmitEntityRequest(QV_webservice::IParkedRequestEntity* entity) = 0;
  virtual void SetNetSpeedLimit(int value) = 0;
  // 1 when the race processor started a race for the parameters' DIRECT request.
  virtual int StartRaceRequest(wRaceRequestParams& params) = 0;
  virtual void SetOpClientOptions(int64_t value) = 0;
  virtual void ListWaitingEntityIds(std::vector<Vek::CStringT<wchar_t>>& out, const EntityIdFilter& filter) = 0;
  virtual QV_webservice::IParkedRequestEntity* FindWaitingEntity(const Vek::CStringT<wchar_t>& id) = 0;
  virtual void ResetPendingHosts() = 0;
  virtual int CheckRetryCount(const Vek::CStringT<wchar_t>& id, int code) = 0;
  virtual int ProcessReadyEntities(int reason) = 0;
  virtual void ClearPendingHosts() = 0;
  virtual QV_webservice::wBaseEmitter* TakeEmitterChain(const Vek::CStringT<wchar_t>& id) = 0;
  virtual bool HasInFlightRequest(const HttpRequestFilter& filter) = 0;
  virtual void RegisterWaitingEntity(const std::function<Vek::CStringT<wchar_t>()>& keySource,
                                     QV_webservice::IParkedRequestEntity* entity) = 0;
  virtual void StoreAcceptedCertificates(const std::vector<CertItemInfo>& records, int value) = 0;
  virtual void WriteAuthInfoToLocal() = 0;
  virtual void InitProxyConfiguration(const VorlProxy::ProxyConfig& config) = 0;
  virtual void RequestRedetect(int ignored) = 0;
  virtual QV_webservice::DNSLookupAgent* CreateDNSLookupAgent() = 0;
  virtual void DestroyDNSLookupAgent(QV_webservice::DNSLookupAgent* agent) = 0;
  virtual QV_webservice::CWebSocketChannel* CreateWebSocketChannel() = 0;
  virtual void DestroyWebSocketChannel(QV_webservice::CWebSocketChannel* channel) = 0;
  virtual QV_webservice::CWebSocketService* CreateWebSocketService() = 0;
  virtual void DestroyWebSocketService(QV_webservice::CWebSocketService* service) = 0;
  virtual QV_webservice::UrlParser* CreateUrlParser() = 0;
  virtual void DestroyUrlParser(QV_webservice::UrlParser* parser) = 0;
  virtual QV_webservice::CVorlPendingRequestMgr* CreatePendingRequestMgr() = 0;
  virtual void DestroyPendingRequestMgr(QV_webservice::CVorlPendingRequestMgr* manager) = 0;
  virtual void RefreshProxyConfig() = 0;
  virtual Vek::CStringT<char> GetPacUrl() = 0;
  virtual int GetProxyRulesType() = 0;
  virtual int GetProxyScheme(int kind) = 0;
  virtual Vek::CStringT<char> GetProxyHost(int kind) = 0;
  virtual uint16_t GetProxyPort(int kind) = 0;
  virtual Vek::CStringT<char> GetProxyUserName(int kind) = 0;
};

}  // namespace wNet

namespace QXProxy {

// Served to the host's proxy service: it hands the client its network-change listener.
class qxProxyServiceDelegate {
 public:
  virtual ~qxProxyServiceDelegate() = default;
  virtual void SetNetworkChangeListener(wNet::INetworkChangeListener* listener) = 0;
  virtual wNet::INetworkChangeListener* GetNetworkChangeListener() = 0;
  virtual bool IsProxyServiceReady() = 0;
};

}  // namespace QXProxy

namespace QV_webservice {

class IWebSocketDiagnosticObserver {
 public:
  virtual ~IWebSocketDiagnosticObserver() = default;
  virtual void OnWebSocketDiagnostic(const Vek::CStringT<char>& text) = 0;
};

}  // namespace QV_webservice

