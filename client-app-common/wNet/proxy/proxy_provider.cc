/*
 * Answers which proxies to use for a URL by joining three sources: a detection thread, a cache of
 * answers per host and a store of proxy credentials. AfterInit builds the thread and hands it the
 * settings gathered before it existed, and BeforeTerm stops and deletes it; with no thread,
 * queries report no proxy. A query checks the direct-first flag, then whether detection is far
 * enough, then the cache, then the thread, and AppendServers turns the answer into host entries
 * with credentials. lock_ guards the sink and the flags, host_cache_lock_ guards the local cache,
 * and host_cache_lock_ is taken first where both are needed.
 */
#include "wNet/proxy/proxy_provider.h"

#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "vekbiz/policy.h"
#include "vekbiz/process_type.h"
#include "veklib/json_text.h"
#include "veklib/secure_wipe.h"
#include "veklib/thread.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "vorltask/task.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/proxy/proxy_info_mode_legacy.h"
#include "wNet/proxy/vorl_proxy_detect_thread.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/event_log_types.h"
#include "wNet/request/url_helpers.h"
#include "wnetutils/vorl_crypto_util.h"

namespace VorlProxy {

namespace {

// A scheme without a case of its own becomes ProxyType_Direct, so AppendServers treats such a
// server as a direct connection: skipped in first place, kept as the direct entry later on.
ProxyType TypeForScheme(ProxyServer::Scheme scheme) {
  switch (scheme) {
    case ProxyServer::SCHEME_HTTP:
      return ProxyType_Http;
    case ProxyServer::SCHEME_SOCKS4:
      return ProxyType_Socks4;
    case ProxyServer::SCHEME_SOCKS5:
      return ProxyType_Socks5;
    case ProxyServer::SCHEME_HTTPS:
      return ProxyType_Https;
    default:
      return ProxyType_Direct;
  }
}

// The URL-encoding of `text`, or the text itself when encoding fails.
Vek::CSensitiveStringT<char> EncodedOrRaw(const Vek::CSensitiveStringT<char>& text) {
  Vek::CSensitiveStringT<char> encoded;
  // UrlEncode_s reports failure with 0, and the caller then gets the unencoded text rather than
  // losing the credentials.
  if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(text, encoded) == 0) return text;
  return encoded;
}

// The URL-encoding of `text`, or empty when encoding fails.
Vek::CSensitiveStringT<char> EncodedOrEmpty(const Vek::CSensitiveStringT<char>& text) {
  Vek::CSensitiveStringT<char> encoded;
  if (QV_webservice::httprequest::CQVCUrlRequest::UrlEncode_s(text, encoded) == 0) encoded.Empty();
  return encoded;
}

// A null log is accepted, so callers without one, such as GetSyncBatchProxyForURL, can pass
// nullptr all the way down.
void AddEntry(ns_event_log::EventLogWithSource* log, int32_t type, ns_event_log::EventLogPhase phase,
              const Vek::WValue::Dict& params = {}) {
  if (log == nullptr || log->IsDisabled()) return;
  log->AddEntry(type, wNet::event_log::kProxyQuerySubSource, phase, params);
}

// AddEntry with the parameters as their dictionary's text (keys in its order), made only while the
// log keeps entries: every query of a request writes two.
template <typename Params>
void AddEntryText(ns_event_log::EventLogWithSource* log, int32_t type, ns_event_log::EventLogPhase phase,
                  Params params) {
  if (log == nullptr || log->IsDisabled()) return;
  // Outside a capture the entry is still written, but without parameters and without running
  // `params`. The callback must therefore do nothing but fill the text.
  if (!ns_event_log::IsCapturing()) {
    log->AddEntryText(type, wNet::event_log::kProxyQuerySubSource, phase);
    return;
  }
  Vek::JsonObjectText text;
  params(text);
  log->AddEntryText(type, wNet::event_log::kProxyQuerySubSource, phase, text.Take());
}

// The first call builds the process's shared object and joins it to the data sync. The cache stays
// owned by that object, so callers must not delete the pointer.
QXProxy::qxProxyHostCacheMode_legacy* SharedHostCache() {
  return QXProxy::qxProxyInfoModeImpl_legacy::instance().GetHostCacheMode();
}

// Runs `fn` on the main runner; at once on this thread when there is no task manager or posting
// fails.
void RunOnMainThread(const char* name, int line, std::function<void()> fn) {
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
    vorltask::TaskAttr attr;
    attr.name = wNet::MakeTaskLocation(__FILE__, line, name);
    // `fn` is passed as it is, not moved, because the direct call at the end still needs it when
    // the task cannot be made or posted.
    std::shared_ptr<vorltask::ITask> task = vorltask::CreateVorlTask(std::move(attr), fn);
    if (task != nullptr && manager->PostTask(vorltask::kMainThreadRunner, task)) return;
  }
  fn();
}

}  // namespace

