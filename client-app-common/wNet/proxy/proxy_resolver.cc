/*
 * Answers which proxies a URL needs, either through the WinHTTP auto-proxy call or through the PAC
 * script runner service. The WinHTTP resolver keeps one session open between queries, picks a
 * configured PAC URL or auto-detection, and turns the outcome into a result code plus a health
 * flag. Callers use that flag and the double-check state to decide whether an answer can stand,
 * and reset both with ResetGood. The sync resolver hands the work to the service and converts the
 * returned PAC text into proxy servers. Both note themselves in the proxy environment, and the
 * base class forwards log events, latencies and errors.
 */
#include "wNet/proxy/proxy_resolver.h"

#include "ambit/log.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "win/win_error.h"
#include "win/winhttp.h"
#include "wNet/proxy/pac/js_runner_provider.h"
#include "wNet/proxy/pac/settings_readers.h"
#include "wNet/proxy/proxy_info_mode_legacy.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/request/event_log_types.h"
#include "wnetutils/url_mask.h"

namespace VorlProxy {

namespace {

using ns_event_log::EventLogPhase_Begin;
using ns_event_log::EventLogPhase_End;
using ns_event_log::EventLogPhase_None;
using wNet::event_log::kPacRun;
using wNet::event_log::kProxyResolverRun;

// Detection sources of the PAC runner service.
constexpr int kDetectFromDefault = 0;
constexpr int kDetectFromIE = 1;
constexpr int kDetectFromFirefox = 2;

// A latency in the telemetry's unit: a 100-ns count divided by 1000.
class Duration {
 public:
  Duration() : start_(Vek::clock::MonotonicMicros()) {}
  void Restart() { start_ = Vek::clock::MonotonicMicros(); }
  // Multiplying by 10 turns microseconds into 100-ns counts before the division: 25000
  // microseconds give 250000 counts and a result of 250. Anything under 100 microseconds comes out
  // as 0.
  int64_t Elapsed() const { return (Vek::clock::MonotonicMicros() - start_) * 10 / 1000; }

