// The host's asynchronous proxy module: its loader Vek::VekProxyModuleLoader and the faces it hands
// out (QXProxy::IQxProxyResolveService, QXProxy::IQxProxyEnterpriseAdapter).
//
// The module of this platform is a stand-in behind the setting "proxy_module.enabled". Loaded, it
// runs a resolve service on its own thread that answers from the settings, and an enterprise
// adapter whose values come from the settings:
//   "proxy_module.delay_ms"   milliseconds before each asynchronous answer (default 0);
//   "proxy_module.answers"    a JSON list of rules {"url_prefix", "code", "direct", "proxies":
//                             [{"scheme", "host", "port", "user", "password"}]}; the first rule whose
//                             prefix begins the URL answers; without one the answer is DIRECT;
//   "proxy_module.enterprise.<key>"  the enterprise settings ("ProxyDirectFirstFlag", ...).
// SetEnterpriseBoolean changes an enterprise setting and tells the observers of its key.
//
// Tests may install their own faces with InstallForTesting; installed faces win over the module.
//
// Any thread may call the loader and the faces. The faces of the loaded module live for the
// process; unloading stops the service thread and drops its unanswered resolutions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "veklib/cstring.h"

namespace QXProxy {

// Answer codes of a resolution.
enum eErrorCode : int32_t {
  eErrorCode_Success = 0,             // an answer (proxies or DIRECT)
  eErrorCode_Failed = 1,              // the resolution failed
  eErrorCode_Cancelled = 2,           // cancelled by CancelResolve
  eErrorCode_Timeout = 3,             // no answer within the time limit
  eErrorCode_ServiceUnavailable = 4,  // the module cannot resolve now
  eErrorCode_NoAnswer = 8,            // no answer has arrived yet
};

// One proxy of an answer. `scheme` is "DIRECT", "HTTP", "HTTPS", "SOCKS4", "SOCKS5" or "SOCKS".
struct qxProxyServer {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string user_name;  // empty when the answer carries no credentials
  std::string password;
};

struct qxProxyInfo {
  std::vector<qxProxyServer> proxies;
  bool direct = false;  // the answer is DIRECT

  void SetDirect() {
    proxies.clear();
    direct = true;
  }
  bool IsDirect() const { return direct; }
};

// The value record of a changed enterprise setting.
struct qxProxyFeatureValue {
  bool bool_value = false;
  int64_t int_value = 0;
  std::string text;
};

class IQxProxyFeatureObserver {
 public:
  virtual ~IQxProxyFeatureObserver() = default;
  // Called on the adapter's thread when the setting `key` changes.
  virtual void OnFeatureChanged(const std::string& key, const qxProxyFeatureValue& value) = 0;
};

class IQxProxyResolveService {
 public:
  // (key given to ResolveProxyAsync, answer, eErrorCode)
  using ResolveCallback = std::function<void(const std::string& key, const qxProxyInfo& info, int code)>;

  virtual ~IQxProxyResolveService() = default;
  // Starts a resolution; the callback later runs once on the service's thread. False when refused.
  virtual bool ResolveProxyAsync(const std::string& url, const std::string& method, ResolveCallback callback,
                                 const std::string& key) = 0;
  // Resolves within `timeout_ms`; false when no answer came.
  virtual bool ResolveProxySync(const std::string& url, const std::string& method, qxProxyInfo& info,
                                int timeout_ms) = 0;
  // Cancels the pending resolution of `key`; its callback does not run afterwards.
  virtual void CancelResolve(const std::string& key) = 0;
};

// Enterprise settings of the module, asked by key; kind 0 is a policy (with its number), kind 2 an
// experiment. Unknown keys answer false / 0.
class IQxProxyEnterpriseAdapter {
 public:
  virtual ~IQxProxyEnterpriseAdapter() = default;
  virtual bool GetBoolean(const std::string& key, int kind, int reserved, int policy) = 0;
  virtual int64_t GetInteger(const std::string& key, int kind, int reserved, int policy) = 0;
  virtual void AddObserver(const std::string& key, IQxProxyFeatureObserver* observer) = 0;
  virtual void RemoveObserver(const std::string& key, IQxProxyFeatureObserver* observer) = 0;
};

}  // namespace QXProxy

namespace Vek {

class VekProxyModuleLoader {
 public:
  // Whether the module can be loaded: the setting "proxy_module.enabled".
  static bool IsModuleAvailable();
  // Loads the module (the path is not used by the stand-in); false when it is not available.
  static bool DynamicLoadVorlProxyModule(const CStringT<wchar_t>& path);
  static void UnloadVorlProxyModule();
  // Writes "proxy_module.enterprise.<key>" and tells the loaded adapter's observers of `key`.
  static void SetEnterpriseBoolean(const std::string& key, bool value);
  // True while a module (or a test's installation) is active.
  static bool IsAsyncProxyEnabled();
  // The module's faces, or null while none is active.
  static QXProxy::IQxProxyResolveService* GetServiceProvider();
  static QXProxy::IQxProxyEnterpriseAdapter* GetEnterpriseAdapter();

  // Makes the loader answer with these faces (either may be null); both null deactivates it.
  static void InstallForTesting(QXProxy::IQxProxyResolveService* service, QXProxy::IQxProxyEnterpriseAdapter* adapter);
};

}  // namespace Vek
