// xqv::js_runner_provider_t: the PAC runner service. It tells which proxies a URL takes under
// automatic proxy configuration, on its own worker thread "vorl.js": it keeps the last WPAD script
// and the last configured PAC script (or .ins file) of the browser settings, runs them, falls back
// to the settings lookups (proxy_lookups.h), and keeps every answer in a result cache keyed by host
// (and URL) that lives 30 minutes past its last read, on the platform clock.
//
// One service per process, made by instance() and deleted by destroy() (the module object's
// start-up and shut-down). Callers ask through sync_detect from any thread; detections, script runs,
// downloads and the cache sweep run on the worker, one message at a time.
//
// Locks: a recursive mutex guards the two scripts and their flags and is held while a cached script
// runs; the result cache has a small lock of its own, so a caller's cache lookup never waits for a
// script run. m_js_status is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "ambit/xqv_thread.h"
#include "pelm/ref_count.h"

namespace ns_event_log {
class EventLogWithSource;
}

namespace xqv {

// Answers an interface id with the object's face for it, or null.
class queriable_it {
 public:
  virtual ~queriable_it() = default;
  virtual void* query_interface(uint64_t id) = 0;
};

// The result sink of an asynchronous detection. Reference-counted; called on the worker thread or
// on the listening thread the request named.
class js_runner_sink : public ref_count_it, public queriable_it {
 public:
  virtual void on_detect_result(const std::string& answer) = 0;
  virtual bool is_cancelled() = 0;
};

class js_runner_provider_t : public js_runner_sink, public timer_sink_it {
 public:
  // The thread manager's type of the worker thread, and its spawn arguments.
  static constexpr uint32_t kThreadType = 10;
  static constexpr uint32_t kThreadFlags = 0x1000002;
  static constexpr uint32_t kThreadQueueSize = 512;
  static constexpr uint32_t kThreadStack = 0xFFFFFFFF;
  static constexpr const char* kThreadName = "vorl.js";
  // Message types.
  static constexpr uint32_t kDetectMsgType = 1016;
  static constexpr uint32_t kNotifyMsgType = 0;
  // Interface ids answered by query_interface.
  static constexpr uint64_t kServiceInterfaceId = 0xD2714AE1ull;
  static constexpr uint64_t kSinkInterfaceId = (1ull << 32) | 0x7034D58Dull;
  // Lifetime of a cache entry past its last read, and the sweep period.
  static constexpr uint32_t kCachedTms = 1800000;
  static constexpr uint32_t kSweepPeriodMs = 1000;
  // The retry period of an answer that could not be posted to its listening thread.
  static constexpr uint32_t kDeferredRetryMs = 500;

  // Results of sync_detect.
  enum SyncDetectResult : int {
    kSyncFound = 0,     // an answer was found (in the cache or by a detection)
    kSyncTimeout = 1,   // the time-out passed before the worker answered
    kSyncNoThread = 2,  // no worker thread
    kSyncNoAnswer = 4,  // no source gave an answer
  };
  // Values of m_js_status.
  enum JsStatus : int32_t {
    kStatusUndetermined = 0,    // not yet determined
    kStatusAutoUnavailable = 2, // auto-detection unavailable
    kStatusAutoOff = 3,         // auto-detection switched off in the browser settings
  };
  // Bits of m_run_sys_env.
  static constexpr uint32_t kEnvJsproxy8 = 1;       // the system engine's major version is 8
  static constexpr uint32_t kEnvWin7 = 2;           // the OS version is 6.1
  static constexpr uint32_t kEnvServerProduct = 4;  // a server product type (2, 3, 5 or 19)
  static constexpr uint32_t kEnv64Bits = 8;         // a 64-bit system

  // The service, made on first call with its worker thread; null when the thread cannot be made.
  static js_runner_provider_t* instance();
  // Stops the worker and deletes the service. Idempotent.
  static void destroy();
  // The service when it exists, else null (never makes one).
  static js_runner_provider_t* existing();