ProxyProvider::ProxyProvider() : main_thread_id_(Vek::VekGetMainThreadId()) {}

ProxyProvider::~ProxyProvider() { delete thread_.exchange(nullptr); }

ProxyProvider& ProxyProvider::GetInstance() {
  static ProxyProvider* instance = new ProxyProvider();  // lives for the process
  return *instance;
}

// The sink is borrowed and never deleted here. The lock covers the exchange of the pointer, not
// the calls made on it after GetSink has returned, so a sink must outlive those calls.
void ProxyProvider::SetSink(IProxyProviderSink* sink) {
  Vek::CAutoLock guard(lock_);
  sink_ = sink;
}

IProxyProviderSink* ProxyProvider::GetSink() {
  Vek::CAutoLock guard(lock_);
  return sink_;
}

// Null before AfterInit and after BeforeTerm. The provider keeps ownership, and the pointer ends
// with BeforeTerm.
ProxyProvider::CVorlProxyDetectThread* ProxyProvider::DetectThread() { return thread_.load(); }

// ---- life cycle ----

void ProxyProvider::AfterInit(IProxyProviderSink* sink, int start) {
  // The sink goes in first because later steps read through it: the credential storage comes from
  // it, and so does the flag given to the thread's constructor.
  SetSink(sink);
  if (ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr()) {
    (void)experiments->AddListener(this);
    Vek::CAutoLock guard(lock_);
    host_cache_on_ = experiments->IsExperimentEnabled(kDalSyncExperiment) ? 1 : 0;
  }
  // -1 means not subscribed, so a repeated AfterInit does not subscribe twice. The handler
  // captures `this`, and BeforeTerm takes the subscription back.
  if (vorltask::IQXTManager* manager = vorltask::GetQXTManager(); manager != nullptr && subscription_id_ == -1) {
    subscription_id_ = manager->SubscribeMessage(
        vorltask::kMainThreadRunner, kProxyDetectStatusMessage, {}, [this](int type, const vorltask::AnyValue& value) {
          int64_t number = 0;
          if (vorltask::AnyValueToInt64(value, &number)) OnMessageHandler(type, number);
        });
  }
  ReadAuthInfoFromLocal();
  // A repeated AfterInit keeps the existing thread and skips the hand-over, though it may still
  // start the thread below. Everything in this block reaches the thread before Start.
  if (thread_ == nullptr) {
    IProxyProviderSink* current = GetSink();
    thread_.store(new CVorlProxyDetectThread(current != nullptr ? current->IsProxyDetectDisabled() : 0));
    // The flag is copied out so that lock_ is not held while the thread object is called.
    int dal = 0;
    {
      Vek::CAutoLock guard(lock_);
      dal = host_cache_on_;
    }
    thread_.load()->SetDALMode(dal);
    thread_.load()->UpdateLogSource(log_source_.GetSource());
    std::vector<Vek::CStringT<char>> hosts;
    {
      Vek::CAutoLock guard(lock_);
      // The waiting hosts are moved out and the list is cleared; from here on InitPreDetectHosts
      // passes its hosts straight to the thread.
      for (const std::string& host : pending_pre_detect_hosts_) hosts.emplace_back(host);
      pending_pre_detect_hosts_.clear();
    }
    thread_.load()->SetPreDetectHosts(hosts);
    thread_.load()->SetBrowserType(browser_type_);
    if (app_config_given_) thread_.load()->SetAppProxyConfig(app_config_);
    // Handed over: the thread keeps it from now on, a later thread starts from the settings.
    app_config_given_ = false;
  }
  // With `start` 0 the thread exists and takes settings but does not run until StartDetect is
  // called with a nonzero value.
  if (start != 0) thread_.load()->Start();
  // No policy service to register with: the policy is read once now.
  OnPolicyReady();
}

