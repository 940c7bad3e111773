// Resolution of one URL against one proxy cache of the detection thread: the no-automatic-script
// rule, pre-detected answers, the main-thread refusal, the bypass list, the resolvers and the
// manual rules, in that order.
#include <string>

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "settings/settings.h"
#include "veklib/clock.h"
#include "wNet/proxy/pac/settings_readers.h"
#include "wNet/proxy/proxy_info_mode_legacy.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/proxy/vorl_proxy_detect_thread.h"
#include "wNet/request/event_log_types.h"
#include "wnetutils/service_domains.h"
#include "wnetutils/vorl_url_utils.h"

namespace VorlProxy {

namespace {

// Latency kinds of the proxy telemetry.
constexpr uint8_t kLatencyPacUrl = 1;
// Recorded for the second resolver pass of GetProxyForURL, the first pass using the kind above.
// Answers from pre-detection, the bypass list or the manual rules record no latency.
constexpr uint8_t kLatencyAutoDetect = 2;

// Without the URL utilities the whole URL becomes asterisks, so a raw URL does not reach the log
// through this path.
std::string LogForm(const std::string& url) {
  Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  return utils != nullptr ? utils->MaskUrlForLog(url) : std::string("*****");
}

// Callers may pass a null log. The params are built by the caller before this check, so they cost
// the same when logging is disabled.
void AddEntry(ns_event_log::EventLogWithSource* log, int32_t type, ns_event_log::EventLogPhase phase,
              const Vek::WValue::Dict& params = {}) {
  if (log == nullptr || log->IsDisabled()) return;
  log->AddEntry(type, wNet::event_log::kProxyQuerySubSource, phase, params);
}

// These codes end the search in GetProxy_ByResolver: no other resolver is tried after WinHTTP
// returns one, and the proxy cache is marked so that later queries stop early.
bool IsNoScriptCode(int code) {
  return code == kResolveOpenFailed || code == kResolveReadFailed || code == kResolveNoAutoScript;
}

// Elapsed platform-clock time in the telemetry's unit (100 ns ticks divided by 1000).
int64_t LatencyUnits(int64_t start_micros) { return (Vek::clock::MonotonicMicros() - start_micros) * 10 / 1000; }

bool IsHttpsUrl(const std::string& url) {
  static constexpr std::string_view kPrefix = "https://";
  if (url.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

void ProxyProvider::CVorlProxyDetectThread::UseWwwServiceHost(std::string& url) {
  // The two addresses come from the settings: made again only when they change.
  struct Addresses {
    uint64_t generation = 0;  // settings generation + 1 they were made at (0: never)
    std::string bare;         // empty: no maker domain
    std::string www;
  };
  thread_local Addresses t_addresses;
  // The generation is read before the domains. If the settings change in between, the new
  // addresses carry the older number and are simply made again on the next call.
  if (const uint64_t generation = platform::settings::Generation() + 1; t_addresses.generation != generation) {
    const std::vector<std::string> domains = wnetutils::MakerDomains();
    t_addresses.bare = domains.empty() ? std::string() : "https://" + domains.front();
    t_addresses.www = domains.empty() ? std::string() : "https://www." + domains.front();
    t_addresses.generation = generation;
  }
  const std::string& bare = t_addresses.bare;
  const std::string& www = t_addresses.www;
  if (bare.empty()) return;
  const size_t at = url.find(bare);
  if (at == std::string::npos) return;
  // "https://maker" must not be the front of "https://maker.other" or of a longer label.
  const size_t after = at + bare.size();
  if (after < url.size() && url[after] != '/' && url[after] != ':' && url[after] != '?' && url[after] != '#') return;
  url.replace(at, bare.size(), www);
}

// In shared-legacy mode every query reads the configuration the processes share afresh; null otherwise or
// when the shared store has none. `dal_mode` (optional) receives the mode the answer was taken in.
std::unique_ptr<ProxyConfig> ProxyProvider::CVorlProxyDetectThread::ReadSharedLegacyConfig(bool* dal_mode) {
  bool dal = false;
  {
    // The lock covers only the copy of the flag, so reading the shared store does not hold up
    // other users of the thread's state.
    Vek::CAutoLock guard(lock_);
    dal = dal_mode_;
  }
  // Written before the early returns, so the caller learns the mode even when it gets null.
  if (dal_mode != nullptr) *dal_mode = dal;
  if (!dal) return nullptr;
  auto config = std::make_unique<ProxyConfig>();
  // On null the callers fall back to the configuration held in the proxy cache.
  if (!QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->GetConfig(*config)) return nullptr;
  return config;
}

// Runs up to two resolver passes with the manual rules between them. The first pass may use only a
// PAC URL; the second may use only auto-detection, and runs only when the first gave
// kResolveNoAnswer and the rules are neither single-proxy nor per-scheme. The thread lock is held
// in short sections and never across a resolver call made from here.
int ProxyProvider::CVorlProxyDetectThread::GetProxyForURL(ns_event_log::EventLogWithSource* log,
                                                          const std::string& url, ProxyInfo& info, int predetect,
                                                          int index, int policy) {
  std::string target = url;
  const std::string logForm = LogForm(url);
  if (target.find("://") == std::string::npos) target = "https://" + target;
  // Read before the section below because the helper takes the same lock. This copy serves the
  // bypass list and the manual rules; each resolver pass reads the shared configuration again for
  // itself.
  std::unique_ptr<ProxyConfig> scratch = ReadSharedLegacyConfig();
  {
    Vek::CAutoLock guard(lock_);
    ProxyCache& cache = Cache(index);
    WLOG(3, "Pr1aBc4DeF7", << "GetProxyForURL, url:" << logForm << " m_no_auto_script=" << cache.m_no_auto_script);
    // Set by an earlier resolver pass on this cache. It answers before the bypass list and the
    // manual rules are looked at.
    if (cache.m_no_auto_script) {
      info.SetDirect();
      return kResolveNoAutoScript;
    }
    // A nonzero predetect skips the stored answers and resolves the host anew. Entries are looked
    // up by host alone, so every path on a host shares one answer, and an entry that is not done
    // yet falls through to normal resolution.
    if (predetect == 0 && !cache.pre_detect.empty()) {
      auto it = cache.pre_detect.find(xqv::host_from_url(target));
      if (it != cache.pre_detect.end() && it->second.done) {
        info = it->second.info;
        // A finished entry without servers is reported as direct, so success here does not come
        // with an empty list.
        if (info.is_empty()) info.SetDirect();
        for (size_t i = 0; i < info.servers().size(); ++i) {
          WLOG(3, "Pr2gHi5JkL8", << "GetProxyForURL, find proxy:***** for URL:" << it->first);
        }
        AddEntry(log, wNet::event_log::kProxyPreDetectedHit, ns_event_log::EventLogPhase_None);
        return kResolveOk;
      }
    }
    // Placed after the pre-detected answers so that the main thread can still use those.
    // Everything below, including the bypass list, is closed to it.
    if (OnMainThread()) {
      WLOG(2, "Pr3mNo6PqR9", << "GetProxyForURL, We cannto call JSPROXY APIs from main thread! URL:" << logForm);
      return kResolveOnMainThread;
    }
    // The shared legacy configuration wins over the cached one. With neither, the code is the same
    // as for a bypass, but info is left untouched.
    const ProxyConfig* config = scratch != nullptr ? scratch.get() : cache.m_proxyConfig.get();
    if (config == nullptr) {
      WLOG(3, "Pr4sTu7VwX1", << "GetProxyForURL, return for no m_proxyConfig , detect not start? URL:" << logForm);
      return kResolveNoConfig;
    }
    const std::string host = xqv::host_from_url(target);
    // This reference points into the configuration, which for a cached one is protected by the
    // lock, so it must not be used after this block.
    const std::string& bypass = config->proxy_rules().bypass_rules;
    // Either kind of match is enough. Both look at the host only, with the list split at ';', so a
    // bypass entry cannot depend on the path.
    if (ipv4_match_mask_list(host, bypass, ';') != 0 || regex_match_pattern_list(host, bypass, ';') != 0) {
      AddEntry(log, wNet::event_log::kProxyBypassed, ns_event_log::EventLogPhase_None);
      WLOG(3, "Pr5yZa8BcD2", << "GetProxyForURL, return no proxy due to bypass, URL:" << logForm);
      info.SetDirect();
      return kResolveNoConfig;
    }
  }
  UseWwwServiceHost(target);
  // The resolver's lines show the URL it resolves: masked once here for both of its passes.
  const std::string targetLogForm = target == url ? logForm : LogForm(target);
  const int64_t start = Vek::clock::MonotonicMicros();
  int code = GetProxy_ByResolver(log, target, targetLogForm, info, index, 1, 0, policy);
  if (code == kResolveOk) {
    // The value is in steps of 100 microseconds: 2,500 microseconds are 25,000 ticks, and divided
    // by 1000 that records 25.
    proxy_resolve_telemetry::instance().RecordLatency(kLatencyPacUrl, LatencyUnits(start));
    WLOG(3, "Pr6eFg9HiJ3", << "[CVorlProxyDetectThread::GetProxyForURL] GetProxy_ByResolver success. Use PAC Script "
                              "and ignore proxy server settings");
    return kResolveOk;
  }
  ProxyConfig::ProxyRules rules;
  {
    // The lock was released during the resolver pass, so the cached configuration may have been
    // replaced or removed. It is fetched again, and the rules are copied so that the switch below
    // runs without the lock.
    Vek::CAutoLock guard(lock_);
    const ProxyConfig* config = scratch != nullptr ? scratch.get() : Cache(index).m_proxyConfig.get();
    if (config == nullptr) return code;
    rules = config->proxy_rules();
  }
  switch (rules.type) {
    case ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY:
      // One proxy serves every scheme here. This point is also reached when a PAC URL was tried
      // and failed, so manual rules act as the fallback for a failing script.
      AddEntry(log, wNet::event_log::kProxyManualRule, ns_event_log::EventLogPhase_Begin,
               Vek::WValue::Dict().Set("type", "single_proxy"));
      info.SetSingleServer(rules.single_proxy);
      WLOG(3, "Pr7kLm1NoP4", << "GetProxyForURL, return proxy:***** for URL:" << logForm);
      return kResolveOk;
    case ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME:
      // An https URL takes the https proxy when one is set; every other URL the http proxy.
      if (IsHttpsUrl(target) && rules.proxy_for_https.is_valid()) {
        AddEntry(log, wNet::event_log::kProxyManualRule, ns_event_log::EventLogPhase_Begin,
                 Vek::WValue::Dict().Set("type", "pre_scheme"));
        info.SetSingleServer(rules.proxy_for_https);
        WLOG(3, "Pr8qRs2TuV5", << "GetProxyForURL, return HTTPS proxy:***** for URL:" << logForm);
      } else if (rules.proxy_for_http.is_valid()) {
        AddEntry(log, wNet::event_log::kProxyManualRule, ns_event_log::EventLogPhase_Begin,
                 Vek::WValue::Dict().Set("type", "pre_scheme"));
        info.SetSingleServer(rules.proxy_for_http);
        WLOG(3, "Pr9wXy3ZaB6", << "GetProxyForURL, return HTTP proxy:***** for URL:" << logForm);
      } else if (rules.fallback_proxy.is_valid()) {
        AddEntry(log, wNet::event_log::kProxyManualRule, ns_event_log::EventLogPhase_Begin,
                 Vek::WValue::Dict().Set("type", "socks"));
        info.SetSingleServer(rules.fallback_proxy);
        WLOG(3, "Pr1cDe4FgH7", << "GetProxyForURL, return fallback proxy:***** for URL:" << logForm);
      }
      return kResolveOk;
    default:
      break;
  }
  // A first pass that found no PAC URL to use gives this code. Other failures are returned as they
  // are. The second pass gets policy 0, so the caller's policy no longer puts WinINet first,
  // though the thread's own setting still can.
  if (code == kResolveNoAnswer) {
    const int64_t second = Vek::clock::MonotonicMicros();
    code = GetProxy_ByResolver(log, target, targetLogForm, info, index, 0, 1, 0);
    if (code == kResolveOk) proxy_resolve_telemetry::instance().RecordLatency(kLatencyAutoDetect, LatencyUnits(second));
  }
  return code;
}

// Copies the settings under the lock, then picks one resolver and calls it without the lock. The
// script resolver comes first for Firefox auto-detection, then WinINet when it already holds PAC
// text or is preferred, and otherwise WinHTTP with WinINet behind it.
int ProxyProvider::CVorlProxyDetectThread::GetProxy_ByResolver(ns_event_log::EventLogWithSource* log,
                                                               const std::string& url, const std::string& log_form,
                                                               ProxyInfo& info, int index, int allow_pac_url,
                                                               int allow_auto_detect, int policy) {
  const std::string& logForm = log_form;
  bool dal = false;
  std::unique_ptr<ProxyConfig> scratch = ReadSharedLegacyConfig(&dal);
  bool proceed = false;
  bool ffAutoDetect = false;
  int resetReason = 0;
  bool doubleCheckDisabled = false;
  bool wininetFirst = false;
  bool wininetDisabled = false;
  bool itInterval = false;
  bool pacSocks = false;
  {
    Vek::CAutoLock guard(lock_);
    const ProxyConfig* config = scratch != nullptr ? scratch.get() : Cache(index).m_proxyConfig.get();
    if (config != nullptr) {
      // A configuration with only auto-detection fails this test for the flags 1 and 0 of the
      // first pass and meets it for 0 and 1 of the second. Without a configuration it stays false.
      proceed = (config->auto_detect() && allow_auto_detect != 0) || (config->has_pac_url() && allow_pac_url != 0);
      ffAutoDetect = config->IsFFAutoDetect();
    }
    resetReason = reset_reason_;
    // Read and zeroed under one lock, so two queries running at once cannot both act on the same
    // reset.
    reset_reason_ = 0;
    doubleCheckDisabled = double_check_disabled_ != 0;
    // A policy of 1 prefers WinINet for this call alone, while the member prefers it for every
    // call.
    wininetFirst = policy == 1 || wininet_main_;
    wininetDisabled = wininet_disabled_;
    itInterval = it_configed_interval_ != 0;
    pacSocks = pac_mentions_socks_;
  }
  if (!proceed) {
    WLOG(3, "Pr2iJk5LmN8", << "GetProxy_ByResolver, return no proxy for URL:" << logForm);
    return kResolveNoAnswer;
  }
  // With itInterval set the stored PAC text survives a reset, and the WinINet branch for held text
  // below depends on it. In shared-legacy mode the shared copy is cleared as well as the
  // resolver's own.
  if (!itInterval && resetReason != 0) {
    WLOG(3, "Pr3oPq6RsT9", << "[CVorlProxyDetectThread::GetProxy_ByResolver] ResetProxyDetect");
    if (dal) QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode()->ClearPacContent();
    wininet_->SetPacContent(std::string());
  }
  int code = kResolveOk;
  if (ffAutoDetect) {
    code = script_->GetProxyForURL(log, url, &info, nullptr, nullptr, nullptr);
  } else if (itInterval && !wininet_->GetPacContent().empty()) {
    code = wininet_->GetProxyForURL(log, url, &info, nullptr, nullptr, nullptr);
  } else if (wininetFirst && !wininetDisabled) {
    WLOG(3, "Pr4uVw7XyZ1", << "[CVorlProxyDetectThread::GetProxy_ByResolver] isUseFailover");
    code = wininet_->GetProxyForURL(log, url, &info, nullptr, nullptr, nullptr);
  } else {
    // IsGood is asked again after the call, so a WinHTTP resolver that turns bad during this query
    // fails over to WinINet within the same query.
    if (winhttp_->IsGood() != 0) code = winhttp_->GetProxyForURL(log, url, &info, nullptr, nullptr, nullptr);
    if (IsNoScriptCode(code)) {
      WLOG(3, "Pr5aBc8DeF2", << "GetProxy_ByResolver, return " << code << " for URL:" << logForm);
    } else if (winhttp_->IsGood() == 0) {
      WLOG(2, "Pr6gHi9JkL3", << "GetProxy_ByResolver, failover to WININET resolve due to WINHTTP is not good.");
      if (!wininetDisabled) code = wininet_->GetProxyForURL(log, url, &info, nullptr, nullptr, nullptr);
    } else if (code == kResolveNeedDoubleCheck && !doubleCheckDisabled && pacSocks) {
      // Reached only when WinHTTP asks for a second opinion, double checks are enabled and the PAC
      // text is taken to mention socks. WinINet then resolves the same URL into the same info.
      AddEntry(log, wNet::event_log::kProxyDoubleCheck, ns_event_log::EventLogPhase_None);
      const size_t before = info.servers().size();
      if (!wininetDisabled) code = wininet_->GetProxyForURL(log, url, &info, nullptr, nullptr, nullptr);
      // Only the number of servers is compared: one before and two after reports true, one before
      // and one after reports false.
      winhttp_->MarkDoubleCheck(info.servers().size() != before);
    }
  }
  const ProxyServer* first = info.ServerAt(0);
  WLOG(3, "Pr7mNo1PqR4", << "[CVorlProxyDetectThread::GetProxy_ByResolver] return for auto-detect: ret =" << code
                         << " has proxy:" << (first != nullptr) << " is direct: " << (first != nullptr && first->is_direct()));
  if (first != nullptr && !first->is_direct()) {
    WLOG(3, "Pr8sTu2VwX5", << "GetProxy_ByResolver, return:***** for URL:" << logForm);
  }
  // The info flag counts as much as the code, so even a successful answer can mark the cache. Only
  // the cache at this index is marked, and GetProxyForURL then answers direct from it.
  if (IsNoScriptCode(code) || info.no_auto_script) {
    Vek::CAutoLock guard(lock_);
    Cache(index).m_no_auto_script = true;
  }
  return code;
}

}  // namespace VorlProxy
