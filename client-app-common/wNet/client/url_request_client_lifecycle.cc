// The request client: life cycle, heartbeat and network changes.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "ambit/log.h"
#include "veklib/sensitive_string.h"
#include "veklib/utf8.h"
#include "veklib/wvalue.h"
#include "vekbiz/experiment.h"
#include "vekbiz/host_info.h"
#include "vekbiz/policy.h"
#include "veklib/perf_telemetry.h"
#include "vekbiz/process_type.h"
#include "vekbiz/proxy_module.h"
#include "vorltask/qxt_manager.h"
#include "wNet/RequestHub/ratelimit/server_rate_limit_settings.h"
#include "wNet/Telemetry/RateLimitTelemetryAggregator.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/client/proxy_mgr_impl.h"
#include "wNet/client/url_request_client.h"
#include "wNet/common/event_driven_loop/common_event_driven_loop.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/helpers/session_key_provider.h"
#include "wNet/request/helpers/user_agent.h"
#include "wNet/request/http_request.h"
#include "wNet/request/ipv4_retry_switch.h"
#include "wnetutils/service_domains.h"

namespace wNet {

using QV_webservice::httprequest::IHttpRequest;

namespace {

// Policies read at start-up.
constexpr int kPolicyDisableDirectConnection = 86;
// Besides its use at start-up, this policy is read again in OnNetworkStateChanged, so the value in
// force at each network change decides whether detection is reset there. The other policies in
// this list are read only in NotifyAfterInit.
constexpr int kPolicyProxyDetectSpecialCases = 119;
constexpr int kPolicyV4RetryForV6TlsError = 49;
constexpr int kPolicyPreproxyDetect = 54;
constexpr int kPolicyDisableDoubleCheckDirect = 57;
constexpr int kPolicyBackupPac = 58;
constexpr int kPolicyUseWinINetResolveProxy = 47;
constexpr int kPolicyDisablePacCurlDownload = 48;
constexpr int kPolicyProxyDetectInterval = 45;
constexpr int kPolicyDirectFirst = 50;
constexpr int kPolicyRaceDelay = 51;
// Kinds of the proxy module's enterprise settings: a policy (with its number) or an experiment.
constexpr int kAdapterPolicy = 0;
// Calls of this kind identify the setting by name and pass 0 where a policy call passes its
// number.
constexpr int kAdapterExperiment = 2;
// The key of the proxy module's warm-up resolution.
constexpr char kWarmUpKey[] = "wnet.warmup";
// The process kind whose event-driven pump drives the heartbeat too.
constexpr int kProcessKindEventDriven = 7;
// libcurl's version record this build reads.
constexpr CURLversion kCurlVersionRecord = CURLVERSION_ELEVENTH;
// The session-key cookie.
constexpr const wchar_t* kSessionKeyCookie = L"QX-SESS-KEY";

// The query's own result is dropped. The fallback is loaded beforehand, so it is what the caller
// gets whenever the query leaves the variable untouched. Callers treat any nonzero result as on.
int BoolPolicy(int policy, int fallback) {
  int value = fallback;
  (void)Vek::QueryBooleanPolicyValueFromMemory(policy, value);
  return value;
}

// Works like BoolPolicy, but callers act only on values above 0, so a fallback of 0 means "leave
// the default alone".
int IntPolicy(int policy, int fallback) {
  int value = fallback;
  (void)Vek::QueryInt32PolicyValueFromMemory(policy, value);
  return value;
}

// The second argument picks the manager's "now" query over its plain one. With no manager every
// experiment counts as off, which keeps the experimental paths closed.
bool Experiment(const char* name, bool second) {
  ExperimentFramework::IExperimentMgr* manager = ExperimentFramework::GetExperimentMgr();
  if (manager == nullptr) return false;
  return second ? manager->IsExperimentEnabledNow(name) : manager->IsExperimentEnabled(name);
}

// The maker's main service domain: the first configured maker domain.
std::string MainServiceDomain() {
  // With no domain configured the result is an empty string, so callers have to test for that
  // before building a URL or a host list from it.
  const std::vector<std::string> domains = wnetutils::MakerDomains();
  return domains.empty() ? std::string() : domains.front();
}

}  // namespace

// Gives each listed feature as a label with 1 or 0, then the whole word in binary. For features
// 0x81, bits 0 and 7 are set: the text begins " IPV6 Support: 1, NTLM auth: 0, Async DNS: 1" and
// ends in 24 zeros followed by 10000001.
std::string UrlRequestClient::CurlFeatureText(uint32_t features) {
  struct Bit {
    const char* label;
    int bit;
  };
  // The table's order is the order of the text, not that of the bits. The first label has no
  // leading comma, so a new entry belongs after it. A bit without a row, such as bit 2, shows up
  // only in the binary tail.
  static constexpr Bit kBits[] = {
      {" IPV6 Support: ", 0},        {", NTLM auth: ", 4},          {", Async DNS: ", 7},
      {", Windows SSPI: ", 11},      {", GSS-API: ", 17},           {", Kerberos V5 auth: ", 18},
      {", HTTPS proxy: ", 21},       {", Unicode support on Windows: ", 27},
      {", thread-safe API: ", 30},   {", NTLM delegation to winbind helper: ", 15},
      {", Debug version: ", 6},      {", SPNEGO version: ", 8},     {", Support large file: ", 9},
      {", IDN version: ", 10},
  };
  std::string text = " libcurl supported features:";
  for (const Bit& bit : kBits) {
    text += bit.label;
    text += ((features >> bit.bit) & 1u) != 0 ? "1" : "0";
  }
  text += ", features in binary: ";
  // Counting down puts bit 31 leftmost, and leading zeros are kept, so the tail is 32 digits wide
  // and a bit can be found by its position.
  for (int bit = 31; bit >= 0; --bit) text += ((features >> bit) & 1u) != 0 ? '1' : '0';
  return text;
}

std::string UrlRequestClient::LibraryVersionText() {
  const curl_version_info_data* info = curl_version_info(kCurlVersionRecord);
  std::string text = "Curl Version:";
  text += info != nullptr && info->version != nullptr ? info->version : "NA";
  text += " OpenSSL Version:";
  const char* ssl = OpenSSL_version(OPENSSL_VERSION);
  text += ssl != nullptr ? ssl : "NA";
  text += " libcurl features: ";
  // The cast to an unsigned type makes the right shifts in CurlFeatureText bring in zeros even
  // when bit 31 is set. Without a version record the text simply stops after the label.
  if (info != nullptr) text += CurlFeatureText(static_cast<uint32_t>(info->features));
  return text;
}

// The order matters here: sinks are connected first, proxy settings are applied before detection
// starts, and the race settings are in place before the runner and the file transfer part are told
// that start-up is done.
void UrlRequestClient::NotifyAfterInit() {
  pending_requests_.SetSink(static_cast<QV_webservice::IVorlPendingRequestMgrSink*>(this));
  pending_entities_.SetOwner(static_cast<QV_webservice::IBaseRequestRunner*>(this));
  if (Vek::GetProcessType() == kProcessKindEventDriven) {
    // The loop's callbacks hold only a weak reference, because they can outlive the client. They
    // find no client either when the guard object is gone or when RunTermSteps has cleared its
    // pointer, and then do nothing.
    std::weak_ptr<Liveness> guard = liveness_;
    CommonEventDrivenLoop::Start(
        vorltask::kMainThreadRunner,
        [guard] {
          auto live = guard.lock();
          UrlRequestClient* client = live ? live->client : nullptr;
          if (client == nullptr) return false;
          if (client->pending_requests_.HasPendingRequests(kReasonProxyWait) != 0) return true;
          if (client->pending_requests_.HasPendingRequests(kReasonRetry) != 0) return true;
          // Requests parked for a proxy or a retry have already counted as work above; here any
          // in-flight request does too, except WebSocket ones. A client with nothing but WebSocket
          // requests therefore reports no work.
          return std::any_of(client->in_flight_.begin(), client->in_flight_.end(),
                             [](IHttpRequest* r) { return r != nullptr && r->IsWebSocketRequest() == 0; });
        },
        [guard] {
          if (auto live = guard.lock(); live && live->client != nullptr) live->client->OnIdle();
        });
  }
  if (runner_ != nullptr) runner_->SetSink(static_cast<QV_webservice::httprequest::IQVHttpRequestRunnerSink*>(this));

  // Values are gathered here as they are read and written as a single event log entry further
  // down. The direct-first and race delay settings are read after that entry, so they do not
  // appear in it.
  Vek::WValue::Dict snapshot;
  const int no_direct = BoolPolicy(kPolicyDisableDirectConnection, 0);
  snapshot.Set("wPolicy_DisableDirectConnection2Web", no_direct);
  if (no_direct != 0) MarkAsNoDirectConnection();

  VorlProxy::ProxyProvider& provider = VorlProxy::ProxyProvider::GetInstance();
  provider.UpdateLogSource(event_log_.GetSource());
  provider.AfterInit(static_cast<VorlProxy::IProxyProviderSink*>(this), 0);

  const int special_cases = BoolPolicy(kPolicyProxyDetectSpecialCases, 0);
  snapshot.Set("wPolicy_EnableProxyDetectForSpecialCases", special_cases);
  if (special_cases != 0) proxy_mgr_->SetProxyPreDetectThirtyMinutesCheck(special_cases);
  const int v4_retry = BoolPolicy(kPolicyV4RetryForV6TlsError, 0);
  snapshot.Set("v4RetryForV6TlsError", v4_retry);
  // Passed on whether on or off, unlike most settings here, whose setters are called only when the
  // value asks for a change.
  SetIpv4RetryForV6TlsError(v4_retry != 0);
  QV_webservice::httprequest::CQVCUrlRequest::SetSecurityIssueResolve710(Experiment("SecurityIssueResolve710", true));

  // Server-driven rate limiting: its switches are read once now (each reader asks the host anew
  // later too), then the top-N aggregator starts its daily flush (once per process).
  const int server_limiting_policy = wNet::ratelimit::GetRateLimitServerEnabledPolicy() ? 1 : 0;
  const int server_limiting_toggle = wNet::ratelimit::GetRateLimitServerEnabledToggle() ? 1 : 0;
  const int client_mode_policy = wNet::ratelimit::GetRateLimitClientModePolicy();
  const int client_mode_toggle = wNet::ratelimit::GetRateLimitClientModeToggle();
  WLOG(ambit::kLogInfo, "AfterInitRl",
       << "UrlRequestClient::NotifyAfterInit, server ratelimit policy " << server_limiting_policy << " toggle "
       << server_limiting_toggle << ", client mode policy " << client_mode_policy << " toggle "
       << client_mode_toggle);
  wNet::ratelimit::RateLimitTopNTrackingAggregator::GetInstance().Start();

  const int predetect = IntPolicy(kPolicyPreproxyDetect, 0);
  snapshot.Set("wPolicy_PreproxyDetectPolicy", predetect);
  // Zero and negative values are logged in the snapshot but not passed on, so the proxy manager
  // keeps the setting it already has.
  if (predetect > 0) {
    proxy_mgr_->SetPredetectPolicy(predetect);
    WLOG(ambit::kLogInfo, "AfterInitPr", << "UrlRequestClient::NotifyAfterInit, Set PreProxy Detect policy to "
                                          << predetect);
  }
  const int no_double_check = IntPolicy(kPolicyDisableDoubleCheckDirect, 0);
  snapshot.Set("wPolicy_DisableDoubleCheckDirectPolicy", no_double_check);
  // A positive value is reduced to a plain 1 here, whereas the backup PAC value below is handed
  // over as it is, so its size may matter to the receiver.
  if (no_double_check > 0) proxy_mgr_->SetDisableDoubleCheckDirect(1);
  const int backup_pac = IntPolicy(kPolicyBackupPac, 0);
  snapshot.Set("wPolicy_UseBackupPacForDetectFailPolicy", backup_pac);
  if (backup_pac > 0) {
    proxy_mgr_->SetUseBackUpPacPolicy(backup_pac);
    WLOG(ambit::kLogInfo, "AfterInitPc", << "UrlRequestClient::NotifyAfterInit,SetUseBackUpPacPolicy to "
                                          << backup_pac);
  }
  // Disabling outranks using. If both flags end up true, the main-resolver call is skipped and
  // only SetDisableWinINetResolver runs; if only use_wininet is true, WinINet becomes the main
  // resolver.
  bool use_wininet = false;
  bool disable_wininet = false;
  if (Vek::VekProxyModuleLoader::IsAsyncProxyEnabled()) {
    // The proxy module's enterprise settings decide; without its adapter neither switch is on.
    if (QXProxy::IQxProxyEnterpriseAdapter* adapter = Vek::VekProxyModuleLoader::GetEnterpriseAdapter()) {
      use_wininet = adapter->GetBoolean("UseWinINetResolveProxy", kAdapterPolicy, 0, kPolicyUseWinINetResolveProxy);
      disable_wininet = adapter->GetBoolean("DisableWinINetProxyResolver", kAdapterExperiment, 0, 0);
      // The experiment can switch WinINet on where the policy has not, but it cannot switch it
      // off, since it is asked only while the flag is still false.
      if (!use_wininet) use_wininet = adapter->GetBoolean("UseWinINetProxyResolver", kAdapterExperiment, 0, 0);
    }
    snapshot.Set("wPolicy_UseWinINetResolveProxy", use_wininet ? 1 : 0);
  } else {
    use_wininet = BoolPolicy(kPolicyUseWinINetResolveProxy, 0) != 0;
    // Recorded before the experiment is consulted, so in this branch the logged value is that of
    // the policy alone.
    snapshot.Set("wPolicy_UseWinINetResolveProxy", use_wininet ? 1 : 0);
    disable_wininet = Experiment("DisableWinINetProxyResolver", false);
    if (!use_wininet) use_wininet = Experiment("UseWinINetProxyResolver", false);
  }
  if (use_wininet && !disable_wininet) {
    proxy_mgr_->SetUseWinINetAsMainResolver(true);
    WLOG(ambit::kLogInfo, "AfterInitWn",
         << "UrlRequestClient::NotifyAfterInit, enable use wininet as proxy main resolver;");
  }
  if (disable_wininet) proxy_mgr_->SetDisableWinINetResolver(true);
  // The one boolean policy read with a fallback of 1: PAC download through curl is turned off
  // unless the policy yields 0.
  const int no_pac_download = BoolPolicy(kPolicyDisablePacCurlDownload, 1);
  snapshot.Set("wPolicy_DisablePacCurlDownload", no_pac_download);
  if (no_pac_download != 0) proxy_mgr_->DisablePacCurlDownload(1);
  const int interval = IntPolicy(kPolicyProxyDetectInterval, 0);
  snapshot.Set("wPolicy_ProxyDetectInterval", interval);
  if (interval > 0) {
    proxy_mgr_->SetDetectInterval(interval);
    (void)proxy_mgr_->ITConfigedInterval();
  }

  // The version texts are built only when the event log is on, which spares the curl, OpenSSL and
  // user agent lookups otherwise.
  if (!event_log_.IsDisabled()) {
    (void)event_log_.AddEntry(kEventStartupPolicies, kEventLogSubSourceStart, ns_event_log::EventLogPhase_End,
                              snapshot);
    Vek::WValue::Dict versions;
    const std::string client_version = Vek::WideToUtf8(Vek::GetCurrentVersion().view());
    const std::string user_agent = QV_webservice::CQXUserAgentUtil::DefaultUserAgent();
    const std::string library = LibraryVersionText();
    if (!client_version.empty()) versions.Set("client_version", client_version);
    if (!user_agent.empty()) versions.Set("user_agent", user_agent);
    if (!library.empty()) versions.Set("net_lib_version", library);
    (void)event_log_.AddEntry(kEventStartupVersions, ns_event_log::EventLogPhase_None, versions);
  }
  // Only a client without a result delegate names a host for pre-detection, and it does so before
  // StartDetect so that the detection begun there can make use of it.
  if (result_delegate_ == nullptr) {
    const std::string domain = MainServiceDomain();
    if (!domain.empty()) provider.InitPreDetectHosts({Vek::CStringT<char>(domain)});
  }
  // Detection starts only now because the proxy settings above must already be in force for its
  // first run.
  provider.StartDetect(1);

  // The conditions run from left to right, so the module is loaded only when the experiment is on
  // and the module is available. Swapping them would load it for clients outside the experiment.
  if (Experiment("enable_async_proxy_resolve", true) && Vek::VekProxyModuleLoader::IsModuleAvailable() &&
      Vek::VekProxyModuleLoader::DynamicLoadVorlProxyModule(Vek::CStringT<wchar_t>())) {
    // A first resolution warms the module up; its answer is not needed.
    const std::string domain = MainServiceDomain();
    QXProxy::IQxProxyResolveService* service = Vek::VekProxyModuleLoader::GetServiceProvider();
    if (service != nullptr && !domain.empty()) {
      (void)service->ResolveProxyAsync("https://" + domain + "/", "GET",
                                       [](const std::string&, const QXProxy::qxProxyInfo&, int) {}, kWarmUpKey);
    }
  }

  // A null adapter, whether because async proxy is off or because none is supplied, sends both
  // settings below to the policies in memory. This differs from the WinINet switches above, which
  // stay off when async proxy is on without an adapter.
  QXProxy::IQxProxyEnterpriseAdapter* adapter =
      Vek::VekProxyModuleLoader::IsAsyncProxyEnabled() ? Vek::VekProxyModuleLoader::GetEnterpriseAdapter() : nullptr;
  const bool direct_first = adapter != nullptr
                                ? adapter->GetBoolean("TryPKRequestDirectFirst", kAdapterPolicy, 0, kPolicyDirectFirst)
                                : BoolPolicy(kPolicyDirectFirst, 0) != 0;
  if (direct_first) {
    direct_first_ = 1;
    const int64_t delay = adapter != nullptr
                              ? adapter->GetInteger("ProxyPKRequestDelay", kAdapterPolicy, 0, kPolicyRaceDelay)
                              : IntPolicy(kPolicyRaceDelay, 0);
    // The adapter delivers 64 bits while the field is an int. A delay of 3000000000 becomes
    // 2147483647 instead of wrapping to a negative number, and a delay of 0 or less leaves
    // race_delay_ as it was.
    if (delay > 0) race_delay_ = static_cast<int>(std::min<int64_t>(delay, INT32_MAX));
  }
  // Called in either case, so that the race also gets the current values of both fields when
  // direct-first is off.
  race_->SetSettings(direct_first_, race_delay_);
  if (runner_ != nullptr) runner_->NotifyAfterInit();
  if (file_xfer_ != nullptr) file_xfer_->NotifyAfterInit();
}

// Shutdown frees the requests and queued records, so once RunTermSteps has set the flag, a later
// call returns without touching anything.
void UrlRequestClient::NotifyBeforeTerm() {
  if (terminated_.load()) return;
  RunTermSteps();
}

// Works from the outside in: first whatever can bring in new work is cut off, then queued records
// are dropped, then the runner's threads stop, and only after that are the requests freed. Moving
// a release ahead of NotifyStopThread would free requests the runner still holds.
void UrlRequestClient::RunTermSteps() {
  terminated_.store(true);
  // The loop goes first because its callbacks look into pending_requests_ and in_flight_, which
  // are emptied below.
  if (CommonEventDrivenLoop::IsEnabled()) CommonEventDrivenLoop::Stop();
  // The sink is detached before clearing, so the manager has no client to call back while it drops
  // its entries. The owner of pending_entities_ is detached ahead of its ClearAll in the same way.
  pending_requests_.SetSink(nullptr);
  pending_requests_.ClearAll();
  pending_transfers_.ForgetAll();
  // Channels let go of their connections while the workers that drive them still run.
  web_socket_service_.Term();
  if (runner_ != nullptr) runner_->NotifyBeforeTerm();
  if (file_xfer_ != nullptr) file_xfer_->NotifyBeforeTerm();
  pending_entities_.SetOwner(nullptr);
  group_text_.Empty();
  pending_entities_.ClearAll();
  while (PendingCancel* record = pending_cancels_.PopFront()) delete record;
  // A queued emit owns its whole emitter chain, so the chain must be released before the record
  // that points to it. A queued cancel carries nothing more to free.
  while (PendingEmit* record = pending_emits_.PopFront()) {
    ReleaseEmitterChain(record->emitter);
    delete record;
  }
  while (PendingAsync* record = pending_asyncs_.PopFront()) {
    // A queued hand-over was the client's to delete when refused; at shutdown every one is.
    delete record->request;
    delete record;
  }
  // The runner still holds requests it has not finished: it must let go of them before they are
  // freed, so its threads stop first.
  if (runner_ != nullptr) runner_->NotifyStopThread();
  // ReleaseRequest must not remove entries from in_flight_ while this loop walks it; the container
  // is emptied in one go afterwards. The same holds for detached_ and chains_ below.
  for (IHttpRequest* request : in_flight_) ReleaseRequest(request);
  in_flight_.clear();
  for (IHttpRequest* request : detached_) ReleaseRequest(request);
  detached_.clear();
  waiting_entities_.clear();
  for (auto& [id, head] : chains_) ReleaseEmitterChain(head);
  chains_.clear();
  VorlProxy::ProxyProvider::GetInstance().BeforeTerm();
  // The module is unloaded only after the requests are freed and the proxy provider has had its
  // BeforeTerm.
  if (Vek::VekProxyModuleLoader::IsAsyncProxyEnabled()) Vek::VekProxyModuleLoader::UnloadVorlProxyModule();
  // Tasks still queued under these two keys are withdrawn before the guard is cleared. Without a
  // manager there is no queue to clean, and the cleared guard is then what remains.
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    (void)manager->RemoveTasksByKey(QV_webservice::kEmitterCallbackTaskKey, 0);
    (void)manager->RemoveTasksByKey(kPumpTaskKey, 0);
  }
  // Tasks already running on other runners find the guard cleared.
  liveness_->client = nullptr;
}