 private:
  int64_t start_;
};

}  // namespace

// Adds the entries in their given order. An empty list means a direct connection, but a list whose
// entries are all skipped below leaves info exactly as the caller passed it, so callers should
// give it a sensible start value.
void AppendPacEntries(const std::vector<xqv::proxy_entry_t>& entries, ProxyInfo& info) {
  if (entries.empty()) {
    info.SetDirect();
    return;
  }
  for (const xqv::proxy_entry_t& entry : entries) {
    ProxyServer::Scheme scheme = ProxyServer::SCHEME_INVALID;
    switch (entry.kind) {
      // The generic, HTTP and FTP kinds all become an HTTP proxy; the kind tells which proxy entry
      // was given, while the scheme tells how the proxy itself is spoken to.
      case xqv::kProxyAny:
      case xqv::kProxyHttp:
      case xqv::kProxyFtp:
        scheme = ProxyServer::SCHEME_HTTP;
        break;
      case xqv::kProxyHttps:
        scheme = ProxyServer::SCHEME_HTTPS;
        break;
      case xqv::kProxySocks:
        scheme = ProxyServer::SCHEME_SOCKS4;
        break;
      case xqv::kProxySocks5:
        scheme = ProxyServer::SCHEME_SOCKS5;
        break;
      default:
        // Skips only this entry; later ones are still added.
        continue;
    }
    ProxyServer server(scheme, HostPortPair(entry.host, entry.port));
    if (server.is_valid()) info.AddServer(server);
  }
}

// ---- base -----------------------------------------------------------------------------------

void ProxyResolver::UpdateLogSource(ns_event_log::EventLogWithSource* source) {
  // A null source keeps the earlier copy instead of clearing it.
  if (source == nullptr) return;
  Vek::CAutoLock guard(log_lock_);
  event_log_ = *source;
  has_log_source_ = true;
}

void ProxyResolver::RecordLatency(uint8_t kind, int64_t value) {
  proxy_resolve_telemetry::instance().RecordLatency(kind, value);
}

void ProxyResolver::RecordError(int32_t event, int32_t code) { proxy_resolve_telemetry::instance().RecordError(event, code); }

void ProxyResolver::AddEvent(ns_event_log::EventLogWithSource* source, int32_t type, ns_event_log::EventLogPhase phase,
                             const Vek::WValue::Dict& params) {
  if (source == nullptr || source->IsDisabled()) return;
  source->AddEntry(type, wNet::event_log::kProxyQuerySubSource, phase, params);
}

// ---- WinHTTP --------------------------------------------------------------------------------

ProxyResolverWinHttp::~ProxyResolverWinHttp() {
  if (session_ != nullptr) win::WinHttpCloseHandle(session_);
}

// Holds the lock through the blocking WinHTTP call, so the session cannot be closed or the PAC URL
// changed meanwhile; other queries, the setters and IsGood on this object wait until it returns.
// On failure info is left untouched. A success does not raise the health flag again.
int ProxyResolverWinHttp::GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url,
                                         ProxyInfo* info, void* /*callback*/, void* /*request*/, void* /*net_log*/) {
  AddEvent(source, kProxyResolverRun, EventLogPhase_None, Vek::WValue::Dict().Set("resolver_name", "WinHttp"));
  Vek::CAutoLock guard(lock_);
  proxy_env::instance().set_resolver(kEnvResolverWinHttp);
  // The session is opened on first use and again after a failure below has closed it. The timeouts
  // belong to the session, so they are set once for each opening.
  if (session_ == nullptr) {
    session_ = win::WinHttpOpen(nullptr, win::kWinHttpAccessTypeNoProxy, nullptr, nullptr, 0);
    if (session_ == nullptr) {
      WLOG(1, "Fk2lZ6xCv0B", << "ProxyResolverWinHttp::GetProxyForURL Failed to call OpenWinHttpSession "
                              << GetLastError());
      health_ = 0;
      return kResolveNoAnswer;
    }
    ++sessions_opened_;
    win::WinHttpSetTimeouts(session_, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs, kReceiveTimeoutMs);
  }
  // In the shared (DAL) mode the PAC URL comes from the shared configuration; this process keeps its
  // own until the shared copy holds one.
  if (dal_mode_) {
    std::string shared = QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->GetPacUrl();
    // Overwrites this process's own URL, so the adopted one stays in use even if the shared copy
    // is emptied or the mode is switched off later.
    if (!shared.empty()) pac_url_ = shared;
  }
  std::wstring wide_pac;
  win::WINHTTP_AUTOPROXY_OPTIONS options;
  if (!pac_url_.empty()) {
    options.dwFlags = win::kWinHttpAutoProxyConfigUrl;
    wide_pac = Vek::Utf8ToWide(pac_url_);
  } else {
    options.dwFlags = win::kWinHttpAutoProxyAutoDetect;
    options.dwAutoDetectFlags = win::kWinHttpAutoDetectDhcp | win::kWinHttpAutoDetectDnsA;
    wide_pac = Vek::Utf8ToWide(kWpadUrl);
  }
  // The options keep a bare pointer into wide_pac, which therefore has to stay alive and unchanged
  // through both calls below.
  options.lpszAutoConfigUrl = wide_pac.c_str();
  options.fAutoLogonIfChallenged = 0;
  std::wstring wide_url = Vek::Utf8ToWide(url);
  AddEvent(source, kPacRun, EventLogPhase_Begin, Vek::WValue::Dict().Set("js_runner", "WinHttp"));
  Duration duration;
  win::WINHTTP_PROXY_INFO result;
  int ok = win::WinHttpGetProxyForUrl(session_, wide_url.c_str(), &options, &result);
  WLOG(3, "Gl3mA7sDf1N", << "CallWinHttpGetProxyForUrl ret:" << ok << " Last Error:" << GetLastError());
  // The first attempt does not send the user's logon; only a login failure while fetching the
  // script leads to one retry with automatic logon.
  if (ok == 0 && GetLastError() == win::kErrorWinHttpLoginFailure) {
    options.fAutoLogonIfChallenged = 1;
    // Starts the clock anew so that the reported latency covers the retry alone.
    duration.Restart();
    ok = win::WinHttpGetProxyForUrl(session_, wide_url.c_str(), &options, &result);
    const uint32_t second_error = GetLastError();
    WLOG(3, "Hm4nS8dFg2M", << "CallWinHttpGetProxyForUrl ret:" << ok << " Last Error:" << second_error);
    // The login failure is reported even if the retry succeeds.
    RecordError(kProxyResolverErrorWinHttp, static_cast<int32_t>(win::kErrorWinHttpLoginFailure));
    // Logging and reporting may change the thread's last error, so the retry's own value is put
    // back for the failure handling below, which reads it again.
    SetLastError(second_error);
  }
  if (ok == 0) {
    const uint32_t error = GetLastError();
    AddEvent(source, kPacRun, EventLogPhase_End,
             Vek::WValue::Dict().Set("ret", static_cast<int64_t>(error)).Set("failed_run", true));
    WLOG(1, "In5oD9fGh3L", << "ProxyResolverWinHttp::GetProxyForURL Failed to call CallWinHttpGetProxyForUrl "
                            << error);
    // After a timeout or a failure of the auto-proxy service the session is discarded, and the
    // next query opens a fresh one. Other errors keep the session.
    if (error == win::kErrorWinHttpTimeout || error == win::kErrorWinHttpAutoProxyServiceError) {
      RecordError(kProxyResolverErrorWinHttp, static_cast<int32_t>(error));
      win::WinHttpCloseHandle(session_);
      session_ = nullptr;
    }
    health_ = 0;
    // Finding no script is an answer about the network rather than a failure of the resolver, so
    // health goes back to 1. A failed auto-detection counts only when no PAC URL is set; with one
    // set, the same error ends as no answer and health stays 0.
    if (error == win::kErrorWinHttpUnableToDownloadScript ||
        (error == win::kErrorWinHttpAutodetectionFailed && pac_url_.empty())) {
      health_ = 1;
      return kResolveNoAutoScript;
    }
    return kResolveNoAnswer;
  }
  RecordLatency(kLatencyWinHttp, duration.Elapsed());
  AddEvent(source, kPacRun, EventLogPhase_End,
           Vek::WValue::Dict()
               .Set("ret", static_cast<int64_t>(0))
               .Set("access_type", static_cast<int64_t>(result.dwAccessType))
               .Set("failed_run", false));
  // WinHTTP allocates both strings and leaves them to the caller to free, so the proxy list is
  // copied before the release.
  const std::string proxies = result.lpszProxy != nullptr ? Vek::WideToUtf8(result.lpszProxy) : std::string();
  GlobalFree(result.lpszProxy);
  GlobalFree(result.lpszProxyBypass);
  if (result.dwAccessType == win::kWinHttpAccessTypeNoProxy) {
    if (info != nullptr) info->SetDirect();
    // The first direct answer is only provisional: info is already set, but the result asks the
    // caller to check again. After MarkDoubleCheck the same answer is returned as final, until
    // ResetGood starts the cycle over.
    if (double_check_ != 0) return kResolveOk;
    WLOG(3, "Jo6pF0gHj4K", << "ProxyResolverWinHttp::GetProxyForURL, need double check");
    return kResolveNeedDoubleCheck;
  }
  if (result.dwAccessType == win::kWinHttpAccessTypeNamedProxy) {
    WLOG(3, "Kp7qG1hJk5J", << "ProxyResolverWinHttp::GetProxyForURL Use named proxy:" << xqv::mask_proxy_text(proxies));
    if (info != nullptr) info->SetFromProxyListText(proxies);
    return kResolveOk;
  }
  return kResolveNoAnswer;
}

