// `VorlProxy::ProxyProvider`: the one process-wide object through which the library asks which
// proxies a URL must use. It owns the detection thread (vorl_proxy_detect_thread.h), a host cache
// of answers, the proxy credential store and the sink that reaches the request client.
//
// Thread-safe: queries and credential operations run on the caller's thread (workers, main
// thread); the provider lock guards the sink, the direct-first flag, the host-cache switch and the
// domain-user answer; the host-cache lock guards both host caches; the store has its own lock.
// The life cycle (AfterInit, BeforeTerm) runs on the main thread. The credential prompt and
// OnProxyDetectStatus reach the sink on "main.thread.runner".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/sensitive_string.h"
#include "vekbiz/experiment.h"
#include "wNet/proxy/proxy_auth_info_store.h"
#include "wNet/proxy/proxy_credential_storage.h"
#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/wnet_export.h"

namespace VorlProxy {

// The browser whose proxy settings apply.
enum wBrowserType : int {
  wBrowserType_Unknown = 0,   // not determined yet
  wBrowserType_Firefox = 1,
  wBrowserType_Chrome = 2,
  wBrowserType_Other = 4,     // another browser: the Windows settings apply
  wBrowserType_Launcher = 5,  // a browser started through a program named "Launcher.exe"
};

// Snapshot of the detection policies.
struct ProxyPolicies {
  bool cache_pac_content = false;
  bool wininet_as_main_resolver = false;
  int64_t detect_interval = 0;  // seconds
  int64_t pre_detect_policy = 0;
  int64_t backup_pac_policy = 0;
  bool double_check_direct_disabled = false;
  bool pac_curl_download_disabled = false;
};

// Implemented by the request client. Slot order is the interface.
class IProxyProviderSink {
 public:
  virtual ~IProxyProviderSink() = default;
  // After a proxy rejected credentials and none remain stored; on the main thread.
  virtual void PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                                      const Vek::CStringT<wchar_t>& message) = 0;
  virtual int IsDetectWaitLimited() = 0;
  virtual int IsProxyDetectDisabled() = 0;
  // The key-value storage of saved credentials (an IProxyCredentialStorage), or null.
  virtual void* GetCredentialStorage() = 0;
  virtual Vek::CStringT<wchar_t> GetSinkText() = 0;
  virtual void OnProxyDetectStatus() = 0;
};

class WNET_EXPORT ProxyProvider : public ExperimentFramework::IExperimentListener {
 public:
  class CVorlProxyDetectThread;

  // The key of the saved credentials in the credential storage.
  static constexpr const wchar_t* kAuthInfoKey = L"com.vorl.proxy.auth";
  // The administrator policy that makes requests try DIRECT first.
  static constexpr int kDirectFirstPolicy = 52;
  // The experiments the provider follows.
  static constexpr const char* kDalSyncExperiment = "UseProxyDALSync";
  static constexpr const char* kHostCacheExperiment = "UseProxyHostCache";
  // The settings source's names for the user and the computer (the domain-user answer).
  static constexpr const char* kUserSamNameKey = "os.user_sam_name";
  static constexpr const char* kComputerNameKey = "os.computer_name";

  static ProxyProvider& GetInstance();

  void SetSink(IProxyProviderSink* sink);
  IProxyProviderSink* GetSink();

