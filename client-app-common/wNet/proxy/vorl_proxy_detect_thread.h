// `VorlProxy::ProxyProvider::CVorlProxyDetectThread`: the proxy provider's background worker. On its
// own OS thread it reads the proxy configuration that applies (the shared legacy configuration, the
// application's, Firefox's or the Windows settings), keeps two proxy caches (one answering, one
// being prepared), resolves the hosts registered for pre-detection ahead of use and publishes a
// detection status; the status reaches the main thread as message 15. It also resolves single URLs
// for the provider on the callers' threads (vorl_proxy_resolution.cc).
//
// Threads: the loop runs on the thread; every other operation may be called from any thread. The
// thread lock guards the state; the resolvers and the downloader are thread-safe on their own; the
// main-thread copy of the status is written on the main thread (atomically, so any thread may read
// it). Times are read from the platform clock, so tests move Vek::clock instead of waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veklib/critical.h"
#include "veklib/event_log.h"
#include "veklib/thread.h"
#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/proxy/proxy_resolver.h"
#include "wNet/proxy/proxy_resolver_wininet.h"
#include "wNet/proxy/vorl_proxy_pac_file_downloader.h"

namespace VorlProxy {

// Answers of the per-URL resolution beyond the resolvers' codes.
inline constexpr int kResolveNoConfig = -1;        // no configuration, or the URL is bypassed (DIRECT)
inline constexpr int kResolveOnMainThread = -100;  // refused: the system PAC services never run there
// Resolver codes that mean no automatic script exists (sticky for a proxy cache).
inline constexpr int kResolveOpenFailed = 14;
inline constexpr int kResolveReadFailed = 22;

// The main-thread message that publishes the detection status; its value is always 1.
inline constexpr int kProxyDetectStatusMessage = 15;

class ProxyProvider::CVorlProxyDetectThread final : public Vek::IThread, public Vek::CThread {
 public:
  // Detect interval at construction and for values of 0 or below.
  static constexpr int64_t kDefaultDetectIntervalSeconds = 1800;
  // A redetect request within this many seconds of a refresh is ignored.
  static constexpr int64_t kRedetectGuardSeconds = 10;
  // Pending queries stop waiting this many seconds after the stamped start.
  static constexpr int64_t kDetectWaitSeconds = 5;
  // The idle loop's poll period.
  static constexpr int kPollMilliseconds = 100;
  // The runner that receives the PAC downloader's answers.
  static constexpr const char* kDownloadRunner = "def.parallel.runner";

  explicit CVorlProxyDetectThread(int disabled);
  ~CVorlProxyDetectThread() override;

  // Starts the OS thread (nothing when disabled or already started).
  void Start();
  void ThreadProc() override;
  // Asks the loop to leave and waits until it has (nothing when disabled or never started).
  void StopAndWait();
  void WaitStopped();

  void StampDetectStart();
  // 1 once a configuration was published (see the class comment for the main thread). A thread
  // that is disabled or whose OS thread was refused counts as complete with no configuration.
  int IsDetectComplete();
  // 1 when the stamped start is more than 5 s old (or the clock went back). Without a stamp the
  // first call stamps now, so a query parked before the thread started waits 5 s at most.
  int IsDetectWaitOver(int unused);
  // Complete as seen off the main thread: a configuration was obtained and is in the answering cache.
  int HasObtainedConfig();
  void RequestRedetect(int unused);
  void ResetDetect(int reason);
  void TakeResetRequest();
  // Lock-free hand-over of an asynchronous reset (performed on the loop's next pass).
  void PostResetRequest(int reason);
  // Callers hold the thread lock.
  void SetDetectingStatus(int status);

  void SetBrowserType(int32_t type);
  int32_t GetBrowserType();
  void SetDALMode(int on);
  void SetAppProxyConfig(const wNet::VorlProxyConfig_s& config);
  void SetPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts);
  void GetCurrentProxyConfig(ProxyConfig& config);
  void UpdateLogSource(const ns_event_log::EventLogSource& source);
  void SetCachePACContentFlag(bool on);
  void DisablePacCurlDownload(bool on);
  void SetUseBackUpPacPolicy(int64_t value);
  void SetPACFileContent(const std::string& text);
  std::string GetPACFileContent();
  void GetPolicySettings(ProxyPolicies& out);
  void SetDetectInterval(int64_t seconds);
  void SetPredetectPolicy(int64_t policy);
  void SetProxyPreDetectThirtyMinutesCheck(int on);
  void SetDisableDoubleCheckDirect(int on);
  void SetUseWinINetAsMainResolver(bool on);
  void SetDisableWinINetResolver(bool on);
  void SetITConfigedInterval(int on);
  int GetITConfigedInterval();
  int HasProxyConfig();