void ProxyProvider::BeforeTerm() {
  if (thread_ != nullptr) {
    // The pointer is cleared before the stop, so calls that arrive during the wait find no thread
    // and take their no-thread path. The thread must have ended before its object is deleted.
    CVorlProxyDetectThread* thread = thread_.exchange(nullptr);
    thread->StopAndWait();
    delete thread;
  }
  // A status message or a credential prompt still queued on the main runner finds a null sink
  // after this and does nothing.
  SetSink(nullptr);
  if (ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr()) {
    (void)experiments->RemoveListener(this);
  }
  if (subscription_id_ != -1) {
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) (void)manager->UnsubscribeMessage(subscription_id_);
    // Back to -1 even when no task manager is left, so that a later AfterInit can subscribe again.
    subscription_id_ = -1;
  }
}

void ProxyProvider::StartDetect(int start) {
  if (start != 0 && thread_ != nullptr) thread_.load()->Start();
  // The start time is stamped whenever the sink limits the wait, also when `start` is 0 and the
  // thread was started earlier.
  IProxyProviderSink* sink = GetSink();
  if (sink != nullptr && sink->IsDetectWaitLimited() != 0 && thread_ != nullptr) thread_.load()->StampDetectStart();
}

void ProxyProvider::ResetProxyDetect(int reason, int asynchronous) {
  if (thread_ == nullptr) return;
  if (asynchronous != 0) {
    thread_.load()->PostResetRequest(reason);
  } else {
    thread_.load()->ResetDetect(reason);
  }
}

void ProxyProvider::InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) {
  // An empty list changes nothing; it does not clear hosts given earlier. Without a thread, the
  // hosts of several calls add up until AfterInit hands them over.
  if (hosts.empty()) return;
  if (thread_ != nullptr) {
    thread_.load()->SetPreDetectHosts(hosts);
    return;
  }
  Vek::CAutoLock guard(lock_);
  for (const auto& host : hosts) pending_pre_detect_hosts_.insert(host.str());
}

// Lists just the hosts still waiting for a thread, so it is empty once AfterInit has handed them
// over, even though the thread is using them.
std::vector<Vek::CStringT<char>> ProxyProvider::PreDetectHosts() {
  Vek::CAutoLock guard(lock_);
  std::vector<Vek::CStringT<char>> out;
  for (const std::string& host : pending_pre_detect_hosts_) out.emplace_back(host);
  return out;
}

void ProxyProvider::SetBrowserType(wBrowserType type) {
  // A type set while the thread exists is not kept in browser_type_. A thread built after
  // BeforeTerm starts with the last type given while there was none.
  if (thread_ != nullptr) {
    thread_.load()->SetBrowserType(type);
  } else {
    browser_type_ = type;
  }
}

void ProxyProvider::InitProxyConfiguration(const wNet::VorlProxyConfig_s& config) {
  if (thread_ != nullptr) {
    thread_.load()->SetAppProxyConfig(config);
  } else {
    app_config_ = config;
    // Marks that a configuration was really given, so that AfterInit does not push a default one
    // over what the thread reads from the settings.
    app_config_given_ = true;
  }
}

// ---- settings forwarded to the thread ----

void ProxyProvider::SetDetectInterval(int64_t seconds) {
  // This setter and the forwarders after it drop the value when there is no thread, unlike the
  // browser type and the app configuration, which wait for one. Call them after AfterInit.
  // UpdateLogSource is the exception and keeps its value.
  if (thread_ != nullptr) thread_.load()->SetDetectInterval(seconds);
}
void ProxyProvider::SetPredetectPolicy(int64_t policy) {
  if (thread_ != nullptr) thread_.load()->SetPredetectPolicy(policy);
}
void ProxyProvider::SetProxyPreDetectThirtyMinutesCheck(int on) {
  if (thread_ != nullptr) thread_.load()->SetProxyPreDetectThirtyMinutesCheck(on);
}
void ProxyProvider::SetDisableDoubleCheckDirect(int on) {
  if (thread_ != nullptr) thread_.load()->SetDisableDoubleCheckDirect(on);
}
void ProxyProvider::SetUseWinINetAsMainResolver(bool on) {
  if (thread_ != nullptr) thread_.load()->SetUseWinINetAsMainResolver(on);
}
void ProxyProvider::SetDisableWinINetResolver(bool on) {
  if (thread_ != nullptr) thread_.load()->SetDisableWinINetResolver(on);
}
void ProxyProvider::ITConfigedInterval() {
  if (thread_ != nullptr) thread_.load()->SetITConfigedInterval(1);
}
void ProxyProvider::SetUseBackUpPacPolicy(int64_t policy) {
  if (thread_ != nullptr) thread_.load()->SetUseBackUpPacPolicy(policy);
}
void ProxyProvider::SetCachePACContentFlag(bool on) {
  if (thread_ != nullptr) thread_.load()->SetCachePACContentFlag(on);
}
void ProxyProvider::DisablePacCurlDownload(bool on) {
  if (thread_ != nullptr) thread_.load()->DisablePacCurlDownload(on);
}
void ProxyProvider::SetPACFileContent(const std::string& text) {
  if (thread_ != nullptr) thread_.load()->SetPACFileContent(text);
}
void ProxyProvider::UpdateLogSource(const ns_event_log::EventLogSource& source) {
  if (thread_ != nullptr) thread_.load()->UpdateLogSource(source);
  // Kept here as well as in the thread, since AfterInit gives this source to a thread it builds
  // later.
  log_source_.UpdateSource(source);
}