  // Life cycle (main thread).
  void AfterInit(IProxyProviderSink* sink, int start);
  void BeforeTerm();
  void StartDetect(int start);
  // Asynchronous: performed on the thread's next pass; otherwise at once on the caller's thread.
  void ResetProxyDetect(int reason, int asynchronous);
  void InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts);
  void SetBrowserType(wBrowserType type);
  void InitProxyConfiguration(const wNet::VorlProxyConfig_s& config);

  // Settings forwarded to the detection thread (nothing without one).
  void SetDetectInterval(int64_t seconds);
  void SetPredetectPolicy(int64_t policy);
  void SetProxyPreDetectThirtyMinutesCheck(int on);
  void SetDisableDoubleCheckDirect(int on);
  void SetUseWinINetAsMainResolver(bool on);
  void SetDisableWinINetResolver(bool on);
  void ITConfigedInterval();
  void SetUseBackUpPacPolicy(int64_t policy);
  void SetCachePACContentFlag(bool on);
  void DisablePacCurlDownload(bool on);
  void SetPACFileContent(const std::string& text);
  void UpdateLogSource(const ns_event_log::EventLogSource& source);

  // Appends the proxy list for `url` (never clears it): each proxy with stored credentials or its
  // own, user name and password URL-encoded, then DIRECT unless the answer held one further on.
  // 1 proxies listed, 0 go direct, 2 detection pending (ask again).
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list,
                             ns_event_log::EventLogWithSource* eventLog, int force);
  // The first entry of the list query; its credentials URL-encoded once more (the host reads that
  // form). Outputs untouched when the list stays empty.
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, ProxyType& type, Vek::CStringT<char>& host,
                             unsigned& port, Vek::CSensitiveStringT<char>& user,
                             Vek::CSensitiveStringT<char>& password, ns_event_log::EventLogWithSource* eventLog,
                             int force);
  // Every entry's result and list from the list query; always 1.
  int GetSyncBatchProxyForURL(std::map<std::string, Vek::arrProxysWithRet_s>& urls, unsigned ignored);
  int IsProxyDetectComplete();
  int HasProxyConfig();
  void GetCurrentProxyConfig(ProxyConfig& config);
  std::string GetPACFileContent();
  void GetPolicySettings(ProxyPolicies& out);
  void ConvertFromProxyInfoToProxyHost(const ProxyInfo* info, Vek::arrProxysWithRet_s& out);
  // 1 for a domain account (user "DOMAIN\\user" whose domain is not this computer's name).
  int IsDomainUser();
  // The domain-user answer for a SAM-style user name ("DOMAIN\\user") and the computer's name.
  static int DomainUserFromNames(std::string_view user, std::string_view computer);

  // Host cache of answers keyed by scheme://host.
  int HostCacheHit(const std::string& key, ProxyInfo& info);
  void HostCacheStore(const std::string& key, ProxyInfo& info);
  void ClearHostCache();
  void EnableHostCache(int on);
  void ClearProxyInfoModeDALConfigData();

  // Connection failures: a redetect is requested (the data is not read).
  void NotifyConnectionFailed(const void* data);
  int ProxyConnectionFailed(ProxyType type, const Vek::CStringT<char>& host, unsigned port);

  // Stored credentials of a proxy, URL-encoded (empty when none); 1 when found and usable.
  ProxyResult GetAuthInfo(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                          Vek::CSensitiveStringT<char>& user, Vek::CSensitiveStringT<char>& password);
  // The proxy rejected these credentials (raw or URL-encoded). 1 when other stored credentials
  // remain to retry with; otherwise 0 and the sink is asked for new ones on the main thread.
  ProxyResult ProxyAuthFailed(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                              const Vek::CSensitiveStringT<char>& user, const Vek::CSensitiveStringT<char>& password);
  // The user's answer to the prompt; nothing is stored when cancelled. Not saved: callers follow
  // with WriteAuthInfoToLocal.
  void UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                         const Vek::CStringT<wchar_t>& user,
                                         const Vek::CSensitiveStringT<wchar_t>& password, int cancelled);
  void ClearAuthInfo();
  // The saved credentials, enciphered with the crypto utility's local key, in the sink's credential
  // storage. Without sink, storage or crypto utility both do nothing; a saved value that does not
  // decipher or read leaves the store as it was.
  void ReadAuthInfoFromLocal();
  void WriteAuthInfoToLocal();

  ProxyAuthInfoStore& AuthInfoStore() { return auth_store_; }

  // Observers.
  void OnFeatureUpdated(const std::string& name) override;
  void GetInterestKeys(std::vector<std::string>& keys) override;
  void OnPolicyReady();
  void OnPolicyUpdated(const std::set<int>& changed);
  void SetDirectFirstFlag(int flag);
  void OnMessageHandler(int type, int64_t value);

  // The detection thread, or null (the facade and tests; valid until BeforeTerm).
  CVorlProxyDetectThread* DetectThread();
  // Pre-detect hosts kept while no detection thread exists.
  std::vector<Vek::CStringT<char>> PreDetectHosts();

 private:
  ProxyProvider();
  ~ProxyProvider() override;
  // Steps 9 to 12 of the list query: `info`'s servers appended to `list`; 1 when any was listed.
  ProxyResult AppendServers(const ProxyInfo& info, std::vector<Vek::ProxyHost_s>& list);
  IProxyCredentialStorage* CredentialStorage();

  // Written on the main thread by AfterInit and BeforeTerm; read by queries on any thread.
  std::atomic<CVorlProxyDetectThread*> thread_{nullptr};
  const uint64_t main_thread_id_;
  std::set<std::string> pending_pre_detect_hosts_;
  IProxyProviderSink* sink_ = nullptr;
  wBrowserType browser_type_ = wBrowserType_Unknown;
  ProxyAuthInfoStore auth_store_;
  int direct_first_ = 0;
  wNet::VorlProxyConfig_s app_config_;
  bool app_config_given_ = false;
  int host_cache_on_ = 0;
  std::map<std::string, ProxyInfo> host_cache_;
  Vek::CCritical lock_;
  Vek::CCritical host_cache_lock_;
  ns_event_log::EventLogWithSource log_source_;
  int64_t subscription_id_ = -1;
  bool domain_user_known_ = false;
  int domain_user_ = 0;
};

}  // namespace VorlProxy