// Puts the session value in the cookie and the key on the request itself, then marks the request
// as needing the extra header. If the provider has nothing for this URL, or either half is empty,
// the request stays exactly as it was.
void UrlRequestClient::AddSessionKeyCookie(IHttpRequest* request) {
  Vek::CSensitiveStringT<char> key;
  Vek::CSensitiveStringT<char> value;
  if (!session_keys_->GetHeaderValue(key, value, request->GetUrl())) return;
  if (key.IsEmpty() || value.IsEmpty()) return;
  (void)request->AddCookie(kSessionKeyCookie, value);
  request->SetSessionKey(Vek::CStringT<char>(key.view()));
  request->SetNeedAddVorlHead(1);
}

// On false the request still belongs to the caller, who must release it. It joins the in-flight
// set only once the runner has accepted it, so a refused request is not watched for timeouts.
bool UrlRequestClient::ReEmit(IHttpRequest* request) {
  if (runner_ == nullptr || runner_->EmitAsyncHttpRequest(request, 0) == 0) return false;
  JoinInFlight(request);
  return true;
}

// One heartbeat. All passes share a single time reading, and timeouts are checked before parked
// requests are re-emitted, so a request sent again in this beat meets its first timeout check in
// the next one.
void UrlRequestClient::OnIdle() {
  const Vek::Time now = Vek::Time::Now();
  if (runner_ != nullptr) {
    Vek::CVekPerfTelemetryStacks scope("webservice", "Http Runner heartbeat");
    runner_->HeartBeat();
  }
  {
    Vek::CVekPerfTelemetryStacks scope("webservice", "m_webSocketService::Heartbeat");
    web_socket_service_.Heartbeat(now);
  }
  CheckTimeouts(now);
  ReportProgress(now);
  ProcessProxyWait(now);
  ProcessRetries(now);
}