void ProxyResolverWinHttp::SetDALMode(bool on) {
  Vek::CAutoLock guard(lock_);
  dal_mode_ = on;
}

// In shared mode the URL is also written to the shared configuration; otherwise the next query
// would replace it with the older shared one. An empty URL selects auto-detection, unless the
// shared copy supplies one.
int ProxyResolverWinHttp::SetPacScript(const std::string& url, bool /*need_cache_pac_file*/, int32_t /*browser_type*/) {
  Vek::CAutoLock guard(lock_);
  pac_url_ = url;
  if (dal_mode_) QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->SetPacUrl(url);
  return 0;
}

int ProxyResolverWinHttp::IsGood() {
  Vek::CAutoLock guard(lock_);
  return health_;
}

void ProxyResolverWinHttp::ResetGood() {
  Vek::CAutoLock guard(lock_);
  health_ = 1;
  double_check_ = 0;
}

// Records that the check was made. A changed result marks the resolver as unhealthy, an unchanged
// one as healthy; either way later direct answers are final.
void ProxyResolverWinHttp::MarkDoubleCheck(bool changed) {
  Vek::CAutoLock guard(lock_);
  double_check_ = 1;
  health_ = changed ? 0 : 1;
}

int ProxyResolverWinHttp::sessions_opened() const {
  Vek::CAutoLock guard(lock_);
  return sessions_opened_;
}

