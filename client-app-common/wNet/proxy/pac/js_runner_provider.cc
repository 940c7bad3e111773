/*
 * Finds the proxies for a host and keeps the answers in a cache that its callers share. Callers
 * either wait for a detection or have a sink called later; both send a message to one worker
 * thread, where _detect does the work. It tries the cache, the scripts already downloaded, then
 * Firefox's settings or WinHTTP, and last the browser's configuration, from which it downloads
 * scripts for later calls. A waiting caller gets its answer through the cache, not through the
 * message. m_lock guards the scripts and m_cache_lock the cache; where both are needed, m_lock is
 * taken first.
 */
#include "wNet/proxy/pac/js_runner_provider.h"

#include <algorithm>
#include <sstream>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/event_log.h"
#include "win/os_version.h"
#include "wNet/proxy/pac/engine/pac_engine.h"
#include "wNet/proxy/pac/ins_parser.h"
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/pac/pac_download.h"
#include "wNet/proxy/pac/proxy_lookups.h"
#include "wNet/proxy/pac/settings_readers.h"
#include "wnetutils/url_mask.h"

namespace xqv {

namespace {

// Settings of the operating-system facts the service's environment bits come from.
constexpr const char* kJsproxyVersionKey = "os.jsproxy_version";  // "major.minor.build.revision"
constexpr const char* kOsVersionKey = "os.version";               // "major.minor", default the OS's
constexpr const char* kProductTypeKey = "os.product_type";        // default 1 (workstation)
constexpr const char* kIs64BitKey = "os.is_64bit";                // default true
constexpr int64_t kDefaultProductType = 1;
constexpr uint32_t kJsproxyMajor8 = 8;

// Detection sources.
constexpr int kDetectFromDefault = 0;
// These two values are compared by name in _detect; any other value is handled like the default.
// IE and default differ only in which browser configuration is read.
constexpr int kDetectFromIE = 1;
constexpr int kDetectFromFirefox = 2;

// Allocated once and never freed, so the mutex is still usable by code that runs while static
// objects are being destroyed.
std::recursive_mutex& InstanceLock() {
  static auto* mu = new std::recursive_mutex();
  return *mu;
}
// Written only under InstanceLock(). It is atomic because existing() reads it without that lock.
std::atomic<js_runner_provider_t*> g_instance{nullptr};

// Script texts may carry credentials and are long: the log gets their length and digest only.
std::string ScriptForLog(const std::string& script) { return pac_engine::ScriptDigest(script); }

// Brings both separators to one form for the cache: "PROXY a:1,DIRECT" becomes "PROXY a:1;DIRECT".
std::string ReplaceCommas(std::string answer) {
  std::replace(answer.begin(), answer.end(), ',', ';');
  return answer;
}

// Trims separators at both ends only: ";;A;B;" gives "A;B", and a text of nothing but semicolons
// gives an empty string.
std::string StripSemicolons(const std::string& text) {
  size_t b = text.find_first_not_of(';');
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(';');
  return text.substr(b, e - b + 1);
}

// The Firefox path's entries as an answer text. A DIRECT entry is written "DIRECT".
std::string EntriesToAnswer(const std::vector<proxy_entry_t>& entries) {
  std::string out;
  for (const proxy_entry_t& entry : entries) {
    if (!out.empty()) out += ";";
    if (entry.kind == kProxyDirect) {
      out += "DIRECT";
      continue;
    }
    // Both SOCKS kinds are written with the same keyword, so the answer text no longer tells them
    // apart. Kinds not named here come out as PROXY.
    out += entry.kind == kProxyFtp ? "FTP " : (entry.kind == kProxySocks || entry.kind == kProxySocks5) ? "SOCKS "
                                                                                                      : "PROXY ";
    out += entry.host + ":" + std::to_string(entry.port);
  }
  return out;
}

// Reads up to four dotted numbers. Missing parts at the end are accepted: "8.0.7601" gives 8, 0,
// 7601, 0. Parts after the first missing one are not written, so the caller must pass a zeroed
// array. An empty setting or a part that does not start as a number returns false.
bool ReadJsproxyVersion(uint32_t parts[4]) {
  std::string text = platform::settings::GetString(kJsproxyVersionKey);
  if (text.empty()) return false;
  std::istringstream in(text);
  for (int i = 0; i < 4; ++i) {
    parts[i] = 0;
    std::string piece;
    if (!std::getline(in, piece, '.')) break;
    try {
      parts[i] = static_cast<uint32_t>(std::stoul(piece));
    } catch (...) {
      return false;
    }
  }
  return true;
}

// The setting wins over the real system version. The result is empty when neither is available,
// which matches no version test.
std::string OsVersionText() {
  std::string text = platform::settings::GetString(kOsVersionKey);
  if (!text.empty()) return text;
  win::OsVersionInfo info;
  if (win::RtlGetVersion(&info) != 0) return {};
  return std::to_string(info.major) + "." + std::to_string(info.minor);
}

}  // namespace

// ---- messages -------------------------------------------------------------------------------

// One detection; carries copies of everything it needs, so a sender that stopped waiting leaves
// nothing of its own behind.
class js_runner_provider_t::detect_msg_t : public thread_msg_t {
 public:
  detect_msg_t(js_runner_provider_t* service, std::string host, std::string url, ref_auto_ptr<js_runner_sink> sink,
               thread_wrapper_t* listen_thread, int detect_from, ns_event_log::EventLogWithSource* source)
      : thread_msg_t(kDetectMsgType),
        m_service(service),
        m_host(std::move(host)),
        m_url(std::move(url)),
        m_sink(std::move(sink)),
        m_listen_thread(listen_thread),
        m_detect_from(detect_from),
        m_has_source(source != nullptr) {
    // Only the source is copied into the message's own event log; the caller's writer is not kept,
    // as it may be gone when the worker gets here. m_has_source lets on_message pass null when
    // there was no writer.
    if (source != nullptr) m_event_log.UpdateSource(source->GetSource());
  }

