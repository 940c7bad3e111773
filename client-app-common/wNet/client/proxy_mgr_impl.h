// The host's handle on proxy detection: `wNetProxyManager`, implemented by forwarding every
// operation to the process-wide proxy provider or to its detection thread. It keeps no state.
//
// Thread-safe as far as the provider is: the facade adds no locking of its own. Operations that
// reach the detection thread do nothing, or answer defaults, while the provider has none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/wnet_export.h"

namespace VorlProxy {
// The browser whose proxy settings the provider reads (defined with the provider's settings).
enum wBrowserType : int;
}  // namespace VorlProxy

namespace wNet {

// Detection policies as the host sees them.
struct wNetProxyPolicySettings_s {
  uint8_t cachePACContent = 0;
  uint8_t winINetAsMainResolver = 0;
  uint8_t pacCurlDownloadDisabled = 0;
  int64_t detectIntervalSeconds = 0;
  int64_t preDetectPolicy = 0;
  int64_t backUpPacPolicy = 0;
};

class WNET_EXPORT wNetProxyManager {
 public:
  virtual ~wNetProxyManager() = default;
  virtual int IsProxyDetectComplete() = 0;
  virtual void SetDetectInterval(int64_t seconds) = 0;
  virtual void SetPredetectPolicy(int64_t policy) = 0;
  virtual void SetProxyPreDetectThirtyMinutesCheck(int check) = 0;
  virtual void SetDisableDoubleCheckDirect(int disable) = 0;
  virtual void SetCachePACContentFlag(int flag) = 0;
  virtual void SetUseWinINetAsMainResolver(bool use) = 0;
  virtual void SetDisableWinINetResolver(bool disable) = 0;
  virtual void DisablePacCurlDownload(int disable) = 0;
  virtual void GetPolicySettings(wNetProxyPolicySettings_s& out) = 0;
  virtual void SetUseBackUpPacPolicy(int64_t policy) = 0;
  virtual int64_t ITConfigedInterval() = 0;
  virtual ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) = 0;
  virtual ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type, Vek::CStringT<char>& host,
                                     unsigned& port, Vek::CSensitiveStringT<char>& user,
                                     Vek::CSensitiveStringT<char>& password) = 0;
  virtual int GetSyncBatchProxyForURL(std::map<std::string, Vek::arrProxysWithRet_s>& urls, int flags) = 0;
  virtual ProxyResult GetAuthInfo(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                                  Vek::CSensitiveStringT<char>& user, Vek::CSensitiveStringT<char>& password) = 0;
  virtual ProxyResult ProxyAuthFailed(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                                      const Vek::CSensitiveStringT<char>& user,
                                      const Vek::CSensitiveStringT<char>& password) = 0;
  virtual Vek::CStringT<char> GetPACFileContent() = 0;
  virtual void SetPACFileContent(const Vek::CStringT<char>& content) = 0;
  virtual void SetBrowserType(VorlProxy::wBrowserType type) = 0;
  virtual void ClearProxyInfoModeDALConfigData() = 0;
  virtual void ResetProxyDetect(int reset) = 0;
  virtual void InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) = 0;
};

class WNET_EXPORT wNetProxyMgr_Impl final : public wNetProxyManager {
 public:
  // The detect interval answered while there is no detection thread.
  static constexpr int64_t kDefaultDetectIntervalSeconds = 180;

  int IsProxyDetectComplete() override;
  void SetDetectInterval(int64_t seconds) override;
  void SetPredetectPolicy(int64_t policy) override;
  void SetProxyPreDetectThirtyMinutesCheck(int check) override;
  void SetDisableDoubleCheckDirect(int disable) override;
  void SetCachePACContentFlag(int flag) override;
  void SetUseWinINetAsMainResolver(bool use) override;
  void SetDisableWinINetResolver(bool disable) override;
  void DisablePacCurlDownload(int disable) override;
  void GetPolicySettings(wNetProxyPolicySettings_s& out) override;
  void SetUseBackUpPacPolicy(int64_t policy) override;
  int64_t ITConfigedInterval() override;
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list) override;
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type, Vek::CStringT<char>& host,
                             unsigned& port, Vek::CSensitiveStringT<char>& user,
                             Vek::CSensitiveStringT<char>& password) override;
  int GetSyncBatchProxyForURL(std::map<std::string, Vek::arrProxysWithRet_s>& urls, int flags) override;
  ProxyResult GetAuthInfo(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                          Vek::CSensitiveStringT<char>& user, Vek::CSensitiveStringT<char>& password) override;
  ProxyResult ProxyAuthFailed(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                              const Vek::CSensitiveStringT<char>& user,
                              const Vek::CSensitiveStringT<char>& password) override;
  Vek::CStringT<char> GetPACFileContent() override;
  void SetPACFileContent(const Vek::CStringT<char>& content) override;
  void SetBrowserType(VorlProxy::wBrowserType type) override;
  void ClearProxyInfoModeDALConfigData() override;
  void ResetProxyDetect(int reset) override;
  void InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) override;
  // Not part of `wNetProxyManager`: starts detection.
  void StartDetect();
};

}  // namespace wNet