  // Any thread. 0 answer found, 1 time-out, 2 no worker thread, 4 no answer. The whole wait, first
  // cache lookup included, stays within `timeout_ms` (platform clock). `resolver` is not used.
  // `detect_from`: 0 the default browser's settings, 1 Internet Explorer's, 2 Firefox's.
  [[nodiscard]] int sync_detect(ns_event_log::EventLogWithSource* source, const std::string& url,
                                const std::string& host, std::string& answer, uint32_t timeout_ms, void* resolver,
                                int detect_from);
  // Posts a detection whose answer goes to `sink` (on `listen_thread` when given, else on the
  // worker). A post refused by the queue answers false.
  bool async_detect(ns_event_log::EventLogWithSource* source, const std::string& url, const std::string& host,
                    ref_auto_ptr<js_runner_sink> sink, thread_wrapper_t* listen_thread, int detect_from);
  // Forgets the scripts, their flags and the cache; the status goes back to undetermined.
  void reset_cache();

  int32_t js_status() const { return m_js_status.load(); }
  void set_js_status(int32_t status) { m_js_status.store(status); }
  uint32_t run_sys_env() const { return m_run_sys_env; }
  size_t cache_size() const;
  bool sweep_running() const { return m_timer.is_running(); }
  thread_wrapper_t* thread() const { return m_js_thr; }

  // js_runner_sink: the service ignores answers and is never cancelled.
  void on_detect_result(const std::string& answer) override;
  bool is_cancelled() override { return false; }
  void* query_interface(uint64_t id) override;
  // timer_sink_it: the cache sweep, on the worker.
  void on_timer(timer_elem_t* timer) override;

  // Worker thread (tests call them through messages only).
  int _detect(const std::string& url, const std::string& host, std::string& answer, int detect_from,
              int skip_url_match, ns_event_log::EventLogWithSource* writer);
  int _run(const std::string& url, const std::string& host, const std::string& script, bool download,
           std::string& answer, int32_t* js_no_complete, bool is_ins);
  void _insert(const std::string& url, const std::string& host, const std::string& script_key, std::string& answer,
               bool in_front);
  bool _in_cache(const std::string& url, const std::string& host, const std::string& script_key, std::string& answer,
                 int skip_url_match);
  void timer_work();

  class detect_msg_t;
  class js_notify_msg_t;

 protected:
  ~js_runner_provider_t() override;

 private:
  struct cache_entry_t {
    uint32_t stamp = 0;
    std::string script_key;
    std::string host;
    std::string url;
    std::string result;
  };

  explicit js_runner_provider_t(thread_wrapper_t* thread);
  static uint32_t probe_sys_env();
  // Milliseconds since `stamp` on the wrapping counter; a difference above 2^31 resets the stamp.
  static uint32_t elapsed(uint32_t& stamp);

  thread_wrapper_t* m_js_thr;
  timer_elem_t m_timer;
  std::recursive_mutex m_lock;  // the scripts and their flags
  const uint32_t m_cached_tms = kCachedTms;
  std::atomic<int32_t> m_js_status{kStatusUndetermined};
  std::string auto_detect_script;
  int32_t auto_detect_no_complete = 0;
  std::string auto_conf_script;
  int32_t auto_conf_no_complete = 0;
  bool auto_conf_is_ins = false;
  uint32_t m_browser_flags = 0;
  const uint32_t m_run_sys_env;
  mutable std::mutex m_cache_lock;
  std::list<cache_entry_t> m_cache;
};

// Retries posting a message to the current thread every 500 ms until it succeeds, then deletes
// itself. Made and run on that thread.
class deferred_timer_msg_deliver_t : public timer_sink_it {
 public:
  static void deliver(thread_wrapper_t* thread, ref_auto_ptr<thread_msg_t> msg);
  void on_timer(timer_elem_t* timer) override;

 private:
  deferred_timer_msg_deliver_t(thread_wrapper_t* thread, ref_auto_ptr<thread_msg_t> msg);
  thread_wrapper_t* m_thread;
  ref_auto_ptr<thread_msg_t> m_msg;
  timer_elem_t m_timer;
};

}  // namespace xqv
