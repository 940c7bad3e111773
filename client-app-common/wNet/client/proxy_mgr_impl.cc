#include "wNet/client/proxy_mgr_impl.h"

#include "wNet/proxy/proxy_provider.h"

namespace wNet {

namespace {

VorlProxy::ProxyProvider& Provider() { return VorlProxy::ProxyProvider::GetInstance(); }

}  // namespace

// The provider answers queries on its own; the detection policies, PAC content and browser
// settings belong to its detection thread, which this provider does not run: those operations
// answer what a provider without one answers.

int wNetProxyMgr_Impl::IsProxyDetectComplete() { return Provider().IsProxyDetectComplete(); }

void wNetProxyMgr_Impl::SetDetectInterval(int64_t seconds) { (void)seconds; }
void wNetProxyMgr_Impl::SetPredetectPolicy(int64_t policy) { (void)policy; }
void wNetProxyMgr_Impl::SetProxyPreDetectThirtyMinutesCheck(int check) { (void)check; }
void wNetProxyMgr_Impl::SetDisableDoubleCheckDirect(int disable) { (void)disable; }
void wNetProxyMgr_Impl::SetCachePACContentFlag(int flag) { (void)flag; }
void wNetProxyMgr_Impl::SetUseWinINetAsMainResolver(bool use) { (void)use; }
void wNetProxyMgr_Impl::SetDisableWinINetResolver(bool disable) { (void)disable; }
void wNetProxyMgr_Impl::DisablePacCurlDownload(int disable) { (void)disable; }

void wNetProxyMgr_Impl::GetPolicySettings(wNetProxyPolicySettings_s& out) {
  out = wNetProxyPolicySettings_s{};
  out.detectIntervalSeconds = kDefaultDetectIntervalSeconds;
}

void wNetProxyMgr_Impl::SetUseBackUpPacPolicy(int64_t policy) { (void)policy; }
int64_t wNetProxyMgr_Impl::ITConfigedInterval() { return 0; }

ProxyResult wNetProxyMgr_Impl::GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) {
  return Provider().GetProxyForURL(url, list, nullptr, 0);
}

ProxyResult wNetProxyMgr_Impl::GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type,
                                              Vek::CStringT<char>& host, unsigned& port,
                                              Vek::CSensitiveStringT<char>& user,
                                              Vek::CSensitiveStringT<char>& password) {
  std::vector<Vek::ProxyHost_s> list;
  const ProxyResult result = Provider().GetProxyForURL(url, list, nullptr, 0);
  if (!list.empty()) {
    type = list.front().type;
    host = list.front().host;
    port = list.front().port;
    user = list.front().user;
    password = list.front().password;
  }
  return result;
}

int wNetProxyMgr_Impl::GetSyncBatchProxyForURL(std::map<std::string, Vek::arrProxysWithRet_s>& urls, int flags) {
  (void)flags;
  for (auto& [url, answer] : urls) {
    answer.proxys.clear();
    answer.result = Provider().GetProxyForURL(Vek::CStringT<char>(url), answer.proxys, nullptr, 0);
  }
  return 1;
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

Vek::CStringT<char> wNetProxyMgr_Impl::GetPACFileContent() { return {}; }
void wNetProxyMgr_Impl::SetPACFileContent(const Vek::CStringT<char>& content) { (void)content; }
void wNetProxyMgr_Impl::SetBrowserType(VorlProxy::wBrowserType type) { (void)type; }
void wNetProxyMgr_Impl::ClearProxyInfoModeDALConfigData() {}
void wNetProxyMgr_Impl::ResetProxyDetect(int reset) { (void)reset; }
void wNetProxyMgr_Impl::InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) { (void)hosts; }
void wNetProxyMgr_Impl::StartDetect() {}

}  // namespace wNet
