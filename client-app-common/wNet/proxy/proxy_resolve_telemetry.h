// Proxy telemetry: the process's proxy environment (`VorlProxy::proxy_env`) and the reports made
// from it (`VorlProxy::proxy_resolve_telemetry`): latency samples to the host's APM service and the
// proxy configuration event through the business-telemetry service (Telemetry/host_telemetry.h).
// Every missing outside service skips its report silently.
//
// Thread-safe: resolvers and the detection thread write the environment and report latencies and
// errors from their own threads (each field is atomic, the history and the name map sit under a
// small lock); the configuration event is sent on "main.thread.runner".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace VorlProxy {

// Which resolver answered last (proxy_env::resolver).
enum ProxyEnvResolver : uint8_t {
  kEnvResolverNone = 0,     // none yet
  kEnvResolverWinHttp = 1,  // the WinHTTP resolver
  kEnvResolverWinINet = 2,  // the WinINet resolver
  kEnvResolverSync = 3,     // the script runner service
};

// Kinds of resolver error events.
enum ProxyResolver_ERROR_EVENT : int32_t {
  kProxyResolverErrorWinHttp = 2,      // a WinHTTP resolution failed
  kProxyResolverErrorPacDownload = 3,  // a PAC download failed
};

// Latency kinds.
inline constexpr uint8_t kLatencyDetect1 = 1;        // detection thread, first kind
inline constexpr uint8_t kLatencyDetect2 = 2;        // detection thread, second kind
inline constexpr uint8_t kLatencyPacDownload = 3;    // a PAC download by the WinINet resolver
inline constexpr uint8_t kLatencyPacRun = 4;         // a PAC script run
inline constexpr uint8_t kLatencyWpadDiscovery = 7;  // a WPAD discovery by the WinINet resolver
inline constexpr uint8_t kLatencyWinHttp = 8;        // a WinHTTP resolution

class proxy_env {
 public:
  static proxy_env& instance();
  virtual ~proxy_env() = default;

  void set_resolver(uint8_t value) { Write(resolver_, value); }
  void set_browser_type(int32_t value) { Write(browser_type_, value); }
  void set_proxy_settings(uint8_t value) { Write(proxy_settings_, value); }
  void set_pac_cached(bool value) { Write(pac_cached_, value); }
  uint8_t resolver() const { return resolver_.load(); }
  int32_t browser_type() const { return browser_type_.load(); }
  uint8_t proxy_settings() const { return proxy_settings_.load(); }
  bool vorl_domain_in_predetect() const { return vorl_domain_in_predetect_.load(); }
  bool meeting_domain_in_predetect() const { return meeting_domain_in_predetect_.load(); }
  bool pac_cached() const { return pac_cached_.load(); }
  bool changed() const { return changed_.load(); }
  void clear_changed() { changed_.store(false); }
  // Back to the start values (tests).
  void reset();

 private:
  template <typename T>
  void Write(std::atomic<T>& field, T value) {
    if (field.exchange(value) != value) changed_.store(true);
  }
  std::atomic<uint8_t> resolver_{0};
  std::atomic<int32_t> browser_type_{0};
  std::atomic<uint8_t> proxy_settings_{0};
  std::atomic<bool> vorl_domain_in_predetect_{false};
  std::atomic<bool> meeting_domain_in_predetect_{false};
  std::atomic<bool> pac_cached_{false};
  std::atomic<bool> changed_{false};
};

class proxy_resolve_telemetry {
 public:
  // The configuration event's id at the business-telemetry service.
  static constexpr int32_t kConfigEventId = 5;
  // The telemetry service's dimension record of proxy samples.
  static constexpr int32_t kProxyDimensionId = 43;
  // The history of reported error kinds holds this many.
  static constexpr size_t kErrorHistory = 5;

  static proxy_resolve_telemetry& instance();

  // One latency sample (a 100-ns count divided by 1000) of a latency kind.
  void RecordLatency(uint8_t kind, int64_t value);
  // Reports the error event once while `event` stays among the last five kinds reported.
  void RecordError(int32_t event, int32_t code);
  // Posts the configuration event to "main.thread.runner"; it reads proxy_env when it runs.
  void fillProxyConfigEventsInfo(int32_t event, int32_t code, bool is_error);
  // Empties the history (tests).
  void reset();

  // The value mappings of the reports.
  static int32_t MapLatencyKind(uint8_t kind);
  static int32_t MapBrowserType(int32_t browser_type);
  static int32_t MapResolver(uint8_t resolver);
  static int32_t MapProxySettings(uint8_t settings);

 private:
  proxy_resolve_telemetry() = default;
  std::mutex lock_;
  std::map<uint8_t, std::string> metric_names_;
  int32_t history_[kErrorHistory] = {0, 0, 0, 0, 0};  // oldest first
};

}  // namespace VorlProxy