// Completing a request changes in_flight_ and would invalidate the iteration, so the walk starts
// over after each timeout. It ends because CompleteRequest is expected to take the request out of
// the set; one left in place would be found again.
void UrlRequestClient::CheckTimeouts(const Vek::Time& now) {
  for (bool found = true; found;) {
    found = false;
    for (IHttpRequest* request : in_flight_) {
      if (request == nullptr) continue;
      const bool can_over_time = request->CanOverTime();
      int64_t seconds = (now - request->StartStamp()).InSeconds();
      // A start stamp can be later than the shared time reading, through a clock set back or a
      // renewal after the reading was taken. That counts as no time elapsed. Whole seconds are
      // compared, so with a limit of 30 a request at 29.9 seconds carries on.
      if (seconds < 0) seconds = 0;
      // The built-in limit applies only to emitter requests that may time out at present. The
      // delegate's verdict counts for every request type, even while CanOverTime says no.
      const bool timed_out =
          (request->GetRequestType() == kTypeEmitterRequest && can_over_time &&
           seconds >= static_cast<int64_t>(request->GetTransferTimeoutSeconds())) ||
          (result_delegate_ != nullptr && result_delegate_->IsTimedOut(request) != 0);
      if (timed_out) {
        CompleteRequest(request, 1);
        found = true;
        break;
      }
      // While a request may not time out and is not delayed, its stamp moves along with the
      // heartbeat, so its limit starts counting only from the moment it may.
      if (!can_over_time && request->IsDelayed() == 0) request->RenewStartStamp();
    }
  }
}