// ---- queries ----

ProxyResult ProxyProvider::AppendServers(const ProxyInfo& info, std::vector<Vek::ProxyHost_s>& list) {
  // The caller's list may already hold entries, so success is judged by growth and not by whether
  // the list is empty.
  const size_t before = list.size();
  bool directKept = false;
  bool first = true;
  for (const ProxyServer& server : info.servers()) {
    Vek::ProxyHost_s entry;
    entry.type = TypeForScheme(server.scheme());
    entry.host = server.host_port_pair().host();
    entry.port = server.host_port_pair().port();
    entry.user = server.user_name();
    entry.password = server.user_password();
    Vek::CSensitiveStringT<char> storedUser;
    Vek::CSensitiveStringT<char> storedPassword;
    int usable = 1;
    // Stored credentials win over those that came with the proxy answer. `usable` starts at 1, so
    // a server the store does not know counts as usable.
    if (auth_store_.Lookup(entry.host.view(), entry.port, storedUser, storedPassword, usable) != 0) {
      entry.user = storedUser;
      entry.password = storedPassword;
    } else if (!entry.user.IsEmpty()) {
      // Credentials that came with the answer are learnt, so GetAuthInfo can find them later for
      // the same host and port.
      auth_store_.Add(entry.type, entry.host.view(), entry.port, entry.user, entry.password);
    }
    const bool isFirst = first;
    first = false;
    if (entry.type == ProxyType_Direct) {
      // A leading direct entry is dropped without setting directKept. "direct" alone adds nothing
      // and gives NoProxy; "direct, A" gives A and then the direct entry appended at the end.
      if (isFirst) continue;
      directKept = true;
    }
    // Encoding comes after the store has been read and filled, so the store keeps the plain
    // credentials and just the returned entry is encoded.
    entry.user = EncodedOrRaw(entry.user);
    entry.password = EncodedOrRaw(entry.password);
    // A server whose stored credentials are not usable is left out. If that leaves no new entry,
    // the result is NoProxy.
    if (usable != 0) list.push_back(std::move(entry));
  }
  if (list.size() == before) return ProxyResult_NoProxy;
  // Each nonempty answer holds a direct fallback: "A" becomes "A, direct", while "A, direct"
  // already has one and stays as it is.
  if (!directKept) list.push_back(Vek::ProxyHost_s());
  return ProxyResult_Listed;
}