  // Per-URL resolution against proxy cache `index` (0 answering, 1 being prepared); answers 0 with
  // the servers in `info`, or a code (see the constants above and proxy_resolver.h).
  int GetProxyForURL(ns_event_log::EventLogWithSource* log, const std::string& url, ProxyInfo& info, int predetect,
                     int index, int policy);
  // `log_form` is `url` as the log shows it (masked).
  int GetProxy_ByResolver(ns_event_log::EventLogWithSource* log, const std::string& url, const std::string& log_form,
                          ProxyInfo& info, int index, int allow_pac_url, int allow_auto_detect, int policy);
  // The maker's bare service address in `url` becomes its "www." form.
  static void UseWwwServiceHost(std::string& url);

  // Diagnostics and tests: completed refreshes so far, and the PAC-mentions-socks flag.
  int RefreshCount();
  bool PacMentionsSocks();
  void SetPacSocksFlag(const std::string& text);
  // The resolvers (tests replace nothing; they read what was configured).
  ProxyResolverWinINet& WinINetResolver() { return *wininet_; }

 private:
  struct PreDetectEntry {
    std::string host;
    bool done = false;
    ProxyInfo info;
  };
  struct ProxyCache {
    std::unique_ptr<ProxyConfig> m_proxyConfig;
    std::map<std::string, PreDetectEntry> pre_detect;
    bool m_no_auto_script = false;
    bool ready = false;
  };

  void RefreshConfig();
  std::unique_ptr<ProxyConfig> ReadSharedLegacyConfig(bool* dal_mode = nullptr);
  void PreDownloadPacFile(const std::string& url);
  void RunPreDetect(int index);
  void SetProxyCacheLocked(ProxyCache& cache, const ProxyConfig& config);
  void MoveProxyCacheLocked();
  bool GetConfigFromDAL(ProxyConfig& config);
  void GetCurrentProxyConfig_Vorl(ProxyConfig& config);
  void GetCurrentProxyConfig_Win(ProxyConfig& config);
  int GetCurrentProxyConfig_FireFox(ProxyConfig& config, int& error);
  void UpdateConfigTelemetry(const ProxyConfig& config);
  void SetPacScriptAll(const std::string& url, bool need_cache, int32_t winhttp_type, int32_t script_type);
  bool OnMainThread() const;
  void WakeLoop();
  ProxyCache& Cache(int index) { return index == 0 ? first_ : second_; }

  std::unique_ptr<ProxyResolverWinHttp> winhttp_;
  std::unique_ptr<ProxyResolverWinINet> wininet_;
  std::unique_ptr<SyncProxyResolver> script_;
  std::unique_ptr<VorlIPACDownloader> downloader_;
  bool pac_mentions_socks_ = true;
  // Callbacks reach the thread only while this lives.
  struct WeakHolder {
    std::mutex lock;
    CVorlProxyDetectThread* owner;
  };
  std::shared_ptr<WeakHolder> holder_;

  std::optional<int64_t> detect_start_;  // monotonic micros
  bool stop_ = false;
  std::atomic<bool> running_{false};
  bool started_ = false;
  bool start_failed_ = false;
  bool dal_mode_ = false;
  int status_ = 0;
  std::atomic<int> main_status_{0};
  bool force_refresh_ = false;
  bool has_config_ = false;
  int reset_reason_ = 0;
  std::optional<int64_t> last_refresh_;  // monotonic micros; empty: a refresh is due
  int32_t browser_type_ = 0;
  int64_t detect_interval_ = kDefaultDetectIntervalSeconds;
  bool cache_pac_content_ = false;
  bool wininet_main_ = false;
  bool pac_curl_download_disabled_ = true;
  bool wininet_disabled_ = false;
  int64_t predetect_policy_ = 0;
  int periodic_refresh_ = 0;
  int double_check_disabled_ = 0;
  int64_t backup_pac_policy_ = 0;
  int it_configed_interval_ = 0;
  const int disabled_;
  const uint64_t main_thread_id_;
  bool new_pre_detect_hosts_ = false;
  ns_event_log::EventLogWithSource event_log_;
  std::atomic<int32_t> reset_request_{0};
  std::atomic<int32_t> reset_request_reason_{0};
  Vek::CCritical lock_;
  ProxyCache first_;
  ProxyCache second_;
  bool app_config_given_ = false;
  wNet::VorlProxyConfig_s app_config_;
  bool config_obtained_ = false;
  int refresh_count_ = 0;

  // Wakes the idle loop early (stop, redetect, reset, a clock change).
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool wake_flag_ = false;
  uint64_t clock_listener_ = 0;
};

}  // namespace VorlProxy