void UrlRequestClient::ReportProgress(const Vek::Time& now) {
  // The first call merely sets the starting point, so the first reports come a full interval
  // later.
  if (last_progress_.is_null()) {
    last_progress_ = now;
    return;
  }
  if ((now - last_progress_).InMilliseconds() < kProgressIntervalMs) return;
  last_progress_ = now;
  // The sinks called below may start or finish requests, so the walk uses a copy of the set that
  // such changes cannot disturb.
  const std::vector<IHttpRequest*> snapshot(in_flight_.begin(), in_flight_.end());
  for (IHttpRequest* request : snapshot) {
    if (request == nullptr) continue;
    double total = 0;
    double done = 0;
    QV_webservice::IWPAdvDownloadingProgress* sink = request->GetAdvDownloadingProgress(total, done);
    // Both figures must be clearly above zero. A transfer whose total is still unknown and left at
    // 0 is not reported, which spares the sink a division by zero when it works out a percentage.
    if (sink != nullptr && total > 0.001 && done > 0.001) {
      sink->OnDownloadingProgress(request->GetRequestID(), total, done);
    }
  }
}

// Takes every request parked for a proxy out of the pending manager. Each must then end in one of
// three ways: sent again, parked again, or released. Any new branch has to keep to this, or the
// request is lost.
void UrlRequestClient::ProcessProxyWait(const Vek::Time& now) {
  if (pending_requests_.HasPendingRequests(kReasonProxyWait) == 0) return;
  // Taken and cleared at the start but acted on only after the loop, so this pass is judged on the
  // detection as it stands. If nothing is waiting, the early return above leaves the flag set for
  // a later pass.
  const int redetect = redetect_after_pass_;
  redetect_after_pass_ = 0;
  VorlProxy::ProxyProvider& provider = VorlProxy::ProxyProvider::GetInstance();
  const bool complete = provider.IsProxyDetectComplete() != 0;
  std::vector<IHttpRequest*> waiting;
  pending_requests_.GetPendingRequests(waiting, kReasonProxyWait, group_text_);
  for (IHttpRequest* request : waiting) {
    if (request == nullptr) continue;
    if (IsRaceCandidate(request) != 0) {
      wBaseEmitter* emitter = FindEmitterOrNull(request->GetRequestID());
      if (race_->MayProceed(request, emitter) == 0) {
        // The chain is released only if it was still registered under the request's id. A request
        // that loses the race here goes without a failure callback.
        if (TakeEmitter(request->GetRequestID()) != nullptr) ReleaseEmitterChain(emitter);
        ReleaseRequest(request);
        continue;
      }
    }
    if (complete) {
      std::vector<Vek::ProxyHost_s> list;
      const ProxyResult result =
          provider.GetProxyForURL(request->GetUrl(), list, &request->GetLogWithSource(), 0);
      // A listed result with a single entry is not enough: the request goes on waiting, while one
      // with two entries is sent at once.
      if (result == ProxyResult_Listed && list.size() > 1) {
        // A usable list cancels a re-detection asked for since this pass began. One asked for
        // before it is already held in the local copy and still runs at the end.
        redetect_after_pass_ = 0;
        request->RenewStartStamp();
        if (!ReEmit(request)) {
          if (IsRaceCandidate(request) != 0) {
            if (wBaseEmitter* emitter = TakeEmitter(request->GetRequestID())) {
              (void)ServeNextEmitter(emitter);
              ReleaseEmitterChain(emitter);
            }
          }
          ReleaseRequest(request);
        }
        continue;
      }
    }
    // Waiting goes on until the limit, also while detection never completes: a request must not
    // stay parked for ever.
    int64_t seconds = (now - request->StartStamp()).InSeconds();
    if (seconds < 0) seconds = 0;
    // The stamp is not renewed on parking again, so the wait adds up over the passes until it
    // reaches the limit. If the pending manager refuses the request, nobody else holds it and it
    // is released here.
    if (seconds < kProxyWaitLimitSeconds) {
      if (pending_requests_.AddPendingRequest(request, kReasonProxyWait, 0, group_text_) == 0) ReleaseRequest(request);
      continue;
    }
    // Race candidates look up their emitter whatever their type; the next line does the same for
    // ordinary emitter requests. Others have none, and only the delegate hears of their failure.
    wBaseEmitter* emitter = IsRaceCandidate(request) != 0 ? TakeEmitter(request->GetRequestID()) : nullptr;
    if (emitter == nullptr && request->GetRequestType() == kTypeEmitterRequest) emitter = TakeEmitter(request->GetRequestID());
    if (emitter != nullptr) {
      // The failure must be recorded before the callback delivers it, and the chain may go only
      // after the next emitter has been served. The request is released last of all, because both
      // the emitter and the delegate are still given it.
      emitter->OnRequestFailed(QV_webservice::kEmitFailProxyWait, request);
      (void)emitter->DoCallback();
      (void)ServeNextEmitter(emitter);
      ReleaseEmitterChain(emitter);
    }
    if (result_delegate_ != nullptr) result_delegate_->OnProxyWaitFailed(request, "proxy detection did not complete");
    ReleaseRequest(request);
  }
  if (redetect != 0) {
    provider.ResetProxyDetect(0, 1);
    provider.ClearHostCache();
  }
}