  void on_message() override;

 private:
  // Not owned. destroy() stops the worker threads before it deletes the service, so a running
  // message does not outlive it.
  js_runner_provider_t* m_service;
  std::string m_host;
  std::string m_url;
  ref_auto_ptr<js_runner_sink> m_sink;
  // Not owned, so the thread object must exist until the result has been posted. Null means that
  // the sink is called on the worker thread.
  thread_wrapper_t* m_listen_thread;
  int m_detect_from;
  // Nonzero lets the cache answer by host alone, whatever URL the entry was stored for.
  int m_skip_url_match = 1;
  ns_event_log::EventLogWithSource m_event_log;
  bool m_has_source;
};

// Carries a finished answer to the listener's thread. The sink is asked about cancellation again
// on arrival, since it may have been cancelled while the message was queued.
class js_runner_provider_t::js_notify_msg_t : public thread_msg_t {
 public:
  js_notify_msg_t(std::string answer, ref_auto_ptr<js_runner_sink> sink)
      : thread_msg_t(kNotifyMsgType), m_answer(std::move(answer)), m_sink(std::move(sink)) {}
  void on_message() override {
    if (m_sink->is_cancelled()) {
      WLOG(3, "Qe2wR6tYu1I", << "js_notify_msg_t::on_message has been cancel");
      return;
    }
    m_sink->on_detect_result(m_answer);
  }

