// `VorlProxy::ProxyProvider`: the one process-wide object through which the library asks which
// proxies a URL must use, with the proxy credential store and the sink that reaches the request
// client.
//
// This is the provider's first face. Until background detection exists, answers come from a
// PAC-style text per URL scheme in the settings "proxy.stopgap.http" and "proxy.stopgap.https"
// ("PROXY 127.0.0.1:3128; DIRECT"); without such a text a query answers 0 (go direct), as a
// provider without detection does.
//
// Thread-safe: queries and credential operations run on the caller's thread (workers, main
// thread); the sink is read and written under the provider lock; the credential prompt reaches
// the sink on "main.thread.runner".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "veklib/sensitive_string.h"
#include "wNet/proxy/proxy_auth_info_store.h"
#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_host.h"
#include "wNet/wnet_export.h"

namespace VorlProxy {

// Implemented by the request client. Slot order is the interface.
class IProxyProviderSink {
 public:
  virtual ~IProxyProviderSink() = default;
  // After a proxy rejected credentials and none remain stored; on the main thread.
  virtual void PromptProxyCredentials(const Vek::CStringT<wchar_t>& host, unsigned port,
                                      const Vek::CStringT<wchar_t>& message) = 0;
  virtual int IsDetectWaitLimited() = 0;
  virtual int IsProxyDetectDisabled() = 0;
  // The key-value storage of saved credentials, or null.
  virtual void* GetCredentialStorage() = 0;
  virtual Vek::CStringT<wchar_t> GetSinkText() = 0;
  virtual void OnProxyDetectStatus() = 0;
};

class WNET_EXPORT ProxyProvider {
 public:
  // The settings keys of the answer texts per URL scheme.
  static constexpr const char* kStopgapHttpKey = "proxy.stopgap.http";
  static constexpr const char* kStopgapHttpsKey = "proxy.stopgap.https";

  static ProxyProvider& GetInstance();

  void SetSink(IProxyProviderSink* sink);
  IProxyProviderSink* GetSink();

  // Appends the proxy list for `url` (never clears it): each proxy with stored credentials or its
  // own, user name and password URL-encoded, then DIRECT unless the answer held one further on.
  // 1 proxies listed, 0 go direct.
  ProxyResult GetProxyForURL(const Vek::CStringT<char>& url, std::vector<Vek::ProxyHost_s>& list,
                             ns_event_log::EventLogWithSource* eventLog, int force);
  // 1 while answers are available.
  int IsProxyDetectComplete();

  // Stored credentials of a proxy, URL-encoded (empty when none); 1 when found and usable.
  ProxyResult GetAuthInfo(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                          Vek::CSensitiveStringT<char>& user, Vek::CSensitiveStringT<char>& password);
  // The proxy rejected these credentials (raw or URL-encoded). 1 when other stored credentials
  // remain to retry with; otherwise 0 and the sink is asked for new ones on the main thread.
  ProxyResult ProxyAuthFailed(ProxyType type, const Vek::CStringT<char>& host, unsigned port,
                              const Vek::CSensitiveStringT<char>& user, const Vek::CSensitiveStringT<char>& password);
  // The user's answer to the prompt; nothing is stored when cancelled.
  void UserInputUsernamePasswordForProxy(const Vek::CStringT<wchar_t>& host, unsigned port,
                                         const Vek::CStringT<wchar_t>& user,
                                         const Vek::CSensitiveStringT<wchar_t>& password, int cancelled);
  void ClearAuthInfo();

  ProxyAuthInfoStore& AuthInfoStore() { return auth_store_; }

  // Life cycle and detection control as the request client drives it. Detection itself is not
  // part of this provider yet: these keep what they are told so the client's calls have a target.
  void AfterInit(IProxyProviderSink* sink, int value);
  void BeforeTerm();
  void UpdateLogSource(const ns_event_log::EventLogSource& source);
  void InitPreDetectHosts(const std::vector<Vek::CStringT<char>>& hosts);
  std::vector<Vek::CStringT<char>> PreDetectHosts();
  void StartDetect(int value);
  void ResetProxyDetect(int fresh, int value);
  void ClearHostCache();
  // Times ResetProxyDetect ran (diagnostics and tests).
  int ResetCount();
  // Saved credentials. The store is in memory until the enciphered credential file exists; both
  // are then no-ops.
  void WriteAuthInfoToLocal() {}
  void ReadAuthInfoFromLocal() {}

 private:
  ProxyProvider() = default;
  // The answer for `url` as servers, or false when nothing is configured for its scheme.
  bool ResolveFromSettings(const Vek::CStringT<char>& url, ProxyInfo& info);

  Vek::CCritical lock_;
  IProxyProviderSink* sink_ = nullptr;
  std::vector<Vek::CStringT<char>> pre_detect_hosts_;
  ns_event_log::EventLogSource log_source_;
  int reset_count_ = 0;
  ProxyAuthInfoStore auth_store_;
};

}  // namespace VorlProxy