ProxyResult ProxyProvider::GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list,
                                          ns_event_log::EventLogWithSource* eventLog, int force) {
  // Loaded once, so the null check and the calls below use the same object. BeforeTerm deletes it,
  // so queries must be over by then.
  CVorlProxyDetectThread* thread = thread_.load();
  if (thread == nullptr) return ProxyResult_NoProxy;
  int directFirst = 0;
  int hostCacheOn = 0;
  {
    // Both flags are read under one lock because SetDirectFirstFlag changes them together; a query
    // never sees half of that change.
    Vek::CAutoLock guard(lock_);
    directFirst = direct_first_;
    hostCacheOn = host_cache_on_;
  }
  // The list gains a direct entry although the result is NoProxy. `force` skips this shortcut and
  // nothing else.
  if (directFirst != 0 && force == 0) {
    list.push_back(Vek::ProxyHost_s());
    return ProxyResult_NoProxy;
  }
  // The thread is asked about the full URL but the answer is cached under this reduced key, so the
  // first answer is reused for other URLs that reduce to the same key.
  const std::string key = QV_webservice::httprequest::MakeSchemeHostUrl(url).str();
  AddEntryText(eventLog, wNet::event_log::kProxyQuery, ns_event_log::EventLogPhase_Begin,
               [&key](Vek::JsonObjectText& params) { params.Add("host", key); });
  // The main thread answers only after detection is complete; other threads go ahead as soon as a
  // configuration has been obtained.
  const bool complete = Vek::VekGetCurrentThreadId() == Vek::VekGetMainThreadId() ? thread->IsDetectComplete() != 0
                                                                         : thread->HasObtainedConfig() != 0;
  if (!complete) {
    // Pending tells the caller to ask again later. Once the allowed wait is over the answer is
    // NoProxy, so a slow detection does not hold requests up for good.
    return thread->IsDetectWaitOver(0) == 1 ? ProxyResult_NoProxy : ProxyResult_Pending;
  }
  ProxyInfo info;
  if (hostCacheOn != 0 && HostCacheHit(key, info) != 0) {
    AddEntry(eventLog, wNet::event_log::kProxyHostCacheHit, ns_event_log::EventLogPhase_None);
  }
  // Covers a miss, a cache that is off, and a hit whose stored answer holds no servers; in each
  // case the thread is asked.
  if (info.is_empty()) {
    const int code = thread->GetProxyForURL(eventLog, url.str(), info, 0, 0, 0);
    AddEntryText(eventLog, wNet::event_log::kProxyQuery, ns_event_log::EventLogPhase_End,
                 [&info, code](Vek::JsonObjectText& params) {
                   params.Add("error_code", code);
                   if (const ProxyServer* first = info.ServerAt(0)) {
                     params.Add("is_direct", first->scheme() == ProxyServer::SCHEME_DIRECT)
                         .Add("is_http", first->scheme() == ProxyServer::SCHEME_HTTP)
                         .Add("is_https", first->scheme() == ProxyServer::SCHEME_HTTPS)
                         .Add("is_socks", first->is_socks())
                         .Add("proxy_server", first->ToURI());
                   }
                 });
    // A failed query returns before the store, so the next query for this host asks the thread
    // again.
    if (code != 0) return ProxyResult_NoProxy;
    if (hostCacheOn != 0) HostCacheStore(key, info);
    if (info.is_empty()) return ProxyResult_NoProxy;
  }
  // Credentials are merged on every query, cache hits included, so newly entered ones take effect
  // without clearing the host cache.
  return AppendServers(info, list);
}

ProxyResult ProxyProvider::GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type, Vek::CStringT<char>& host,
                                          unsigned& port, Vek::CSensitiveStringT<char>& user,
                                          Vek::CSensitiveStringT<char>& password,
                                          ns_event_log::EventLogWithSource* eventLog, int force) {
  std::vector<Vek::ProxyHost_s> list;
  const ProxyResult result = GetProxyForURL(url, list, eventLog, force);
  // With an empty list the output parameters are left untouched. Under the direct-first flag the
  // list holds a direct entry, so the outputs are filled even though the result is NoProxy.
  if (list.empty()) return ProxyResult_NoProxy;
  type = list.front().type;
  host = list.front().host;
  port = list.front().port;
  user = EncodedOrEmpty(list.front().user);
  password = EncodedOrEmpty(list.front().password);
  return result;
}

int ProxyProvider::GetSyncBatchProxyForURL(std::map<std::string, Vek::arrProxysWithRet_s>& urls, unsigned /*ignored*/) {
  for (auto& [url, answer] : urls) {
    // Each URL has its own result, and the return value 1 says nothing about them. Servers are
    // appended to answer.proxys, so callers should pass it empty.
    answer.result = GetProxyForURL(Vek::CStringT<char>(url), answer.proxys, nullptr, 0);
  }
  return 1;
}

int ProxyProvider::IsProxyDetectComplete() {
  return thread_ != nullptr && thread_.load()->IsDetectComplete() != 0 ? 1 : 0;
}

int ProxyProvider::HasProxyConfig() { return thread_ != nullptr ? thread_.load()->HasProxyConfig() : 0; }