 private:
  std::string m_answer;
  ref_auto_ptr<js_runner_sink> m_sink;
};

void js_runner_provider_t::detect_msg_t::on_message() {
  std::string answer;
  (void)m_service->_detect(m_url, m_host, answer, m_detect_from, m_skip_url_match,
                           m_has_source ? &m_event_log : nullptr);
  // sync_detect sends no sink. Its answer is already in the cache, where it looks once the message
  // is done.
  if (!m_sink) return;
  if (m_sink->is_cancelled()) {
    WLOG(3, "Op3aS7dFg2H", << "js_runner_provider_t::detect_msg_t::on_message() has been cancel");
    return;
  }
  if (m_listen_thread != nullptr) {
    WLOG(3, "Jk4lZ8xCv3B", << "js_runner_provider_t::detect_msg_t::on_message() has listen thread "
                            << m_listen_thread->thread_id());
    ref_auto_ptr<thread_msg_t> notify(new js_notify_msg_t(answer, m_sink));
    if (m_listen_thread->post_msg(notify) != kThreadMsgOk) {
      WLOG(1, "Nm5qW9eRt4Y",
           << "js_runner_provider_t::detect_msg_t::on_message() cannot post message to listen thread, try delive in the timer");
      // A refused post is tried again by timer when this code already runs on the listen thread,
      // the one that the timer is created for.
      if (m_listen_thread->is_current()) deferred_timer_msg_deliver_t::deliver(m_listen_thread, notify);
    }
    return;
  }
  WLOG(3, "Ui6oP1aSd5F",
       << "js_runner_provider_t::detect_msg_t::on_message() has no listen thread and will callback in JS run thread");
  m_sink->on_detect_result(answer);
}

deferred_timer_msg_deliver_t::deferred_timer_msg_deliver_t(thread_wrapper_t* thread, ref_auto_ptr<thread_msg_t> msg)
    : m_thread(thread), m_msg(std::move(msg)), m_timer(thread, this) {}

// The deliverer owns itself. It is deleted here when the timer does not start, and otherwise by
// on_timer after a successful post, so no caller may keep a pointer to it.
void deferred_timer_msg_deliver_t::deliver(thread_wrapper_t* thread, ref_auto_ptr<thread_msg_t> msg) {
  auto* deliverer = new deferred_timer_msg_deliver_t(thread, std::move(msg));
  if (!deliverer->m_timer.start(js_runner_provider_t::kDeferredRetryMs, true)) delete deliverer;
}

void deferred_timer_msg_deliver_t::on_timer(timer_elem_t* /*timer*/) {
  // A refused post returns with the timer and the object left in place for another attempt.
  if (m_thread->post_msg(m_msg) != kThreadMsgOk) return;
  m_timer.stop();
  // Must remain the last statement: the timer and the message are members and are gone after it.
  delete this;
}

// ---- life cycle -----------------------------------------------------------------------------

js_runner_provider_t* js_runner_provider_t::instance() {
  thread_mgr_t* manager = thread_mgr_t::instance(true);
  thread_wrapper_t* thread = manager->find_by_type(kThreadType);
  std::lock_guard<std::recursive_mutex> guard(InstanceLock());
  // Looked up again under the lock, because another caller may have started the thread between the
  // first lookup and this point. Without the second look two workers could be spawned.
  if (thread == nullptr) thread = manager->find_by_type(kThreadType);
  if (thread == nullptr) {
    thread = manager->spawn(kThreadFlags, kThreadQueueSize, kThreadType, true, kThreadName, kThreadStack, false,
                            nullptr);
    // Callers must handle null: without a worker thread no service is created, and a later call
    // tries again.
    if (thread == nullptr) return nullptr;
  }
  js_runner_provider_t* service = g_instance.load();
  if (service == nullptr) {
    service = new js_runner_provider_t(thread);
    g_instance.store(service);
  }
  return service;
}

// Unlike instance(), this creates nothing and returns null before the first instance() call and
// after destroy().
js_runner_provider_t* js_runner_provider_t::existing() { return g_instance.load(); }

void js_runner_provider_t::destroy() {
  WLOG(3, "Cv7bN2mQw6E", << "js_runner_provider_t::destroy()");
  std::lock_guard<std::recursive_mutex> guard(InstanceLock());
  js_runner_provider_t* service = g_instance.load();
  if (service == nullptr) return;
  // The threads must stop before the service is deleted, because queued and running messages hold
  // a plain pointer to it. The lock keeps instance() from creating a new service in between.
  thread_mgr_t::instance(true)->stop_threads_by_type(kThreadType);
  g_instance.store(nullptr);
  delete service;
}

// Collects the environment facts as bits. The constructor calls it once, so later changes to these
// settings have no effect on a living service. _detect uses the bits to decide what it tells
// WinHTTP about scripts already tried.
uint32_t js_runner_provider_t::probe_sys_env() {
  uint32_t env = 0;
  uint32_t version[4] = {0, 0, 0, 0};
  if (ReadJsproxyVersion(version)) {
    WLOG(3, "Rt8yU3iOp7W", << "js_runner_provider_t::js_runner_provider_t() jsproxy version major=" << version[0]
                            << " minor=" << version[1] << " build_number=" << version[2]
                            << " revision_number=" << version[3]);
    if (version[0] == kJsproxyMajor8) env |= kEnvJsproxy8;
  }
  // An exact text comparison: "6.1" sets the bit, "6.1.7601" does not.
  if (OsVersionText() == "6.1") env |= kEnvWin7;
  int64_t product = platform::settings::GetInt(kProductTypeKey, kDefaultProductType);
  if (product == 2 || product == 3 || product == 5 || product == 19) env |= kEnvServerProduct;
  if (platform::settings::GetBool(kIs64BitKey, true)) env |= kEnv64Bits;
  return env;
}

js_runner_provider_t::js_runner_provider_t(thread_wrapper_t* thread)
    : m_js_thr(thread), m_timer(thread, this), m_run_sys_env(probe_sys_env()) {
  WLOG(3, "As9dF4gHj8R", << "js_runner_provider_t::js_runner_provider_t() os_version=" << OsVersionText()
                          << " product_type=" << platform::settings::GetInt(kProductTypeKey, kDefaultProductType)
                          << " cached_tm=" << m_cached_tms << " m_cached_tms=" << m_cached_tms
                          << " m_run_sys_env=" << m_run_sys_env);
}

js_runner_provider_t::~js_runner_provider_t() {
  WLOG(3, "Zx1cV5bNm9T", << "js_runner_provider_t::~js_runner_provider_t() m_cached_tms=" << m_cached_tms);
}

// The service is itself a sink, so it has to implement this callback, but it has nothing to do
// with the answer.
void js_runner_provider_t::on_detect_result(const std::string& /*answer*/) {}

void* js_runner_provider_t::query_interface(uint64_t id) {
  if (id == kServiceInterfaceId) return this;
  // The cast must come before the conversion to void*, since the sink base may lie at another
  // address than the object itself. The receiver has to cast back to exactly the type belonging to
  // the id it asked for.
  if (id == kSinkInterfaceId) return static_cast<js_runner_sink*>(this);
  return nullptr;
}

// ---- callers --------------------------------------------------------------------------------

int js_runner_provider_t::sync_detect(ns_event_log::EventLogWithSource* source, const std::string& url,
                                      const std::string& host, std::string& answer, uint32_t timeout_ms,
                                      void* /*resolver*/, int detect_from) {
  const uint32_t start = ticks_drv_t::now();
  WLOG(3, "Bq2wE6rTy0U", << "js_runner_provider_t::sync_detect start url=" << wnetutils::MaskUrlForLog(url)
                          << " host=" << host << " timeout=" << timeout_ms
                          << " m_js_status=" << static_cast<uint32_t>(m_js_status.load()) << " skip_url_match=1"
                          << " detect_from=" << detect_from << " m_js_thr=" << (m_js_thr != nullptr));
  // Once auto-detection is known to be unavailable, Firefox callers are turned away without
  // looking in the cache or waking the worker. reset_cache() lifts this.
  if (m_js_status.load() == kStatusAutoUnavailable && detect_from == kDetectFromFirefox) return kSyncNoAnswer;
  if (m_js_thr == nullptr) return kSyncNoThread;
  if (_in_cache(url, host, std::string(), answer, 1)) return kSyncFound;
  const uint32_t spent = ticks_drv_t::elapsed(start);
  // The timeout covers the whole call, so time already used is taken off: 100 ms with 30 spent
  // leaves 70 for the worker. This test also keeps the unsigned subtraction below from wrapping to
  // a huge wait.
  if (spent >= timeout_ms) {
    WLOG(1, "Hs3dJ7kLz1X", << "js_runner_provider_t::sync_detect timeout " << timeout_ms);
    return kSyncTimeout;
  }
  ref_auto_ptr<thread_msg_t> msg(new detect_msg_t(this, host, url, nullptr, nullptr, detect_from, source));
  int rv = m_js_thr->send_msg(msg, timeout_ms - spent);
  if (rv != kThreadMsgOk) {
    WLOG(3, "Wd4fG8hJk2C", << "js_runner_provider_t::sync_detect finished rv=" << rv);
    if (rv == kThreadMsgTimeout) {
      WLOG(1, "Ty5gH9jKl3V", << "js_runner_provider_t::sync_detect timeout " << timeout_ms);
      return kSyncTimeout;
    }
    return kSyncNoAnswer;
  }
  // The message carries no answer back, so the cache is read again. A detection that ended without
  // an answer stored nothing, and the caller gets kSyncNoAnswer.
  return _in_cache(url, host, std::string(), answer, 1) ? kSyncFound : kSyncNoAnswer;
}

bool js_runner_provider_t::async_detect(ns_event_log::EventLogWithSource* source, const std::string& url,
                                        const std::string& host, ref_auto_ptr<js_runner_sink> sink,
                                        thread_wrapper_t* listen_thread, int detect_from) {
  // True means only that the message was queued; the answer reaches the sink later. After false
  // the sink is not called. The cache is not consulted here but on the worker, so even a known
  // answer arrives by callback.
  if (m_js_thr == nullptr) return false;
  ref_auto_ptr<thread_msg_t> msg(
      new detect_msg_t(this, host, url, std::move(sink), listen_thread, detect_from, source));
  return m_js_thr->post_msg(msg) == kThreadMsgOk;
}

// Forgets scripts, fallback flags and answers. Setting the status back to undetermined is what
// makes _detect read the browser configuration again. The two locks are taken one after the other,
// not nested; a script run holds m_lock, so this call waits until that run has ended.
void js_runner_provider_t::reset_cache() {
  m_js_status.store(kStatusUndetermined);
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto_detect_script.clear();
    auto_conf_script.clear();
    auto_detect_no_complete = 0;
    auto_conf_no_complete = 0;
    auto_conf_is_ins = false;
  }
  std::lock_guard<std::mutex> guard(m_cache_lock);
  m_cache.clear();
}