// ---- Sync -----------------------------------------------------------------------------------

int SyncProxyResolver::GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url,
                                      ProxyInfo* info, void* /*callback*/, void* /*request*/, void* /*net_log*/) {
  AddEvent(source, kProxyResolverRun, EventLogPhase_None, Vek::WValue::Dict().Set("resolver_name", "Sync"));
  proxy_env::instance().set_resolver(kEnvResolverSync);
  // Set before anything can fail, so a missing service or a failed run leaves a direct connection
  // in info, unlike the WinHTTP resolver.
  if (info != nullptr) info->SetDirect();
  xqv::js_runner_provider_t* service = xqv::js_runner_provider_t::instance();
  if (service == nullptr) return kResolveNoAnswer;
  const std::string host = xqv::host_from_url(url);
  int32_t browser_type = 0;
  uint32_t timeout_ms = 0;
  {
    // The settings are copied so that the script run, which can take up to the timeout, does not
    // block the setters.
    Vek::CAutoLock guard(lock_);
    browser_type = browser_type_;
    timeout_ms = timeout_ms_;
  }
  // Tells the service whose settings to start from: Firefox gives 2, IE gives 1 and every other
  // browser type gives 0.
  const int detect_from = browser_type == kBrowserTypeFirefox ? kDetectFromFirefox
                          : browser_type == kBrowserTypeIE    ? kDetectFromIE
                                                              : kDetectFromDefault;
  std::string answer;
  int rv = service->sync_detect(source, url, host, answer, timeout_ms, this, detect_from);
  if (service->js_status() == xqv::js_runner_provider_t::kStatusAutoUnavailable) {
    WLOG(2, "Lq8rH2iKl6H", << "SyncProxyResolver::GetProxyForURL, auto detect failed, return:" << rv);
  }
  // Only 0 means the answer text can be parsed; any other code goes back to the caller unchanged.
  if (rv == 0) {
    std::vector<xqv::proxy_entry_t> entries;
    xqv::analyze_auto_config_group(answer, entries);
    if (info != nullptr) AppendPacEntries(entries, *info);
  }
  return rv;
}

// Only the browser type is kept, since the script location is left to the service; the URL and the
// cache flag have no effect here.
int SyncProxyResolver::SetPacScript(const std::string& /*url*/, bool /*need_cache_pac_file*/, int32_t browser_type) {
  Vek::CAutoLock guard(lock_);
  browser_type_ = browser_type;
  return 0;
}

// The cache belongs to the service and not to this object, so resetting it affects everyone who
// uses that service. Without a service there is nothing to clear.
void SyncProxyResolver::ResetCache() {
  xqv::js_runner_provider_t* service = xqv::js_runner_provider_t::existing();
  if (service != nullptr) service->reset_cache();
}

// Applies from the next query on; a run already under way keeps the value it copied.
void SyncProxyResolver::set_timeout_ms(uint32_t timeout_ms) {
  Vek::CAutoLock guard(lock_);
  timeout_ms_ = timeout_ms;
}

}  // namespace VorlProxy