void UrlRequestClient::ProcessRetries(const Vek::Time& now) {
  (void)now;
  if (pending_requests_.HasPendingRequests(kReasonRetry) == 0) return;
  std::vector<IHttpRequest*> retries;
  pending_requests_.GetPendingRequests(retries, kReasonRetry, group_text_);
  for (IHttpRequest* request : retries) {
    if (request == nullptr) continue;
    // Renewed so that the time spent on the earlier attempt and in the queue does not count
    // towards the new attempt's timeout.
    request->RenewStartStamp();
    bool agreed = true;
    // Without a delegate the client fetches the session key anew for the retry. With one,
    // preparing the request and the decision to go on are left to the delegate.
    if (result_delegate_ == nullptr) {
      if (request->GetNeedAddVorlHead() != 0) AddSessionKeyCookie(request);
    } else {
      agreed = result_delegate_->AgreeRetry(request) != 0;
    }
    // A request the delegate turns down is never offered to the runner. Nothing is parked again
    // here: each retry ends up either in flight or released.
    if (!agreed || !ReEmit(request)) ReleaseRequest(request);
  }
}

void UrlRequestClient::OnNetworkStateChanged(int state, const std::vector<uint8_t>& info) {
  WLOG(ambit::kLogInfo, "NetStateChg", << "[UrlRequestClient::OnNetworkStateChanged] state" << state);
  const Vek::Time now = Vek::Time::Now();
  // Only a fresh change moves last_redetect_, so a burst cannot keep pushing the window forward.
  // With changes at 0, 0.6 and 1.2 windows, the first and third are fresh, as the third is
  // measured from the first.
  const bool fresh =
      last_redetect_.is_null() || (now - last_redetect_) > Vek::TimeDelta::FromSeconds(kRedetectFreshSeconds);
  if (fresh) last_redetect_ = now;
  if (BoolPolicy(kPolicyProxyDetectSpecialCases, 0) != 0) {
    // With the policy on, detection is reset for every change; freshness only alters the first
    // argument.
    VorlProxy::ProxyProvider::GetInstance().ResetProxyDetect(fresh ? 1 : 0, 1);
    VorlProxy::ProxyProvider::GetInstance().ClearHostCache();
    detection_pending_ = true;
  }
  WebRequestTelemetryReporter::GetInstance().SetNetworkWord(state != 0 ? 1 : 0);
  if (network_listener_ == nullptr) return;
  // The listener gets three kinds: 0 and 1 stay as they are and any other state, negative ones
  // included, becomes 2. The telemetry word above knows only zero and nonzero.
  const int kind = state == 0 ? 0 : (state == 1 ? 1 : 2);
  // The description starts with a 32-bit word the listener does not get; a shorter one is passed on
  // empty.
  constexpr size_t kLeadingWord = 4;
  std::vector<uint8_t> rest;
  // From 10 bytes the listener gets the last 6; from 4 or fewer it gets an empty vector, but it is
  // still called.
  if (info.size() >= kLeadingWord) rest.assign(info.begin() + kLeadingWord, info.end());
  network_listener_->OnNetworkChanged(kind, rest);
}

