// The shared proxy picture of the host's processes: the proxy configuration found by detection
// (with its PAC URL, PAC script text and flags) and the per-host cache of proxy answers, each held
// as a local copy and, in DAL mode, written through to the other processes of the user by the DAL
// mode object over the host's data sync (vekbiz/dal_ipc.h). A mode reads the shared copy once
// another process has filled it, else its local copy.
//
// Messages are JSON texts under the mode id "dal.mode.id.ProxyInfoMode.Legacy"; every text from
// outside is read bounded (size, depth) and a text that does not read changes nothing.
//
// Thread-safe: any thread may call the modes; each mode holds its own lock and takes the DAL
// object's lock inside it (mode lock first). Nothing is sent to the other processes while a
// mode's lock or the DAL object's lock is held (the per-query getters take them): a change is
// made under the lock and sent after it, in the order of the changes (each has a lock of its own
// for that order, taken before the others). The data sync calls the DAL object on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vekbiz/dal_ipc.h"
#include "veklib/critical.h"
#include "wNet/proxy/proxy_config.h"

namespace ns_dal {

inline constexpr const char* kProxyInfoModeId = "dal.mode.id.ProxyInfoMode.Legacy";
inline constexpr const char* kProxyConfigField = "dal.field.id.ProxyInfoMode.ProxyConfigMode.Legacy";
inline constexpr const char* kProxyHostCacheField = "dal.field.id.ProxyInfoMode.ProxyHostCacheMode.Legacy";

using HostCacheMap = std::map<std::string, VorlProxy::ProxyInfo>;

// The configuration text (PAC script text included; credentials never).
std::string ProxyConfigToText(const VorlProxy::ProxyConfig& config);
// False for a text that does not read; else `config` is a fresh configuration with what it holds.
[[nodiscard]] bool TextToProxyConfig(const std::string& text, VorlProxy::ProxyConfig& config);
// The host cache text: every entry with its whole proxy list.
std::string HostCacheToText(const HostCacheMap& map);
// False for an empty text or one that does not read; else `map` is replaced.
[[nodiscard]] bool TextToHostCache(const std::string& text, HostCacheMap& map);

class wDALProxyInfoMode_legacy : public IDALIPCSink {
 public:
  using Listener = std::function<void(const std::string& key)>;

  // Registers with the data sync when `synchronised`.
  explicit wDALProxyInfoMode_legacy(bool synchronised);
  ~wDALProxyInfoMode_legacy() override;

  int AddListener(const std::string& key, Listener callback);
  bool RemoveListener(const std::string& key, int id);

  void PushConfig(const VorlProxy::ProxyConfig& config);
  bool GetSharedConfig(VorlProxy::ProxyConfig& config);
  // Shared values received from other processes (nullopt: none received).
  std::optional<std::string> SharedPacContent();
  std::optional<std::string> SharedPacUrl();
  std::optional<bool> SharedAutoDetect();
  std::optional<bool> SharedFFAutoDetect();
  void PushPacSocksFlag(bool has_socks);
  bool GetSharedPacSocksFlag(bool& has_socks);
  void PushHostCacheMap(const HostCacheMap& map);
  bool GetSharedHostCacheMap(HostCacheMap& map);
  void PushHostCacheEnabled(bool enabled);
  bool GetSharedHostCacheEnabled(bool& enabled);

  // IDALIPCSink.
  std::string GetModeId() override { return kProxyInfoModeId; }
  std::string GetSyncData() override;
  void SetSyncData(const std::string& data) override;
  bool IsSyncEnabled() override { return true; }
  void OnSyncData(const std::string& mode_id, const std::string& key, const std::string& data) override;

 private:
  template <typename T>
  struct Shared {
    T value{};
    bool received = false;
  };
  void Send(const std::string& key, const std::string& operation_text);
  void ApplyConfig(const std::string& key, const std::string& data);
  void ApplyHostCache(const std::string& key, const std::string& data);
  void NotifyListeners(const std::string& key);