void ProxyProvider::GetCurrentProxyConfig(ProxyConfig& config) {
  if (thread_ != nullptr) thread_.load()->GetCurrentProxyConfig(config);
}

std::string ProxyProvider::GetPACFileContent() { return thread_ != nullptr ? thread_.load()->GetPACFileContent() : std::string(); }

void ProxyProvider::GetPolicySettings(ProxyPolicies& out) {
  if (thread_ != nullptr) thread_.load()->GetPolicySettings(out);
}

void ProxyProvider::ConvertFromProxyInfoToProxyHost(const ProxyInfo* info, Vek::arrProxysWithRet_s& out) {
  if (info == nullptr || info->status != 0) {
    out.result = ProxyResult_NoProxy;
    return;
  }
  // With no servers and status 0, out.result stays as the caller set it.
  if (info->is_empty()) return;
  (void)AppendServers(*info, out.proxys);
  out.result = out.proxys.empty() ? ProxyResult_NoProxy : ProxyResult_Listed;
}

int ProxyProvider::DomainUserFromNames(std::string_view user, std::string_view computer) {
  const size_t slash = user.find('\\');
  if (user.empty() || slash == std::string_view::npos || slash == 0) return 0;
  if (!computer.empty() && user.substr(0, computer.size()) == computer) return 0;  // a local account
  return 1;
}

int ProxyProvider::IsDomainUser() {
  Vek::CAutoLock guard(lock_);
  // Worked out once and kept for the life of the object, a 0 from missing names included; later
  // changes to the settings are not seen.
  if (domain_user_known_) return domain_user_;
  domain_user_known_ = true;
  domain_user_ = DomainUserFromNames(platform::settings::GetString(kUserSamNameKey),
                                     platform::settings::GetString(kComputerNameKey));
  return domain_user_;
}

// ---- host cache ----

int ProxyProvider::HostCacheHit(const std::string& key, ProxyInfo& info) {
  // host_cache_lock_ comes before lock_ here and in the two methods below. Code that holds lock_
  // must not call them, or two threads could block each other.
  Vek::CAutoLock guard(host_cache_lock_);
  int on = 0;
  {
    Vek::CAutoLock providerGuard(lock_);
    on = host_cache_on_;
  }
  if (on != 0) return SharedHostCache()->Lookup(key, info) ? 1 : 0;
  auto it = host_cache_.find(key);
  if (it == host_cache_.end()) return 0;
  info = it->second;
  return 1;
}

void ProxyProvider::HostCacheStore(const std::string& key, ProxyInfo& info) {
  Vek::CAutoLock guard(host_cache_lock_);
  int on = 0;
  {
    Vek::CAutoLock providerGuard(lock_);
    on = host_cache_on_;
  }
  if (on != 0) {
    SharedHostCache()->Store(key, info);
  } else {
    host_cache_[key] = info;
  }
  info.status = 0;
}

void ProxyProvider::ClearHostCache() {
  Vek::CAutoLock guard(host_cache_lock_);
  int on = 0;
  {
    Vek::CAutoLock providerGuard(lock_);
    on = host_cache_on_;
  }
  // The shared cache serves several processes, so only process type 1 clears it; the others drop
  // just their local map.
  if (on != 0 && Vek::GetProcessType() == 1) SharedHostCache()->ClearCache();
  host_cache_.clear();
}

void ProxyProvider::EnableHostCache(int on) {
  Vek::CAutoLock guard(lock_);
  // Cached entries are left in place, unlike SetDirectFirstFlag, which clears the cache after
  // changing the flag.
  host_cache_on_ = on;
}

void ProxyProvider::ClearProxyInfoModeDALConfigData() {
  int on = 0;
  {
    Vek::CAutoLock guard(lock_);
    on = host_cache_on_;
  }
  // Called after lock_ is released, because the reset takes the mode's own locks and sends the
  // change to other processes.
  if (on != 0) QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->ResetConfig();
}

void ProxyProvider::NotifyConnectionFailed(const void* /*data*/) {
  if (thread_ != nullptr) thread_.load()->RequestRedetect(0);
}

int ProxyProvider::ProxyConnectionFailed(ProxyType /*type*/, const Vek::CStringT<char>& host, unsigned port) {
  // Only logs: the server stays in the cache and in later answers. NotifyConnectionFailed is the
  // call that asks for a new detection.
  WLOG(3, "Pp1cFq6ZsK8", << "ProxyConnectionFailed, " << ambit::Pii(host) << ":" << port);
  return 0;
}

