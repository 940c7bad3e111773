// Proxy resolvers: which proxies a URL takes under the automatic configuration (WPAD or a PAC URL).
// `VorlProxy::ProxyResolver` is the abstract base (its virtual slots are in the order below);
// `ProxyResolverWinHttp` asks the WinHTTP auto-proxy service and keeps a health flag;
// `SyncProxyResolver` hands the URL to the PAC runner service and waits for its answer.
//
// The detection thread owns the resolvers and calls them on its own thread and on callers'
// threads: every member is thread-safe. The WinHttp resolver serialises its work under its one lock,
// held through one WinHTTP call, which its session's time-outs and the script run's bound limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veklib/critical.h"
#include "veklib/event_log.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/proxy_config.h"

namespace VorlProxy {

// Browser types the detection thread works with (the values the resolvers look at).
inline constexpr int32_t kBrowserTypeFirefox = 1;
inline constexpr int32_t kBrowserTypeIE = 4;

// Results of GetProxyForURL beyond the script codes of pac_answer.h.
inline constexpr int kResolveOk = 0;             // answered
inline constexpr int kResolveNoAnswer = -2;      // no answer
inline constexpr int kResolveNeedDoubleCheck = -3;  // DIRECT from WinHTTP, not yet double-checked
inline constexpr int kResolveNoAutoScript = 809;    // the configuration has no automatic script

// The PAC answer's entries appended to `info` as servers: kinds 1, 2 and 4 as HTTP, 3 HTTPS, 5
// SOCKS4, 6 SOCKS5; DIRECT and other kinds add nothing. No entries at all: DIRECT alone.
void AppendPacEntries(const std::vector<xqv::proxy_entry_t>& entries, ProxyInfo& info);

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  virtual void UpdateLogSource(ns_event_log::EventLogWithSource* source);
  // 0, -2, -3, 809 or an error of discovery, download, script or parser. `callback`, `request` and
  // `net_log` are not used.
  virtual int GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url, ProxyInfo* info,
                             void* callback, void* request, void* net_log) = 0;
  virtual std::string GetPacContent() = 0;
  virtual void SetPacContent(const std::string& content) = 0;
  virtual void SetDALMode(bool on) = 0;
  virtual void Reserved6(int /*unused*/) {}
  virtual void Reserved7() {}
  virtual void SetUseBackupPac(bool /*on*/) {}
  virtual void DisablePacCurlDownload(bool /*on*/) {}
  virtual void SetCachePACContentFlag(bool /*on*/) {}
  virtual void Reserved11() {}
  virtual int SetPacScript(const std::string& url, bool need_cache_pac_file, int32_t browser_type) = 0;
  virtual void Reserved13() {}
  virtual int IsGood() { return 1; }
  virtual void ResetGood() {}
  virtual void MarkDoubleCheck(bool /*changed*/) {}
  virtual void ResetCache() {}
  // Forwards to the proxy telemetry.
  virtual void RecordLatency(uint8_t kind, int64_t value);
  // Reports a resolver error event once while its kind stays among the last five reported.
  virtual void RecordError(int32_t event, int32_t code);

 protected:
  // Writes `type` with sub-source 14 to `source` when given.
  static void AddEvent(ns_event_log::EventLogWithSource* source, int32_t type, ns_event_log::EventLogPhase phase,
                       const Vek::WValue::Dict& params);

  Vek::CCritical log_lock_;
  ns_event_log::EventLogWithSource event_log_;
  bool has_log_source_ = false;
};

class ProxyResolverWinHttp : public ProxyResolver {
 public:
  // The session's time-outs.
  static constexpr int kResolveTimeoutMs = 2000;
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSendTimeoutMs = 2000;
  static constexpr int kReceiveTimeoutMs = 3000;
  static constexpr const char* kWpadUrl = "http://wpad/wpad.dat";

  ProxyResolverWinHttp() = default;
  ~ProxyResolverWinHttp() override;

  int GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url, ProxyInfo* info, void* callback,
                     void* request, void* net_log) override;
  std::string GetPacContent() override { return {}; }
  void SetPacContent(const std::string& /*content*/) override {}
  void SetDALMode(bool on) override;
  int SetPacScript(const std::string& url, bool need_cache_pac_file, int32_t browser_type) override;
  int IsGood() override;
  void ResetGood() override;
  void MarkDoubleCheck(bool changed) override;

  // The number of sessions opened so far (tests).
  int sessions_opened() const;

 private:
  void* session_ = nullptr;  // WinHTTP session, under lock_
  std::string pac_url_;
  bool dal_mode_ = false;
  mutable Vek::CCritical lock_;
  int32_t health_ = 1;
  int32_t double_check_ = 0;
  int sessions_opened_ = 0;
};

class SyncProxyResolver : public ProxyResolver {
 public:
  static constexpr uint32_t kDetectTimeoutMs = 5000;

  int GetProxyForURL(ns_event_log::EventLogWithSource* source, const std::string& url, ProxyInfo* info, void* callback,
                     void* request, void* net_log) override;
  std::string GetPacContent() override { return {}; }
  void SetPacContent(const std::string& /*content*/) override {}
  void SetDALMode(bool /*on*/) override {}
  int SetPacScript(const std::string& url, bool need_cache_pac_file, int32_t browser_type) override;
  void ResetCache() override;
  // The time-out of one detection (tests shorten it).
  void set_timeout_ms(uint32_t timeout_ms);

 private:
  mutable Vek::CCritical lock_;
  uint32_t timeout_ms_ = kDetectTimeoutMs;
  int32_t browser_type_ = 0;
};

}  // namespace VorlProxy