  const bool synchronised_;
  Vek::CCritical send_lock_;  // keeps the sends in the order of the changes; before lock_
  Vek::CCritical lock_;
  Shared<std::unique_ptr<VorlProxy::ProxyConfig>> config_;
  Shared<std::string> pac_content_;
  Shared<std::string> pac_url_;
  Shared<bool> pac_socks_;
  Shared<bool> auto_detect_;
  Shared<bool> ff_auto_detect_;
  Shared<HostCacheMap> host_cache_;
  Shared<bool> host_cache_enabled_;
  Vek::CCritical listener_lock_;
  std::map<std::string, std::list<std::pair<int, Listener>>> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace ns_dal

namespace QXProxy {

class qxProxyHostCacheMode_legacy {
 public:
  qxProxyHostCacheMode_legacy() = default;
  virtual ~qxProxyHostCacheMode_legacy() = default;
  virtual bool IsEnabled();
  virtual void SetEnabled(bool enabled);
  virtual bool Lookup(const std::string& host_key, VorlProxy::ProxyInfo& info);
  virtual void Store(const std::string& host_key, const VorlProxy::ProxyInfo& info);
  virtual void ClearCache();
  virtual void AssignMap(const ns_dal::HostCacheMap& map);
  virtual void Reserved7() {}
  virtual void AttachDAL(std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal);

 private:
  // Applies `change` to the local map under lock_, then sends the map after it.
  void ChangeAndPush(const std::function<void(ns_dal::HostCacheMap&)>& change);

  const uint8_t synchronised_ = 1;
  bool enabled_ = true;
  ns_dal::HostCacheMap local_;
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal_;
  Vek::CCritical push_lock_;  // keeps the sends in the order of the changes; before lock_
  Vek::CCritical lock_;
};

class qxProxyConfigMode_legacy {
 public:
  qxProxyConfigMode_legacy() = default;
  virtual ~qxProxyConfigMode_legacy() = default;
  virtual bool GetConfig(VorlProxy::ProxyConfig& config);
  virtual bool SetConfig(const VorlProxy::ProxyConfig& config);
  virtual void ResetConfig();
  virtual VorlProxy::ProxyServer GetHttpProxy();
  virtual void SetHttpProxy(const VorlProxy::ProxyServer& server);
  virtual VorlProxy::ProxyServer GetHttpsProxy();
  virtual void SetHttpsProxy(const VorlProxy::ProxyServer& server);
  virtual bool GetAutoDetect();
  virtual void SetAutoDetect(bool on);
  virtual std::string GetPacContent();
  virtual void SetPacContent(const std::string& content);
  virtual void ClearPacContent();
  virtual std::string GetPacUrl();
  virtual void SetPacUrl(const std::string& url);
  virtual bool GetFFAutoDetect();
  virtual void SetFFAutoDetect(bool on);
  virtual bool GetPacSocksFlag();
  virtual void SetPacSocksFlag(bool on);
  virtual void AttachDAL(std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal);

 private:
  // Under lock_: the configuration reads answer from (shared when received, else local), or null.
  const VorlProxy::ProxyConfig* ReadableLocked(VorlProxy::ProxyConfig& shared_copy, bool& from_shared);
  VorlProxy::ProxyConfig& LocalLocked();
  // Applies `change` to the local configuration under lock_, then sends a copy after it.
  void ChangeAndPush(const std::function<void(VorlProxy::ProxyConfig&)>& change);

  const uint8_t synchronised_ = 1;
  std::unique_ptr<VorlProxy::ProxyConfig> local_;
  bool pac_socks_ = false;
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal_;
  Vek::CCritical push_lock_;  // keeps the sends in the order of the changes; before lock_
  Vek::CCritical lock_;
};

class qxProxyInfoModeImpl_legacy {
 public:
  static constexpr uint8_t kModeKind = 1;

  // The process's object, built (and joined to the data sync) on first use.
  static qxProxyInfoModeImpl_legacy& instance();

  virtual int AddListener(const std::string& key, ns_dal::wDALProxyInfoMode_legacy::Listener callback);
  virtual bool RemoveListener(const std::string& key, int id);
  virtual ~qxProxyInfoModeImpl_legacy() = default;
  virtual uint8_t GetModeKind() { return kModeKind; }
  virtual qxProxyHostCacheMode_legacy* GetHostCacheMode() { return host_cache_.get(); }
  virtual qxProxyConfigMode_legacy* GetConfigMode() { return config_.get(); }

 private:
  qxProxyInfoModeImpl_legacy();
  std::shared_ptr<qxProxyHostCacheMode_legacy> host_cache_;
  std::shared_ptr<qxProxyConfigMode_legacy> config_;
  std::shared_ptr<ns_dal::wDALProxyInfoMode_legacy> dal_;
  Vek::CCritical lock_;
};

}  // namespace QXProxy