size_t js_runner_provider_t::cache_size() const {
  std::lock_guard<std::mutex> guard(m_cache_lock);
  return m_cache.size();
}

// ---- worker ---------------------------------------------------------------------------------

int js_runner_provider_t::_detect(const std::string& url, const std::string& host, std::string& answer,
                                  int detect_from, int skip_url_match, ns_event_log::EventLogWithSource* writer) {
  WLOG(3, "Lf6hJ0kZx4B", << "js_runner_provider_t::_detect url=" << wnetutils::MaskUrlForLog(url) << " host=" << host
                          << " m_js_status=" << static_cast<uint32_t>(m_js_status.load())
                          << " detect_from=" << detect_from << " skip_url_match=" << skip_url_match);
  if (_in_cache(url, host, std::string(), answer, skip_url_match)) return 0;
  // Notes which scripts were already tried in this call. The lookups below receive it, and it
  // keeps a freshly downloaded script from being run when its predecessor has just been tried.
  uint32_t already_detected = 0;
  if (m_js_status.load() == kStatusAutoUnavailable) {
    already_detected = kDetectedAutoScript;
  } else {
    // Held during the whole run, because _run gets the script by reference and reset_cache() could
    // otherwise clear it in the middle.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!auto_detect_script.empty()) {
      int rv = _run(url, host, auto_detect_script, false, answer, &auto_detect_no_complete, false);
      already_detected = kDetectedAutoScript;
      WLOG(3, "Mg7jK1lXc5N", << "js_runner_provider_t::_detect from auto_detect_script " << mask_proxy_text(answer));
      // Stored under an empty script key, the one that the lookups in sync_detect and _detect use.
      // _run has already stored the same answer under the script text as key.
      if (!answer.empty()) _insert(url, host, std::string(), answer, false);
      // Success ends the detection even with an empty answer, as when an .ins bypass list matches
      // the host. Nothing is cached in that case.
      if (rv == 0) return 0;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!auto_conf_script.empty()) {
      // Drops whatever the auto-detect script left behind, so that its text is not stored as this
      // script's answer.
      answer.clear();
      int rv = _run(url, host, auto_conf_script, false, answer, &auto_conf_no_complete, auto_conf_is_ins);
      already_detected += kDetectedConfScript;
      WLOG(3, "Nh8kL2zVb6M", << "js_runner_provider_t::_detect from auto_conf_script " << mask_proxy_text(answer));
      if (!answer.empty()) _insert(url, host, std::string(), answer, true);
      if (rv == 0) return 0;
    }
  }
  answer.clear();
  if (detect_from == kDetectFromFirefox) {
    std::vector<proxy_entry_t> entries;
    bool is_auto_detect = false;
    int rv = get_proxy_from_firefox(host, url, entries, is_auto_detect, already_detected);
    if (rv != 0) {
      WLOG(1, "Pj9lZ3xCn7Q", << "js_runner_provider_t::_detect failed with browser detect_from=" << detect_from
                              << " url=" << wnetutils::MaskUrlForLog(url) << " host=" << host << " rv=" << rv
                              << " is_auto_detect=" << is_auto_detect << " already_detected=" << already_detected);
      if (is_auto_detect && rv == kPacNoAutoScript) {
        // Remembered for the whole service: later Firefox callers of sync_detect return at once,
        // and _detect stops looking for an auto-detect script until reset_cache().
        m_js_status.store(kStatusAutoUnavailable);
        return kPacNoAutoScript;
      }
      // Only a refused script goes on to the browser configuration below. Other failures end the
      // detection with their own code.
      if (rv != kPacScriptRefused) return rv;
    } else {
      answer = EntriesToAnswer(entries);
      WLOG(3, "Rk0zX4cVm8W", << "js_runner_provider_t::_detect from proxy configuration " << entries.size() << " "
                              << mask_proxy_text(answer));
      _insert(url, host, std::string(), answer, true);
      return 0;
    }
  } else {
    // Applies only when all three bits are set and the server bit is not. Clearing
    // already_detected makes WinHTTP start as if no script had been tried, and also lets scripts
    // downloaded further down run again in this call.
    if ((m_run_sys_env & (kEnvJsproxy8 | kEnvWin7 | kEnv64Bits)) == (kEnvJsproxy8 | kEnvWin7 | kEnv64Bits) &&
        (m_run_sys_env & kEnvServerProduct) == 0) {
      already_detected = 0;
      WLOG(3, "Sl1xC5vBn9E", << "js_runner_provider_t::_detect try autoscript with get_proxy_with_winhttp on Win7 64bits IE8 "
                              << wnetutils::MaskUrlForLog(url) << " " << host << " " << already_detected << " "
                              << m_run_sys_env);
    }
    int rv = get_proxy_with_winhttp(host, url, answer, already_detected);
    if (rv != 0) {
      WLOG(1, "Tz2cV6bNm0R", << "js_runner_provider_t::_detect failed with get_proxy_with_winhttp rv=" << rv);
    } else {
      WLOG(3, "Ux3vB7nMq1T", << "js_runner_provider_t::_detect from get_proxy_with_winhttp " << mask_proxy_text(answer)
                              << " " << m_run_sys_env);
    }
    // Also reached after a failure; _insert ignores an empty answer, so a failed lookup without
    // text stores nothing.
    _insert(url, host, std::string(), answer, true);
    if (rv == 0) return 0;
  }
  // The browser configuration is read only while the status is undetermined. A finding of
  // unavailable or switched off therefore ends later calls here until reset_cache(). The 0
  // returned does not promise an answer; only the cache tells.
  if (m_js_status.load() != kStatusUndetermined) return 0;
  uint32_t flags = 0;
  std::string pac_url;
  std::string manual;
  std::string bypass;
  if (detect_from == kDetectFromFirefox) {
    (void)get_proxy_config_from_firefox(flags, pac_url, manual, bypass);
  } else if (detect_from == kDetectFromIE) {
    (void)get_proxy_config_from_IE(flags, pac_url, manual, bypass);
  } else {
    (void)get_proxy_configuration_from_default_browser(flags, pac_url, manual, bypass);
  }
  m_browser_flags = flags;
  if ((flags & kProxyFlagAutoDetect) != 0) {
    download_t download;
    download.set_event_log(writer);
    std::string location;
    if (download.detect_autoproxy_download(location) != kPacOk) {
      m_js_status.store(kStatusAutoUnavailable);
    } else {
      // The new script and its fallback flag have to change together under the lock, or the new
      // script would inherit the old one's switch to WinHTTP.
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      auto_detect_script = download.data();
      auto_detect_no_complete = 0;
      // A download that succeeds but brings no text counts as no auto-detection. A script with
      // text leaves the status undetermined, so the configuration can be read again later.
      if (auto_detect_script.empty()) {
        m_js_status.store(kStatusAutoUnavailable);
      } else {
        WLOG(3, "Vy4bN8mQw2Y", << "js_runner_provider_t::_detect auto_detect_script " << ScriptForLog(auto_detect_script));
        // Skipped when an auto-detect script was already tried in this call. The new text is still
        // kept, and the next detection uses it.
        if ((already_detected & kDetectedAutoScript) == 0) {
          answer.clear();
          (void)_run(url, host, auto_detect_script, false, answer, &auto_detect_no_complete, false);
          already_detected += kDetectedAutoScript;
          WLOG(3, "Wa5nM9qEr3U", << "js_runner_provider_t::_detect from auto_detect " << mask_proxy_text(answer));
          _insert(url, host, std::string(), answer, false);
        }
      }
    }
  } else {
    m_js_status.store(kStatusAutoOff);
  }
  if ((flags & kProxyFlagPacUrl) != 0 && !pac_url.empty()) {
    download_t download;
    download.set_event_log(writer);
    // The URL comes from the user's local settings: a local file is allowed.
    if (download.download(pac_url, true, true) == kPacOk) {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      auto_conf_script = download.data();
      auto_conf_no_complete = 0;
      // The location's ending decides how the text is read, not its content. The result is stored
      // next to the script because later runs see only the text.
      auto_conf_is_ins = is_ins_url(pac_url);
      if (!auto_conf_script.empty()) {
        WLOG(3, "Xs6mQ0wRt4I", << "js_runner_provider_t::_detect auto_conf_script " << ScriptForLog(auto_conf_script));
        if ((already_detected & kDetectedConfScript) == 0) {
          answer.clear();
          (void)_run(url, host, auto_conf_script, false, answer, &auto_conf_no_complete, auto_conf_is_ins);
          WLOG(3, "Yd7qW1eTy5O", << "js_runner_provider_t::_detect from auto_conf_script " << mask_proxy_text(answer));
          _insert(url, host, std::string(), answer, true);
        }
      }
    }
  }
  // Reports 0 whether or not the downloads or the script runs worked; an answer, if there is one,
  // is in the cache.
  return 0;
}