// Unlike a network change, this asks no policy and always resets with 1 as the first argument. It
// leaves last_redetect_ alone, so a network change right after it can still count as fresh.
void UrlRequestClient::OnNetSettingChange(int value) {
  WLOG(ambit::kLogInfo, "NetSettingC", << "[UrlRequestClient::OnNetSettingChange] ResetProxyDetect");
  proxy_mgr_->ClearProxyInfoModeDALConfigData();
  VorlProxy::ProxyProvider::GetInstance().ResetProxyDetect(1, 1);
  VorlProxy::ProxyProvider::GetInstance().ClearHostCache();
  detection_pending_ = true;
  if (network_listener_ != nullptr) network_listener_->OnNetSettingChanged(value);
}

void UrlRequestClient::UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                                         const Vek::CStringT<wchar_t>& user,
                                                         const Vek::CSensitiveStringT<wchar_t>& password, int cancel,
                                                         int save) {
  // The user name is personal data: the line carries a mask in its place.
  WLOG(ambit::kLogInfo, "ProxyUserIn",
       << "[UrlRequestClient::UserInputUsernamePasswordForProxy] " << "UserInputUsernamePasswordForProxy; ["
       << Vek::WideToUtf8(host.view()) << ":" << port << "]" << ";cancel:" << cancel << ";User:"
       << "*****");
  VorlProxy::ProxyProvider& provider = VorlProxy::ProxyProvider::GetInstance();
  // The provider must have the credentials before the two steps that follow: WriteAuthInfoToLocal
  // takes no arguments and can store only what the provider holds, and the runner is told of the
  // update last. A cancelled prompt takes the same path, with the cancel value passed along.
  provider.UserInputUsernamePasswordForProxy(host, port, user, password, cancel);
  if (save != 0) provider.WriteAuthInfoToLocal();
  if (runner_ != nullptr) runner_->NotifyProxyAuthInfoUpdated(cancel);
}

}  // namespace wNet