// ---- observers ----

void ProxyProvider::OnFeatureUpdated(const std::string& name) {
  ExperimentFramework::IExperimentMgr* experiments = ExperimentFramework::GetExperimentMgr();
  if (experiments == nullptr || name != kHostCacheExperiment) return;
  const int on = experiments->IsExperimentEnabledNow(name.c_str()) ? 1 : 0;
  Vek::CAutoLock guard(lock_);
  // The experiment and the direct-first policy both write this flag, and the later writer wins.
  host_cache_on_ = on;
}

// Must name the same experiment that OnFeatureUpdated tests for, since that method ignores any
// other name.
void ProxyProvider::GetInterestKeys(std::vector<std::string>& keys) { keys.emplace_back(kHostCacheExperiment); }

void ProxyProvider::OnPolicyReady() {
  int value = 0;
  // Without a policy value the flags stay as they are, so the cache setting AfterInit took from
  // the experiment stands.
  if (Vek::QueryBooleanPolicyValueFromMemory(kDirectFirstPolicy, value)) SetDirectFirstFlag(value);
}

void ProxyProvider::OnPolicyUpdated(const std::set<int>& changed) {
  if (changed.count(kDirectFirstPolicy) == 0) return;
  int value = 0;
  if (!Vek::QueryBooleanPolicyValueFromMemory(kDirectFirstPolicy, value)) return;
  int current = 0;
  {
    Vek::CAutoLock guard(lock_);
    current = direct_first_;
  }
  // An unchanged value is skipped because SetDirectFirstFlag also clears the host cache.
  if (value != current) SetDirectFirstFlag(value);
}

// Direct-first and the host cache exclude each other: flag 1 sets host_cache_on_ to 0, flag 0 sets
// it to 1. ClearHostCache reads the new value, so flag 1 clears just the local map, while flag 0
// also clears the shared cache in process type 1. lock_ is released first to keep the lock order.
void ProxyProvider::SetDirectFirstFlag(int flag) {
  {
    Vek::CAutoLock guard(lock_);
    direct_first_ = flag;
    host_cache_on_ = flag == 0 ? 1 : 0;
  }
  ClearHostCache();
}

void ProxyProvider::OnMessageHandler(int type, int64_t value) {
  if (type != kProxyDetectStatusMessage || value != 1) return;
  if (IProxyProviderSink* sink = GetSink()) sink->OnProxyDetectStatus();
}

// ---- credentials ----

ProxyResult ProxyProvider::GetAuthInfo(ProxyType /*type*/, const Vek::CStringT<char>& host, unsigned port,
                                       Vek::CSensitiveStringT<char>& user, Vek::CSensitiveStringT<char>& password) {
  Vek::CSensitiveStringT<char> storedUser;
  Vek::CSensitiveStringT<char> storedPassword;
  int usable = 1;
  const int found = auth_store_.Lookup(host.view(), port, storedUser, storedPassword, usable);
  user.Empty();
  password.Empty();
  // Credentials that are found but not usable are still handed out; the NoProxy result is what
  // tells the caller not to rely on them.
  if (found != 0) {
    user = EncodedOrEmpty(storedUser);
    password = EncodedOrEmpty(storedPassword);
  }
  return found != 0 && usable != 0 ? ProxyResult_Listed : ProxyResult_NoProxy;
}

ProxyResult ProxyProvider::ProxyAuthFailed(ProxyType /*type*/, const Vek::CStringT<char>& host, unsigned port,
                                           const Vek::CSensitiveStringT<char>& user,
                                           const Vek::CSensitiveStringT<char>& password) {
  WLOG(3, "Pp7wNc3HqB5", << "ProxyAuthFailed, host.GetCData() = " << ambit::Pii(host) << ", port = " << port);
  if (auth_store_.MarkFailed(host.view(), port, user, password) == 1) return ProxyResult_Listed;
  if (GetSink() == nullptr) return ProxyResult_NoProxy;
  // The host and port are copied into the task because it may run after this call has returned and
  // the caller's strings are gone.
  const Vek::CStringT<wchar_t> wideHost(Vek::Utf8ToWide(host.view()));
  RunOnMainThread("PromptProxyCredentials", __LINE__, [this, wideHost, port]() {
    // The sink is fetched again when the task runs, since BeforeTerm may have cleared it in the
    // meantime.
    if (IProxyProviderSink* sink = GetSink()) sink->PromptProxyCredentials(wideHost, port, Vek::CStringT<wchar_t>());
  });
  return ProxyResult_NoProxy;
}