int js_runner_provider_t::_run(const std::string& url, const std::string& host, const std::string& script,
                               bool download, std::string& answer, int32_t* js_no_complete, bool is_ins) {
  WLOG(3, "Ze8wE2rYu6P", << "js_runner_provider_t::_run url=" << wnetutils::MaskUrlForLog(url) << " host=" << host
                          << " download=" << download << " js_no_complete="
                          << (js_no_complete != nullptr ? std::to_string(*js_no_complete) : std::string("null"))
                          << " is_ins=" << is_ins);
  if (is_ins) {
    // With download set, script is a location; otherwise it is the text itself. An .ins file needs
    // no script engine, so the WinHTTP fallback below does not concern it.
    int rv = download ? ins_runner_t().run(url, host, script, answer, false) : ins_runner_t(script).run(url, host, answer);
    if (rv == 0 && !answer.empty()) _insert(url, host, script, answer, false);
    return rv;
  }
  // *js_no_complete belongs to one script. While it is 0 the engine is used; once it is 1 the
  // engine is skipped and WinHTTP is asked straight away.
  if (js_no_complete == nullptr || *js_no_complete == 0) {
    js_runner_t runner(download ? std::string() : script);
    int rv = download ? runner.run(url, host, script, answer) : runner.run(url, host, answer);
    if (rv == 0) {
      _insert(url, host, script, answer, false);
      return 0;
    }
    if (js_no_complete == nullptr) return kPacOtherFailure;
    WLOG(1, "Af9eR3tUi7Q", << "js_runner_provider_t::_run failed to run JS engine to get result rv=" << rv
                            << " js_no_complete=" << *js_no_complete);
    // Only this code switches the script to WinHTTP, and the switch takes effect in this same
    // call. It lasts until a new script is downloaded or reset_cache() sets the flag to 0. Other
    // failures leave the flag alone, so the engine gets another chance next time.
    if (rv == kPacEngineFailed) *js_no_complete = 1;
  }
  if (*js_no_complete != 1) return kPacOtherFailure;
  (void)get_proxy_with_winhttp(host, url, answer, 0);
  if (!answer.empty()) {
    WLOG(3, "Bg0rT4yIo8W", << "js_runner_provider_t::_run get proxy by get_proxy_with_winhttp " << *js_no_complete
                            << " " << mask_proxy_text(answer));
    _insert(url, host, script, answer, false);
  }
  // The fallback counts as success even when WinHTTP gave nothing, so callers must look at answer
  // as well as at the return value.
  return 0;
}

