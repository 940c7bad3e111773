/*
 * Passes the host's proxy settings, lookups and credential reports on to the shared proxy
 * provider, adapting arguments and results where the two sides differ. Setters convert a flag
 * where the provider wants a bool, and lookups fill the caller's own references while the
 * provider's result code comes back unchanged. Two queries also depend on the detection thread:
 * the policy snapshot and the configured interval fall back to fixed answers when the provider has
 * none. Since settings live in the provider, two objects of this class see and change the same
 * ones.
 */
#include "wNet/client/proxy_mgr_impl.h"

#include "wNet/proxy/proxy_provider.h"
#include "wNet/proxy/vorl_proxy_detect_thread.h"

namespace wNet {

namespace {

// Looked up again on each call instead of being held in a member, so the facade has no provider
// pointer to initialise or keep valid.
VorlProxy::ProxyProvider& Provider() { return VorlProxy::ProxyProvider::GetInstance(); }

using DetectThread = VorlProxy::ProxyProvider::CVorlProxyDetectThread;

}  // namespace

int wNetProxyMgr_Impl::IsProxyDetectComplete() { return Provider().IsProxyDetectComplete(); }

void wNetProxyMgr_Impl::SetDetectInterval(int64_t seconds) { Provider().SetDetectInterval(seconds); }
void wNetProxyMgr_Impl::SetPredetectPolicy(int64_t policy) { Provider().SetPredetectPolicy(policy); }
void wNetProxyMgr_Impl::SetProxyPreDetectThirtyMinutesCheck(int check) {
  Provider().SetProxyPreDetectThirtyMinutesCheck(check);
}
void wNetProxyMgr_Impl::SetDisableDoubleCheckDirect(int disable) { Provider().SetDisableDoubleCheckDirect(disable); }
// Any non-zero flag turns caching on, so 2 and -1 count the same as 1.
void wNetProxyMgr_Impl::SetCachePACContentFlag(int flag) { Provider().SetCachePACContentFlag(flag != 0); }
void wNetProxyMgr_Impl::SetUseWinINetAsMainResolver(bool use) { Provider().SetUseWinINetAsMainResolver(use); }
void wNetProxyMgr_Impl::SetDisableWinINetResolver(bool disable) { Provider().SetDisableWinINetResolver(disable); }
void wNetProxyMgr_Impl::DisablePacCurlDownload(int disable) { Provider().DisablePacCurlDownload(disable != 0); }

// Overwrites the whole struct before the thread check, so nothing the caller left in it survives.
// Without a detection thread the result is 180 seconds with the flags and both policies at 0; with
// one, a provider interval of 60 replaces the 180.
void wNetProxyMgr_Impl::GetPolicySettings(wNetProxyPolicySettings_s& out) {
  out = wNetProxyPolicySettings_s{};
  out.detectIntervalSeconds = kDefaultDetectIntervalSeconds;
  if (Provider().DetectThread() == nullptr) return;
  VorlProxy::ProxyPolicies policies;
  Provider().GetPolicySettings(policies);
  out.cachePACContent = policies.cache_pac_content ? 1 : 0;
  out.winINetAsMainResolver = policies.wininet_as_main_resolver ? 1 : 0;
  out.pacCurlDownloadDisabled = policies.pac_curl_download_disabled ? 1 : 0;
  out.detectIntervalSeconds = policies.detect_interval;
  out.preDetectPolicy = policies.pre_detect_policy;
  out.backUpPacPolicy = policies.backup_pac_policy;
}

void wNetProxyMgr_Impl::SetUseBackUpPacPolicy(int64_t policy) { Provider().SetUseBackUpPacPolicy(policy); }

// The provider's own call runs first and its result is not used; the number returned is read from
// the detection thread afterwards. A 0 can therefore also mean that there is no thread.
int64_t wNetProxyMgr_Impl::ITConfigedInterval() {
  Provider().ITConfigedInterval();
  DetectThread* thread = Provider().DetectThread();
  return thread != nullptr ? thread->GetITConfigedInterval() : 0;
}

ProxyResult wNetProxyMgr_Impl::GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) {
  return Provider().GetProxyForURL(url, list, nullptr, 0);
}

ProxyResult wNetProxyMgr_Impl::GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type,
                                              Vek::CStringT<char>& host, unsigned& port,
                                              Vek::CSensitiveStringT<char>& user,
                                              Vek::CSensitiveStringT<char>& password) {
  return Provider().GetProxyForURL(url, type, host, port, user, password, nullptr, 0);
}

// The cast keeps the bit pattern of the flags, so a negative value arrives with its high bit set:
// -1 becomes all ones.
int wNetProxyMgr_Impl::GetSyncBatchProxyForURL(std::map<std::string, Vek::arrProxysWithRet_s>& urls, int flags) {
  return Provider().GetSyncBatchProxyForURL(urls, static_cast<unsigned>(flags));
}

ProxyResult wNetProxyMgr_Impl::GetAuthInfo(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                                           Vek::CSensitiveStringT<char>& user,
                                           Vek::CSensitiveStringT<char>& password) {
  return Provider().GetAuthInfo(type, host, port, user, password);
}

ProxyResult wNetProxyMgr_Impl::ProxyAuthFailed(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                                               const Vek::CSensitiveStringT<char>& user,
                                               const Vek::CSensitiveStringT<char>& password) {
  return Provider().ProxyAuthFailed(type, host, port, user, password);
}

Vek::CStringT<char> wNetProxyMgr_Impl::GetPACFileContent() { return Vek::CStringT<char>(Provider().GetPACFileContent()); }
void wNetProxyMgr_Impl::SetPACFileContent(const Vek::CStringT<char>& content) {
  Provider().SetPACFileContent(content.str());
}
void wNetProxyMgr_Impl::SetBrowserType(VorlProxy::wBrowserType type) { Provider().SetBrowserType(type); }
void wNetProxyMgr_Impl::ClearProxyInfoModeDALConfigData() { Provider().ClearProxyInfoModeDALConfigData(); }
// Only the first argument is the host's choice; the second is fixed at 0 for callers of this
// facade.
void wNetProxyMgr_Impl::ResetProxyDetect(int reset) { Provider().ResetProxyDetect(reset, 0); }
void wNetProxyMgr_Impl::InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) {
  Provider().InitPreDetectHosts(hosts);
}
void wNetProxyMgr_Impl::StartDetect() { Provider().StartDetect(0); }

}  // namespace wNet