void ProxyProvider::UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                                      const Vek::CStringT<wchar_t>& user,
                                                      const Vek::CSensitiveStringT<wchar_t>& password, int cancelled) {
  const std::string narrowHost = Vek::WideToUtf8(host.view());
  WLOG(3, "Pp4gLs9XdM1", << "UserInputUsernamePasswordForProxy " << ambit::Pii(narrowHost) << ":" << port
                         << " cancelled " << cancelled);
  // A cancelled prompt leaves the stored credentials as they were.
  if (cancelled != 0) return;
  std::string narrowUser = Vek::WideToUtf8(user.view());
  std::string narrowPassword = Vek::WideToUtf8(password.view());
  Vek::CSensitiveStringT<char> sensitiveUser{std::string_view(narrowUser)};
  Vek::CSensitiveStringT<char> sensitivePassword{std::string_view(narrowPassword)};
  // The narrow copies are ordinary strings, so they are wiped as soon as the sensitive strings
  // hold the text.
  Vek::SecureWipe(narrowUser.data(), narrowUser.size());
  Vek::SecureWipe(narrowPassword.data(), narrowPassword.size());
  // The type is fixed because lookups go by host and port alone. This changes the store in memory;
  // WriteAuthInfoToLocal is what saves it.
  auth_store_.Add(ProxyType_Http, narrowHost, port, sensitiveUser, sensitivePassword);
}

// Clears the store in memory only. The saved copy stays until WriteAuthInfoToLocal runs and
// replaces it with an empty value.
void ProxyProvider::ClearAuthInfo() { auth_store_.Clear(); }

IProxyCredentialStorage* ProxyProvider::CredentialStorage() {
  IProxyProviderSink* sink = GetSink();
  if (sink == nullptr) return nullptr;
  // The cast is not checked at run time, so the sink must return an IProxyCredentialStorage or
  // null.
  return static_cast<IProxyCredentialStorage*>(sink->GetCredentialStorage());
}

void ProxyProvider::ReadAuthInfoFromLocal() {
  IProxyCredentialStorage* storage = CredentialStorage();
  if (storage == nullptr) return;
  Vek::CStringT<wchar_t> value;
  // An empty value is what WriteAuthInfoToLocal leaves for an empty store, so it counts as nothing
  // saved and not as an error.
  if (storage->Read(Vek::CStringT<wchar_t>(kAuthInfoKey), value) == 0 || value.IsEmpty()) return;
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return;
  std::string plain;
  if (!crypto->DecryptTextWithLocalKey(Vek::WideToUtf8(value.view()), plain)) {
    WLOG(1, "Pp5tHd2RwJ7", << "saved proxy credentials do not decipher; the store is left as it was");
    return;
  }
  (void)auth_store_.Parse(plain);
  // The deciphered text is wiped whether or not it parsed.
  Vek::SecureWipe(plain.data(), plain.size());
}

void ProxyProvider::WriteAuthInfoToLocal() {
  IProxyCredentialStorage* storage = CredentialStorage();
  if (storage == nullptr) return;
  Vek::CSensitiveStringT<char> saved;
  auth_store_.Serialize(saved);
  // An empty store overwrites the saved value with an empty one; otherwise cleared credentials
  // would return at the next AfterInit.
  if (saved.IsEmpty()) {
    (void)storage->Write(Vek::CStringT<wchar_t>(kAuthInfoKey), Vek::CStringT<wchar_t>());
    return;
  }
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return;
  std::string cipher;
  // On failure the method returns without writing, so credentials never reach the storage as plain
  // text and the value saved earlier remains.
  if (!crypto->EncryptTextWithLocalKey(saved.view(), cipher)) {
    WLOG(1, "Pp8mKe4VyN2", << "proxy credentials cannot be enciphered and are not saved");
    return;
  }
  if (storage->Write(Vek::CStringT<wchar_t>(kAuthInfoKey), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(cipher))) == 0) {
    WLOG(1, "Pp3dXs7GaQ9", << "proxy credentials cannot be saved");
  }
}

}  // namespace VorlProxy