// Milliseconds since stamp, correct across one wrap of the 32-bit counter: stamp 0xFFFFFFF0 and
// now 0x10 give 32. A difference above half the range means that the stamp lies ahead of the
// clock; it is then set to now and the age is 0. As this can write to a cache entry's stamp, such
// calls need m_cache_lock.
uint32_t js_runner_provider_t::elapsed(uint32_t& stamp) {
  const uint32_t now = ticks_drv_t::now();
  const uint32_t diff = now - stamp;
  if (diff > 0x80000000u) {
    stamp = now;
    return 0;
  }
  return diff;
}

// Adds an answer for the exact combination of script key, host and URL, or merges it into the
// entry already there. The caller's answer is replaced by what the cache now holds, so after a
// merge it can contain proxies from earlier runs. An empty answer changes nothing.
void js_runner_provider_t::_insert(const std::string& url, const std::string& host, const std::string& script_key,
                                   std::string& answer, bool in_front) {
  if (answer.empty()) return;
  std::string incoming = ReplaceCommas(answer);
  bool start_timer = false;
  {
    std::lock_guard<std::mutex> guard(m_cache_lock);
    auto it = std::find_if(m_cache.begin(), m_cache.end(), [&](const cache_entry_t& e) {
      return e.script_key == script_key && e.host == host && e.url == url;
    });
    if (it != m_cache.end()) {
      // The old list is passed with a closing semicolon, "PROXY a:1" as "PROXY a:1;", and
      // separators left over at the ends are stripped afterwards.
      std::string merged = merge_proxy_list(it->result + ";", incoming, in_front);
      it->result = StripSemicolons(merged);
      WLOG(3, "Ch1tY5uOp9E", << "js_runner_provider_t::_insert found in cache " << elapsed(it->stamp) << " "
                              << m_cached_tms << " " << wnetutils::MaskUrlForLog(it->url) << " " << it->host << " "
                              << mask_proxy_text(it->result));
      it->stamp = ticks_drv_t::now();
      answer = it->result;
    } else {
      m_cache.push_back(cache_entry_t{ticks_drv_t::now(), script_key, host, url, incoming});
      answer = incoming;
      start_timer = true;
    }
  }
  // Started after the cache lock is released, and only for a new entry, since an existing one
  // already had the timer started. The shorter of lifetime and sweep period is used, so a short
  // lifetime is not held up by a long period.
  if (start_timer && !m_timer.is_running()) m_timer.start(std::min<uint32_t>(m_cached_tms, kSweepPeriodMs), true);
}

