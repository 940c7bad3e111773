/*
 * Runs a background thread that keeps the proxy configuration current and resolves a list of hosts
 * against it in advance. Each refresh reads the settings from one of several sources, hands the
 * PAC script to the resolvers, and publishes the result in a cache, building it in a second cache
 * first when the answering one is already filled. Setters called from other threads change shared
 * state under lock_ and, where the change is urgent, wake the loop through a separate flag and
 * condition variable. Tasks and download callbacks that may outlive the object reach it through a
 * weak holder whose owner pointer the destructor clears. Start has to be called before any refresh
 * happens, and destruction stops and joins the thread.
 */
#include "wNet/proxy/vorl_proxy_detect_thread.h"

#include <algorithm>
#include <chrono>

#include "ambit/log.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/runner_names.h"
#include "vorltask/task.h"
#include "win/proxy_settings.h"
#include "win/win_error.h"
#include "wNet/common/event_driven_loop/task_location.h"
#include "wNet/proxy/pac/settings_readers.h"
#include "wNet/proxy/proxy_info_mode_legacy.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/request/event_log_types.h"

namespace VorlProxy {

namespace {

// Clock differences are divided by this as integers, so they are cut to whole seconds: 2,500,000
// microseconds count as 2.
constexpr int64_t kMicrosPerSecond = 1000000;

// Settings kinds of the configuration telemetry.
constexpr uint8_t kSettingsDirect = 1;
constexpr uint8_t kSettingsPacUrl = 2;
constexpr uint8_t kSettingsAutoDetect = 3;
constexpr uint8_t kSettingsSingleProxy = 4;
constexpr uint8_t kSettingsHttpProxy = 5;
constexpr uint8_t kSettingsHttpsProxy = 6;
constexpr uint8_t kSettingsFallbackProxy = 7;

// Firefox reader errors after which the Windows settings are read (no profile, cannot open).
constexpr int kFirefoxNoProfile = 5;
// With these two codes even a browser type explicitly set to Firefox falls through to the Windows
// settings; other errors end the read there.
constexpr int kFirefoxOpenFailed = 14;

QXProxy::qxProxyConfigMode_legacy* ConfigMode() {
  return QXProxy::qxProxyInfoModeImpl_legacy::instance().GetConfigMode();
}

// Compares the tail of the text byte by byte, so "C:\Apps\CHROME.EXE" matches "chrome.exe". The
// casts to unsigned char are needed because tolower is undefined for negative char values, which
// non-ASCII path bytes can produce.
bool EndsWithNoCase(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// A Firefox manual list may start with separators (";https = ..." when only the SSL proxy is
// set); those are dropped so the first rule is read as a rule.
std::string TrimLeadingSeparators(std::string text) {
  // For example ";https = a:1" becomes "https = a:1". Text made only of separators becomes empty,
  // which the Firefox reader treats as no manual proxy at all.
  const size_t start = text.find_first_not_of("; \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// Writes fixed keys, so one event can describe a single server; a second call on the same
// dictionary would set the same keys again.
void AddSchemeFlags(Vek::WValue::Dict& params, const ProxyServer& server) {
  params.Set("is_direct", server.is_direct())
      .Set("is_http", server.is_http())
      .Set("is_https", server.is_https())
      .Set("is_socks", server.is_socks());
}

}  // namespace

ProxyProvider::CVorlProxyDetectThread::CVorlProxyDetectThread(int disabled)
    : winhttp_(std::make_unique<ProxyResolverWinHttp>()),
      wininet_(std::make_unique<ProxyResolverWinINet>()),
      script_(std::make_unique<SyncProxyResolver>()),
      downloader_(std::make_unique<VorlProxyPacFileDownloader>()),
      holder_(std::make_shared<WeakHolder>()),
      disabled_(disabled),
      main_thread_id_(Vek::VekGetMainThreadId()) {
  // Posted tasks and download callbacks hold only a weak reference to this holder and go through
  // owner, so they can detect that the object is gone.
  holder_->owner = this;
  // A clock change can make the elapsed-time check stale, so the loop is woken to evaluate it
  // again instead of sleeping out its wait.
  clock_listener_ = Vek::clock::AddChangeListener([this]() { WakeLoop(); });
}

// The order matters: the clock listener is removed first so it no longer calls in, then the thread
// is joined, and only then is owner cleared. Taking the holder's lock waits for a task or callback
// that is using the object at that moment; later ones find a null owner and return.
ProxyProvider::CVorlProxyDetectThread::~CVorlProxyDetectThread() {
  Vek::clock::RemoveChangeListener(clock_listener_);
  StopAndWait();
  std::lock_guard<std::mutex> guard(holder_->lock);
  holder_->owner = nullptr;
}

bool ProxyProvider::CVorlProxyDetectThread::OnMainThread() const {
  return Vek::VekGetCurrentThreadId() == Vek::VekGetMainThreadId();
}

// Sets a flag as well as notifying, so a wake that arrives while the loop is busy is not lost: the
// next wait sees the flag and returns at once. It uses its own mutex, so it does not need lock_.
void ProxyProvider::CVorlProxyDetectThread::WakeLoop() {
  std::lock_guard<std::mutex> guard(wake_lock_);
  wake_flag_ = true;
  wake_.notify_all();
}

// ---- life of the OS thread ----

void ProxyProvider::CVorlProxyDetectThread::Start() {
  if (disabled_ != 0) return;
  {
    Vek::CAutoLock guard(lock_);
    // started_ stays set even when creation fails below, so a later call does not try again.
    if (started_) return;
    started_ = true;
  }
  // Set before the thread is created: set afterwards, it could overwrite the false that a quickly
  // finished loop has already stored.
  running_.store(true);
  if (!Create(this, Vek::VekThread_Priority_High, "vorl-proxy-det") || !IsValid()) {
    running_.store(false);
    Vek::CAutoLock guard(lock_);
    // Makes IsDetectComplete and HasObtainedConfig answer 1, so that queries do not wait for a
    // thread that will never run.
    start_failed_ = true;
    WLOG(1, "Pd4qWn7TbX2", << "the proxy detection thread cannot start; requests go direct");
  }
}

// Each pass takes a snapshot of the requests, decides whether a refresh is due, and then either
// sleeps or refreshes. The first pass always finds a refresh due unless one was already stamped,
// because an empty last_refresh_ counts as due.
void ProxyProvider::CVorlProxyDetectThread::ThreadProc() {
  if (disabled_ != 0) return;
  StampDetectStart();
  if (dal_mode_) {
    ProxyConfig scratch;
    (void)ConfigMode()->GetConfig(scratch);
  }
  for (;;) {
    bool forced = false;
    std::optional<int64_t> last;
    int64_t interval = 0;
    int periodic = 0;
    {
      Vek::CAutoLock guard(lock_);
      if (stop_) break;
      last = last_refresh_;
      // The request is consumed here, before the work starts. One that arrives during the refresh
      // sets the flag again and so leads to another pass instead of being swallowed.
      forced = force_refresh_;
      force_refresh_ = false;
      interval = detect_interval_;
      periodic = periodic_refresh_;
    }
    // A reset taken here sets force_refresh_ after the snapshot above. If this pass turns out
    // idle, the wake flag set by the reset ends the wait immediately and the next pass refreshes.
    TakeResetRequest();
    bool idle = false;
    if (last.has_value() && !forced) {
      const int64_t elapsed = (Vek::clock::MonotonicMicros() - *last) / kMicrosPerSecond;
      // Without periodic refresh, age alone never triggers a read. With it, an interval of 1800
      // stays idle at 1799.9 seconds, cut to 1799, and refreshes at 1800. A negative age, from a
      // clock reading below the stamp, also refreshes.
      idle = periodic == 0 || (elapsed >= 0 && elapsed < interval);
    }
    if (idle) {
      {
        std::unique_lock<std::mutex> wait(wake_lock_);
        // The timeout bounds how long changes made without a wake, such as new pre-detect hosts,
        // stay unnoticed. The predicate guards against spurious wake-ups.
        wake_.wait_for(wait, std::chrono::milliseconds(kPollMilliseconds), [this] { return wake_flag_; });
        wake_flag_ = false;
      }
      bool predetect = false;
      {
        Vek::CAutoLock guard(lock_);
        predetect = new_pre_detect_hosts_;
        new_pre_detect_hosts_ = false;
      }
      // New hosts alone need no new configuration; they are resolved against the answering cache.
      if (predetect) RunPreDetect(0);
      continue;
    }
    {
      Vek::CAutoLock guard(lock_);
      // The refresh below runs pre-detection over the whole host list, so hosts added up to now
      // need no separate run. Hosts added later set the flag again.
      new_pre_detect_hosts_ = false;
    }
    RefreshConfig();
    proxy_env& env = proxy_env::instance();
    // The kinds recorded by UpdateConfigTelemetry start at 1, so zero means that no configuration
    // has been recorded yet. Clearing the changed mark after reporting keeps the same settings
    // from being reported on each refresh.
    if (env.changed() && env.proxy_settings() != 0) {
      proxy_resolve_telemetry::instance().fillProxyConfigEventsInfo(proxy_resolve_telemetry::kConfigEventId, 0, false);
      env.clear_changed();
    }
  }
  running_.store(false);
}

void ProxyProvider::CVorlProxyDetectThread::StopAndWait() {
  if (disabled_ != 0) return;
  {
    Vek::CAutoLock guard(lock_);
    stop_ = true;
  }
  // Without the wake the loop would notice stop_ only after its current wait ran out. A refresh in
  // progress is still finished first, since stop_ is checked at the top of a pass.
  WakeLoop();
  WaitStopped();
}

void ProxyProvider::CVorlProxyDetectThread::WaitStopped() {
  if (disabled_ != 0) return;
  // Joining replaces polling the running flag: it returns once the loop has left.
  if (IsValid() && !IsCurrentThread()) (void)Join();
}

// ---- status ----

void ProxyProvider::CVorlProxyDetectThread::StampDetectStart() {
  // Starts the time bound that IsDetectWaitOver measures against.
  Vek::CAutoLock guard(lock_);
  detect_start_ = Vek::clock::MonotonicMicros();
}

// The main thread reads its own copy of the status, which normally changes in a task run on that
// thread, so it sees the change in step with its other tasks. Other threads read status_ under
// lock_. A disabled or failed thread counts as complete so that nobody waits for it.
int ProxyProvider::CVorlProxyDetectThread::IsDetectComplete() {
  if (disabled_ != 0) return 1;
  if (OnMainThread()) {
    if (main_status_.load() != 0) return 1;
    Vek::CAutoLock guard(lock_);
    return start_failed_ ? 1 : 0;
  }
  Vek::CAutoLock guard(lock_);
  return status_ != 0 || start_failed_ ? 1 : 0;
}

int ProxyProvider::CVorlProxyDetectThread::HasObtainedConfig() {
  if (disabled_ != 0) return 1;
  Vek::CAutoLock guard(lock_);
  // Counted once a configuration is in the answering cache: a query between reading the
  // configuration and publishing it would otherwise find no configuration and go direct.
  return (config_obtained_ && first_.ready) || start_failed_ ? 1 : 0;
}

// Tells a waiting query to stop waiting for detection. Because seconds are cut, the bound passes
// only when kDetectWaitSeconds plus one full second have gone by: with a bound of 5, 5.9 seconds
// still wait and 6.0 do not. A clock that went back by a second or more ends the wait instead of
// prolonging it.
int ProxyProvider::CVorlProxyDetectThread::IsDetectWaitOver(int /*unused*/) {
  Vek::CAutoLock guard(lock_);
  const int64_t now = Vek::clock::MonotonicMicros();
  if (!detect_start_.has_value()) {
    // Nothing stamped a start yet: the bound runs from this first pending query.
    detect_start_ = now;
    return 0;
  }
  const int64_t elapsed = (now - *detect_start_) / kMicrosPerSecond;
  return elapsed < 0 || elapsed > kDetectWaitSeconds ? 1 : 0;
}

// Makes the next pass refresh by clearing the time stamp. It is ignored while no refresh has been
// stamped, since one is due anyway, and within kRedetectGuardSeconds of the last one, so that
// bursts of requests do not cause back-to-back reads. Unlike ResetDetect it leaves the status and
// the resolver caches alone.
void ProxyProvider::CVorlProxyDetectThread::RequestRedetect(int /*unused*/) {
  {
    Vek::CAutoLock guard(lock_);
    if (!last_refresh_.has_value()) return;
    if ((Vek::clock::MonotonicMicros() - *last_refresh_) / kMicrosPerSecond < kRedetectGuardSeconds) return;
    last_refresh_.reset();
  }
  WakeLoop();
}

void ProxyProvider::CVorlProxyDetectThread::ResetDetect(int reason) {
  if (!event_log_.IsDisabled()) {
    event_log_.AddEntry(wNet::event_log::kProxyDetectReset, wNet::event_log::kProxyDetectionSubSource,
                        ns_event_log::EventLogPhase_None, Vek::WValue::Dict().Set("clear_cache_pac_file", reason));
  }
  {
    Vek::CAutoLock guard(lock_);
    // Forces a refresh regardless of age or periodic mode. It also keeps a refresh already under
    // way from reporting completion, because RefreshConfig checks this flag before it sets the
    // status to 1.
    force_refresh_ = true;
    SetDetectingStatus(0);
    reset_reason_ = reason;
  }
  winhttp_->ResetGood();
  winhttp_->ResetCache();
  wininet_->ResetCache();
  script_->ResetCache();
  WakeLoop();
}

// Leaves a request for the loop instead of resetting here, so the caller neither takes lock_ nor
// touches the resolvers. Several posts made before the loop looks merge into one reset.
void ProxyProvider::CVorlProxyDetectThread::PostResetRequest(int reason) {
  reset_request_.exchange(1);
  reset_request_reason_.exchange(reason);
  WakeLoop();
}

void ProxyProvider::CVorlProxyDetectThread::TakeResetRequest() {
  // Exchanging with zero reads and clears in one step, so one request is not handled twice.
  const int32_t requested = reset_request_.exchange(0);
  const int32_t reason = reset_request_reason_.exchange(0);
  if (requested == 0) return;
  WLOG(3, "Pd8sLc1VfR6", << "clear_cache_pac_for_ui_thread value: " << reason);
  ResetDetect(reason);
}

// Must be called with lock_ held, as its callers here do, because status_ is written without
// locking inside. Off the main thread, the main thread's copy is updated by a posted task; on it,
// directly.
void ProxyProvider::CVorlProxyDetectThread::SetDetectingStatus(int status) {
  auto publish = [status](CVorlProxyDetectThread* owner, bool message) {
    owner->main_status_.store(status);
    if (message) (void)vorltask::QXTPostMessageToMainThread(kProxyDetectStatusMessage, int64_t{1}, {});
  };
  if (!OnMainThread()) {
    bool posted = false;
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) {
      // The task may run after this object is destroyed, so it captures the weak holder and not
      // this.
      std::weak_ptr<WeakHolder> weak = holder_;
      vorltask::TaskAttr attr;
      attr.name = wNet::MakeTaskLocation(__FILE__, __LINE__, "SetDetectingStatus");
      auto task = vorltask::CreateVorlTask(std::move(attr), [weak, publish]() {
        std::shared_ptr<WeakHolder> holder = weak.lock();
        if (holder == nullptr) return;
        // Held while owner is used, so the destructor cannot complete in the middle of publish.
        std::lock_guard<std::mutex> guard(holder->lock);
        if (holder->owner != nullptr) publish(holder->owner, true);
      });
      posted = task != nullptr && manager->PostTask(vorltask::kMainThreadRunner, task);
    }
    // If there is no task manager or the post is refused, the value is stored directly, without a
    // message; otherwise the main thread would keep a stale status.
    if (!posted) publish(this, false);
  } else {
    publish(this, true);
  }
  status_ = status;
}

// ---- settings ----

void ProxyProvider::CVorlProxyDetectThread::SetBrowserType(int32_t type) {
  {
    Vek::CAutoLock guard(lock_);
    // Setting the same type again must not trigger another read of the settings.
    if (type == browser_type_) return;
    browser_type_ = type;
    // An empty stamp makes the next pass refresh, since the type decides whether the Firefox or
    // the Windows settings are read.
    last_refresh_.reset();
  }
  WakeLoop();
}

int32_t ProxyProvider::CVorlProxyDetectThread::GetBrowserType() {
  Vek::CAutoLock guard(lock_);
  return browser_type_;
}

void ProxyProvider::CVorlProxyDetectThread::SetDALMode(int on) {
  {
    Vek::CAutoLock guard(lock_);
    dal_mode_ = on != 0;
  }
  winhttp_->SetDALMode(on != 0);
  wininet_->SetDALMode(on != 0);
  script_->SetDALMode(on != 0);
}

void ProxyProvider::CVorlProxyDetectThread::SetAppProxyConfig(const wNet::VorlProxyConfig_s& config) {
  {
    Vek::CAutoLock guard(lock_);
    app_config_ = config;
    has_config_ = false;
    app_config_given_ = true;
    // The new settings take effect only when the loop has run a refresh; until then the status is
    // 0 and has_config_ is false.
    force_refresh_ = true;
    SetDetectingStatus(0);
    reset_reason_ = 0;
  }
  WakeLoop();
}

// Entries are keyed by host, so several URLs of one host share an entry, and text without a host
// is skipped. The loop is not woken; it finds the flag after its current wait.
void ProxyProvider::CVorlProxyDetectThread::SetPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts) {
  Vek::CAutoLock guard(lock_);
  for (const auto& text : hosts) {
    if (text.IsEmpty()) continue;
    const std::string key = xqv::host_from_url(text.str());
    if (key.empty()) continue;
    // Both caches need the host: a refresh copies the second cache's list over the first, which
    // would otherwise drop hosts added in between.
    for (ProxyCache* cache : {&first_, &second_}) {
      // A known host keeps its entry and the result already found for it.
      if (cache->pre_detect.count(key) != 0) continue;
      PreDetectEntry entry;
      entry.host = key;
      entry.info.SetDirect();
      cache->pre_detect.emplace(key, std::move(entry));
      new_pre_detect_hosts_ = true;
    }
  }
}

void ProxyProvider::CVorlProxyDetectThread::UpdateLogSource(const ns_event_log::EventLogSource& source) {
  event_log_.UpdateSource(source);
  winhttp_->UpdateLogSource(&event_log_);
  wininet_->UpdateLogSource(&event_log_);
  script_->UpdateLogSource(&event_log_);
}

void ProxyProvider::CVorlProxyDetectThread::SetCachePACContentFlag(bool on) {
  {
    Vek::CAutoLock guard(lock_);
    cache_pac_content_ = on;
  }
  winhttp_->SetCachePACContentFlag(on);
}

void ProxyProvider::CVorlProxyDetectThread::DisablePacCurlDownload(bool on) {
  wininet_->DisablePacCurlDownload(on);
  Vek::CAutoLock guard(lock_);
  pac_curl_download_disabled_ = on;
}

void ProxyProvider::CVorlProxyDetectThread::SetUseBackUpPacPolicy(int64_t value) {
  // Only positive values switch the backup on, so 0 and -1 both mean off, while the raw value is
  // kept for GetPolicySettings.
  wininet_->SetUseBackupPac(value > 0);
  Vek::CAutoLock guard(lock_);
  backup_pac_policy_ = value;
}

void ProxyProvider::CVorlProxyDetectThread::SetPACFileContent(const std::string& text) {
  bool dal = false;
  {
    Vek::CAutoLock guard(lock_);
    dal = dal_mode_;
  }
  // In DAL mode the shared text is also what GetPACFileContent looks at first, so both places have
  // to be updated.
  if (dal) ConfigMode()->SetPacContent(text);
  wininet_->SetPacContent(text);
}

std::string ProxyProvider::CVorlProxyDetectThread::GetPACFileContent() {
  bool dal = false;
  {
    Vek::CAutoLock guard(lock_);
    dal = dal_mode_;
  }
  if (dal) {
    std::string shared = ConfigMode()->GetPacContent();
    // An empty shared text does not count as an answer; the WinINet resolver's copy is returned
    // instead.
    if (!shared.empty()) return shared;
  }
  return wininet_->GetPacContent();
}

void ProxyProvider::CVorlProxyDetectThread::GetPolicySettings(ProxyPolicies& out) {
  // One lock for all fields, so the caller gets values that belong together.
  Vek::CAutoLock guard(lock_);
  out.cache_pac_content = cache_pac_content_;
  out.wininet_as_main_resolver = wininet_main_;
  out.detect_interval = detect_interval_;
  out.pre_detect_policy = predetect_policy_;
  out.backup_pac_policy = backup_pac_policy_;
  out.double_check_direct_disabled = double_check_disabled_ != 0;
  out.pac_curl_download_disabled = pac_curl_download_disabled_;
}

void ProxyProvider::CVorlProxyDetectThread::SetDetectInterval(int64_t seconds) {
  Vek::CAutoLock guard(lock_);
  // Zero or a negative interval would make each pass count as overdue in periodic mode, so the
  // default replaces it.
  detect_interval_ = seconds <= 0 ? kDefaultDetectIntervalSeconds : seconds;
}
void ProxyProvider::CVorlProxyDetectThread::SetPredetectPolicy(int64_t policy) {
  Vek::CAutoLock guard(lock_);
  predetect_policy_ = policy;
}
void ProxyProvider::CVorlProxyDetectThread::SetProxyPreDetectThirtyMinutesCheck(int on) {
  {
    Vek::CAutoLock guard(lock_);
    periodic_refresh_ = on;
  }
  WakeLoop();
}
void ProxyProvider::CVorlProxyDetectThread::SetDisableDoubleCheckDirect(int on) {
  Vek::CAutoLock guard(lock_);
  double_check_disabled_ = on;
}
void ProxyProvider::CVorlProxyDetectThread::SetUseWinINetAsMainResolver(bool on) {
  Vek::CAutoLock guard(lock_);
  wininet_main_ = on;
}
void ProxyProvider::CVorlProxyDetectThread::SetDisableWinINetResolver(bool on) {
  Vek::CAutoLock guard(lock_);
  wininet_disabled_ = on;
}
void ProxyProvider::CVorlProxyDetectThread::SetITConfigedInterval(int on) {
  Vek::CAutoLock guard(lock_);
  it_configed_interval_ = on;
}
int ProxyProvider::CVorlProxyDetectThread::GetITConfigedInterval() {
  Vek::CAutoLock guard(lock_);
  return it_configed_interval_;
}
int ProxyProvider::CVorlProxyDetectThread::HasProxyConfig() {
  Vek::CAutoLock guard(lock_);
  return has_config_ ? 1 : 0;
}
int ProxyProvider::CVorlProxyDetectThread::RefreshCount() {
  Vek::CAutoLock guard(lock_);
  return refresh_count_;
}
bool ProxyProvider::CVorlProxyDetectThread::PacMentionsSocks() {
  Vek::CAutoLock guard(lock_);
  return pac_mentions_socks_;
}

// A plain substring search, so "SOCKS5 host:1080" sets the flag and so does the word in a script
// comment. Empty text keeps the previous answer, while non-empty text without the word clears it.
// Only ASCII letters are lowered, which makes the result independent of the locale.
void ProxyProvider::CVorlProxyDetectThread::SetPacSocksFlag(const std::string& text) {
  if (text.empty()) return;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  Vek::CAutoLock guard(lock_);
  pac_mentions_socks_ = lower.find("socks") != std::string::npos;
}

// ---- refresh ----

void ProxyProvider::CVorlProxyDetectThread::RefreshConfig() {
  ProxyConfig config;
  // Has to come first: besides filling config it hands the PAC script to the resolvers, which
  // pre-detection then uses.
  GetCurrentProxyConfig(config);
  PreDownloadPacFile(config.pac_url().spec());
  bool firstReady = false;
  {
    Vek::CAutoLock guard(lock_);
    firstReady = first_.ready;
  }
  // Once the first cache answers queries, the new configuration is built and pre-detected in the
  // second and moved over when finished. On the very first refresh there is nothing to preserve,
  // so the first cache is filled directly.
  if (firstReady) {
    {
      Vek::CAutoLock guard(lock_);
      SetProxyCacheLocked(second_, config);
    }
    RunPreDetect(1);
    Vek::CAutoLock guard(lock_);
    MoveProxyCacheLocked();
  } else {
    {
      Vek::CAutoLock guard(lock_);
      SetProxyCacheLocked(first_, config);
    }
    RunPreDetect(0);
  }
  Vek::CAutoLock guard(lock_);
  // If a reset or new application settings arrived during this refresh, the result is already
  // outdated: the status stays 0, no time is stamped, and the loop refreshes again.
  if (!force_refresh_) {
    SetDetectingStatus(1);
    last_refresh_ = Vek::clock::MonotonicMicros();
  }
  // A plain direct configuration does not count as having one.
  has_config_ = config.auto_detect() || config.has_pac_url() ||
                config.proxy_rules().type != ProxyConfig::ProxyRules::TYPE_NO_RULES;
  ++refresh_count_;
}

// Requires lock_. The cache gets its own copy of the configuration, so the caller's object can go
// away.
void ProxyProvider::CVorlProxyDetectThread::SetProxyCacheLocked(ProxyCache& cache, const ProxyConfig& config) {
  cache.m_proxyConfig = std::make_unique<ProxyConfig>(config);
  if (dal_mode_) {
    ConfigMode()->ResetConfig();
    (void)ConfigMode()->SetConfig(config);
  }
  cache.m_no_auto_script = false;
  // The hosts stay, but earlier results belong to the previous configuration, so each one is
  // resolved again.
  for (auto& [key, entry] : cache.pre_detect) entry.done = false;
  cache.ready = true;
}

void ProxyProvider::CVorlProxyDetectThread::MoveProxyCacheLocked() {
  if (dal_mode_ && second_.m_proxyConfig != nullptr) {
    ConfigMode()->ResetConfig();
    (void)ConfigMode()->SetConfig(*second_.m_proxyConfig);
  }
  // The configuration is moved, which leaves the second cache without one until the next
  // SetProxyCacheLocked. The host list is copied instead, because the second cache needs it again
  // for the next refresh.
  first_.m_proxyConfig = std::move(second_.m_proxyConfig);
  first_.m_no_auto_script = second_.m_no_auto_script;
  first_.pre_detect = second_.pre_detect;
  first_.ready = true;
}

void ProxyProvider::CVorlProxyDetectThread::PreDownloadPacFile(const std::string& url) {
  if (downloader_ == nullptr || url.empty()) return;
  bool dal = false;
  {
    Vek::CAutoLock guard(lock_);
    dal = dal_mode_;
  }
  if (dal) {
    const std::string shared = ConfigMode()->GetPacContent();
    // Shared PAC text makes the download unnecessary; only the SOCKS flag has to be derived from
    // it.
    if (!shared.empty()) {
      SetPacSocksFlag(shared);
      return;
    }
  }
  std::weak_ptr<WeakHolder> weak = holder_;
  downloader_->Download(
      Vek::CStringT<wchar_t>(), url,
      [weak](const Vek::CStringT<wchar_t>&, const std::string& text, bool success, const std::string&) {
        std::shared_ptr<WeakHolder> holder = weak.lock();
        // A failed or empty download leaves the earlier PAC text and SOCKS flag in place.
        if (holder == nullptr || !success || text.empty()) return;
        std::lock_guard<std::mutex> guard(holder->lock);
        if (holder->owner == nullptr) return;
        holder->owner->wininet_->SetPacContent(text);
        holder->owner->SetPacSocksFlag(text);
      },
      kDownloadRunner);
}

// Resolves the hosts of one cache, 0 for the answering one and 1 for the one being prepared. It
// works on a copy because resolving can take long and must not hold lock_.
void ProxyProvider::CVorlProxyDetectThread::RunPreDetect(int index) {
  std::map<std::string, PreDetectEntry> copy;
  int64_t policy = 0;
  {
    Vek::CAutoLock guard(lock_);
    copy = Cache(index).pre_detect;
    policy = predetect_policy_;
  }
  if (copy.empty()) return;
  if (!event_log_.IsDisabled()) {
    std::string hosts;
    for (const auto& [key, entry] : copy) hosts += key + ";";
    event_log_.AddEntry(wNet::event_log::kProxyPreDetect, wNet::event_log::kProxyDetectionSubSource,
                        ns_event_log::EventLogPhase_Begin, Vek::WValue::Dict().Set("hosts", hosts));
  }
  for (auto& [key, entry] : copy) {
    if (entry.done) continue;
    const int code = GetProxyForURL(&event_log_, key, entry.info, 1, index, policy == 1 ? 1 : 0);
    // Success and these three failures settle a host for the current configuration. Any other code
    // leaves it open, to be tried again the next time pre-detection runs.
    if (code == 0 || code == kResolveOpenFailed || code == kResolveReadFailed || code == kResolveNoAutoScript) {
      entry.done = true;
    }
  }
  {
    Vek::CAutoLock guard(lock_);
    // If hosts were added meanwhile, writing the copy back would erase them. The results are
    // dropped instead, and the flag, still set, brings a new run.
    if (!new_pre_detect_hosts_) Cache(index).pre_detect = std::move(copy);
  }
  if (!event_log_.IsDisabled()) {
    event_log_.AddEntry(wNet::event_log::kProxyPreDetect, wNet::event_log::kProxyDetectionSubSource,
                        ns_event_log::EventLogPhase_End);
  }
}

// ---- configuration sources ----

void ProxyProvider::CVorlProxyDetectThread::SetPacScriptAll(const std::string& url, bool need_cache,
                                                           int32_t winhttp_type, int32_t script_type) {
  (void)winhttp_->SetPacScript(url, need_cache, winhttp_type);
  (void)wininet_->SetPacScript(url, need_cache, winhttp_type);
  (void)script_->SetPacScript(url, need_cache, script_type);
}

// Tries the sources in a fixed order: the DAL configuration if that mode is on and it has one,
// then settings given by the application, then those of Windows or Firefox. Whichever answers,
// config_obtained_ is set afterwards, even if the outcome is direct.
void ProxyProvider::CVorlProxyDetectThread::GetCurrentProxyConfig(ProxyConfig& config) {
  if (!event_log_.IsDisabled()) {
    event_log_.AddEntry(wNet::event_log::kProxyConfigRead, wNet::event_log::kProxyDetectionSubSource,
                        ns_event_log::EventLogPhase_Begin);
  }
  bool dal = false;
  bool app = false;
  {
    Vek::CAutoLock guard(lock_);
    dal = dal_mode_;
    app = app_config_given_;
  }
  if (dal && GetConfigFromDAL(config)) {
    UpdateConfigTelemetry(config);
    Vek::CAutoLock guard(lock_);
    config_obtained_ = true;
  } else if (app) {
    GetCurrentProxyConfig_Vorl(config);
    Vek::CAutoLock guard(lock_);
    config_obtained_ = true;
  } else {
    GetCurrentProxyConfig_Win(config);
    proxy_env::instance().set_browser_type(GetBrowserType());
    UpdateConfigTelemetry(config);
    {
      Vek::CAutoLock guard(lock_);
      config_obtained_ = true;
    }
    // Nothing came from the shared object in this branch, so the settings just read are stored
    // there for its next reader.
    if (dal) (void)ConfigMode()->SetConfig(config);
  }
  if (!event_log_.IsDisabled()) {
    Vek::WValue::Dict params;
    if (config.has_pac_url()) params.Set("pac_url", config.pac_url().spec());
    params.Set("auto_detect", config.auto_detect()).Set("ff_auto_detect", config.IsFFAutoDetect());
    const ProxyConfig::ProxyRules& rules = config.proxy_rules();
    if (rules.type != ProxyConfig::ProxyRules::TYPE_NO_RULES) {
      params.Set("rule_type", static_cast<int>(rules.type));
      // The first valid server in this order describes the configuration in the log. The single
      // proxy is considered only when the rules are of that type.
      const ProxyServer* candidates[] = {rules.type == ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY ? &rules.single_proxy
                                                                                                 : nullptr,
                                         &rules.proxy_for_http, &rules.proxy_for_https, &rules.fallback_proxy,
                                         &rules.proxy_for_ftp};
      for (const ProxyServer* server : candidates) {
        if (server != nullptr && server->is_valid()) {
          AddSchemeFlags(params, *server);
          break;
        }
      }
    }
    event_log_.AddEntry(wNet::event_log::kProxyConfigRead, wNet::event_log::kProxyDetectionSubSource,
                        ns_event_log::EventLogPhase_End, params);
  }
}

bool ProxyProvider::CVorlProxyDetectThread::GetConfigFromDAL(ProxyConfig& config) {
  // False lets the caller go on to the next source. The resolvers are touched only after this
  // check and only with non-empty values.
  if (!ConfigMode()->GetConfig(config)) return false;
  const std::string url = ConfigMode()->GetPacUrl();
  const std::string content = ConfigMode()->GetPacContent();
  if (!url.empty()) SetPacScriptAll(url, false, 0, 0);
  if (!content.empty()) {
    winhttp_->SetPacContent(content);
    wininet_->SetPacContent(content);
    script_->SetPacContent(content);
  }
  return true;
}

void ProxyProvider::CVorlProxyDetectThread::GetCurrentProxyConfig_Vorl(ProxyConfig& config) {
  // Held for the whole method because app_config_ can be replaced from another thread while its
  // strings are converted.
  Vek::CAutoLock guard(lock_);
  if (app_config_.auto_detect_ != 0) {
    WLOG(3, "Pd2hYt5KcM3", << "GetCurrentProxyConfig_Vorl, as AUTO-DETECT");
    config.set_auto_detect(true);
  }
  if (!app_config_.proxy_.IsEmpty()) {
    WLOG(3, "Pd6nBq9LxE1", << "GetCurrentProxyConfig_Vorl, Named proxy:*****");
    config.proxy_rules().ParseRulesText(Vek::WideToUtf8(app_config_.proxy_.view()));
  }
  if (!app_config_.proxy_bypass_.IsEmpty()) {
    WLOG(3, "Pd9cVr3MwA7", << "GetCurrentProxyConfig_Vorl, By pass:*****");
    config.proxy_rules().bypass_rules = Vek::WideToUtf8(app_config_.proxy_bypass_.view());
  }
  if (app_config_.pac_url_.IsEmpty()) {
    config.set_pac_url(GURL());
    // The empty URL is passed to the resolvers too, and the cache argument then follows the
    // auto-detect setting.
    SetPacScriptAll(std::string(), app_config_.auto_detect_ != 0, 0, kBrowserTypeIE);
  } else {
    WLOG(3, "Pd1gSx4PzH8", << "GetCurrentProxyConfig_Vorl, PAC URL:*****");
    const std::string url = Vek::WideToUtf8(app_config_.pac_url_.view());
    config.set_pac_url(GURL(url));
    SetPacScriptAll(url, true, 0, kBrowserTypeIE);
  }
}

// Returns 1 if Firefox supplied auto-detect, manual rules or a PAC URL, and 0 if it supplied none
// or could not be read; error tells these two cases apart. On an error the configuration is reset
// to its default.
int ProxyProvider::CVorlProxyDetectThread::GetCurrentProxyConfig_FireFox(ProxyConfig& config, int& error) {
  uint32_t flags = 0;
  std::string pacUrl;
  std::string manual;
  std::string bypass;
  error = xqv::get_proxy_config_from_firefox(flags, pacUrl, manual, bypass);
  if (error != 0) {
    config = ProxyConfig();
    return 0;
  }
  int answer = 0;
  if (!manual.empty()) WLOG(3, "Pd5wDe8RnU2", << "GetCurrentProxyConfig_FireFox, proxy:*****");
  if (!bypass.empty()) WLOG(3, "Pd7kFm2QvT4", << "GetCurrentProxyConfig_FireFox, by-pass:*****");
  if (!pacUrl.empty()) WLOG(3, "Pd3jGp6YcW9", << "GetCurrentProxyConfig_FireFox, PAC URL:*****");
  const bool autoDetect = (flags & xqv::kProxyFlagAutoDetect) != 0;
  if (autoDetect) {
    WLOG(3, "Pd8aHs1NbK5", << "GetCurrentProxyConfig_FireFox, auto-detect");
    config.set_auto_detect(true);
    config.SetAsFFAutoDetect(true);
    answer = 1;
  }
  const std::string rules = TrimLeadingSeparators(manual);
  if (!rules.empty()) {
    config.proxy_rules().ParseRulesText(rules);
    // Bypass rules have meaning only beside manual rules, so they are cleared when there are none.
    config.proxy_rules().bypass_rules = bypass;
    answer = 1;
  } else {
    config.proxy_rules().bypass_rules.clear();
  }
  if (!pacUrl.empty()) {
    config.set_pac_url(GURL(pacUrl));
    SetPacScriptAll(pacUrl, true, 0, kBrowserTypeFirefox);
    answer = 1;
  } else {
    config.set_pac_url(GURL());
    SetPacScriptAll(std::string(), autoDetect, 0, kBrowserTypeFirefox);
  }
  return answer;
}

// Chooses between the Firefox and the Windows settings by the browser type, guessing the type from
// the default browser when it is unknown. Firefox settings that contain nothing, with no error,
// also lead on to the Windows settings.
void ProxyProvider::CVorlProxyDetectThread::GetCurrentProxyConfig_Win(ProxyConfig& config) {
  std::string path;
  const int browser = xqv::get_default_browser(path, false);
  int32_t previous = 0;
  {
    Vek::CAutoLock guard(lock_);
    // The value from before the guess is kept, because an explicitly set Firefox and a guessed one
    // are treated differently below.
    previous = browser_type_;
    if (browser_type_ == wBrowserType_Unknown) {
      if (browser == xqv::kBrowserFirefox) {
        browser_type_ = wBrowserType_Firefox;
      } else if (browser == xqv::kBrowserOther) {
        browser_type_ = EndsWithNoCase(path, "chrome.exe")     ? wBrowserType_Chrome
                        : EndsWithNoCase(path, "Launcher.exe") ? wBrowserType_Launcher
                                                               : wBrowserType_Other;
      }
    }
  }
  if (previous == wBrowserType_Firefox || (previous == wBrowserType_Unknown && browser == xqv::kBrowserFirefox)) {
    int error = 0;
    const int given = GetCurrentProxyConfig_FireFox(config, error);
    // With Firefox set explicitly, an error other than the two profile ones ends here with the
    // default configuration. With a guessed Firefox the same error falls through to Windows.
    if (previous == wBrowserType_Firefox && error != 0 && error != kFirefoxNoProfile && error != kFirefoxOpenFailed) {
      WLOG(3, "Pd4bJu7XeQ1", << "GetCurrentProxyConfig_Win, browser is FF (from web), no proxy, and no detect for IE.");
      return;
    }
    if (error == kFirefoxNoProfile || error == kFirefoxOpenFailed) {
      WLOG(1, "Pd6cKv9ZfR3", << "GetCurrentProxyConfig_Win, browser is FF (from web),firefox profile error:" << error);
    }
    if (given != 0) {
      WLOG(3, "Pd2dLw1AgS5", << "GetCurrentProxyConfig_Win, def browser is FF, no detect for IE.");
      return;
    }
  }
  // The call allocates these three strings and the caller owns them, which is why they are
  // released with GlobalFree at the end. Any return added after a successful call has to release
  // them as well.
  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie;
  if (win::WinHttpGetIEProxyConfigForCurrentUser(&ie) == 0) {
    WLOG(1, "Pd9eMx3BhT7",
         << "GetCurrentProxyConfig_Win, API call WinHttpGetIEProxyConfigForCurrentUser failed, error code:"
         << ::GetLastError());
    config = ProxyConfig();
    return;
  }
  if (ie.fAutoDetect != 0) {
    WLOG(3, "Pd1fNy5CjU9", << "GetCurrentProxyConfig_Win, as AUTO-DETECT");
    config.set_auto_detect(true);
  }
  if (ie.lpszProxy != nullptr && *ie.lpszProxy != 0) {
    // The text may carry "user:password@": it is never logged.
    WLOG(3, "Pd3gPz7DkV1", << "GetCurrentProxyConfig_Win, Named proxy:*****");
    config.proxy_rules().ParseRulesText(Vek::WideToUtf8(ie.lpszProxy));
  }
  if (ie.lpszProxyBypass != nullptr && *ie.lpszProxyBypass != 0) {
    WLOG(3, "Pd5hQa9ElW3", << "GetCurrentProxyConfig_Win, By pass:*****");
    config.proxy_rules().bypass_rules = Vek::WideToUtf8(ie.lpszProxyBypass);
  }
  if (ie.lpszAutoConfigUrl != nullptr && *ie.lpszAutoConfigUrl != 0) {
    const std::string url = Vek::WideToUtf8(ie.lpszAutoConfigUrl);
    config.set_pac_url(GURL(url));
    SetPacScriptAll(url, true, 0, kBrowserTypeIE);
  } else {
    config.set_pac_url(GURL());
    SetPacScriptAll(std::string(), ie.fAutoDetect != 0, 0, kBrowserTypeIE);
  }
  {
    Vek::CAutoLock guard(lock_);
    // Once the Windows settings have been used, later refreshes skip the Firefox reader until
    // SetBrowserType changes the type.
    browser_type_ = wBrowserType_Other;
  }
  ::GlobalFree(ie.lpszAutoConfigUrl);
  ::GlobalFree(ie.lpszProxy);
  ::GlobalFree(ie.lpszProxyBypass);
}

void ProxyProvider::CVorlProxyDetectThread::UpdateConfigTelemetry(const ProxyConfig& config) {
  const ProxyConfig::ProxyRules& rules = config.proxy_rules();
  // The weakest choices come first and are overridden below: a PAC URL wins over manual rules, and
  // these win over auto-detect. Auto-detect together with a single proxy is therefore recorded as
  // 4, not 3.
  uint8_t kind = config.auto_detect() ? kSettingsAutoDetect : kSettingsDirect;
  if (config.has_pac_url()) {
    kind = kSettingsPacUrl;
  } else if (rules.type == ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY) {
    kind = kSettingsSingleProxy;
  } else if (rules.type == ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME) {
    // Only one kind can be recorded, so HTTP is preferred, then the fallback, then HTTPS. If none
    // of the three is valid, for example with only an FTP proxy, the auto-detect or direct kind
    // stays.
    if (rules.proxy_for_http.is_valid()) {
      kind = kSettingsHttpProxy;
    } else if (rules.fallback_proxy.is_valid()) {
      kind = kSettingsFallbackProxy;
    } else if (rules.proxy_for_https.is_valid()) {
      kind = kSettingsHttpsProxy;
    }
  }
  proxy_env::instance().set_proxy_settings(kind);
  proxy_env::instance().set_browser_type(GetBrowserType());
}

}  // namespace VorlProxy