bool js_runner_provider_t::_in_cache(const std::string& url, const std::string& host, const std::string& script_key,
                                     std::string& answer, int skip_url_match) {
  std::lock_guard<std::mutex> guard(m_cache_lock);
  for (cache_entry_t& entry : m_cache) {
    if (entry.script_key != script_key || entry.host != host) continue;
    // With skip_url_match set, the first entry of the host wins: an answer stored for one path
    // also serves another path on the same host. With 0 the URL must be equal too.
    if (skip_url_match == 0 && entry.url != url) continue;
    WLOG(4, "Di2yU6iPa0R", << "js_runner_provider_t::_in_cache found in cache " << elapsed(entry.stamp) << " "
                            << m_cached_tms << " " << wnetutils::MaskUrlForLog(entry.url) << " " << entry.host << " "
                            << mask_proxy_text(entry.result));
    answer = entry.result;
    // A hit renews the entry, so the lifetime counts from the last use. A host that is asked for
    // often enough keeps its answer until reset_cache().
    entry.stamp = ticks_drv_t::now();
    return true;
  }
  return false;
}

void js_runner_provider_t::on_timer(timer_elem_t* /*timer*/) { timer_work(); }

// Removes the entries that have not been used for m_cached_tms. Expiry happens only here:
// _in_cache does not check the age, so an entry past its lifetime is still served, and renewed,
// until a sweep takes it out.
void js_runner_provider_t::timer_work() {
  bool empty = false;
  {
    std::lock_guard<std::mutex> guard(m_cache_lock);
    for (auto it = m_cache.begin(); it != m_cache.end();) {
      uint32_t age = elapsed(it->stamp);
      if (age >= m_cached_tms) {
        WLOG(3, "Ej3uI7oSd1T", << "js_runner_provider_t::timer_work " << age << " " << m_cached_tms << " "
                                << wnetutils::MaskUrlForLog(it->url) << " " << it->host);
        it = m_cache.erase(it);
      } else {
        ++it;
      }
    }
    empty = m_cache.empty();
  }
  // An empty cache needs no sweeps. The next new entry in _insert starts the timer again.
  if (empty) m_timer.stop();
}

}  // namespace xqv
