// The cross-process proxy messages: configuration and host-cache texts, single updates and
// full-state snapshots as another process could send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wNet/proxy/proxy_info_mode_legacy.h"

// Decodes the input as a configuration and as a host cache, requiring whatever is accepted to
// survive being written and read again. The same text then goes to one proxy-info object, first as
// two single-field updates and then as a full snapshot, so the snapshot meets state the updates
// may have left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  VorlProxy::ProxyConfig config;
  if (ns_dal::TextToProxyConfig(text, config)) {
    VorlProxy::ProxyConfig again;
    if (!ns_dal::TextToProxyConfig(ns_dal::ProxyConfigToText(config), again) || !again.Equals(config)) {
      __builtin_trap();
    }
  }
  ns_dal::HostCacheMap map;
  if (ns_dal::TextToHostCache(text, map)) {
    ns_dal::HostCacheMap again;
    // Only the entry count is compared here, not the entries themselves.
    if (!ns_dal::TextToHostCache(ns_dal::HostCacheToText(map), again) || again.size() != map.size()) __builtin_trap();
  }
  (void)ns_dal::JsonTooDeep(text, ns_dal::IPCHelper::kMaxJsonDepth);
  ns_dal::wDALProxyInfoMode_legacy dal(false);
  dal.OnSyncData(ns_dal::kProxyInfoModeId, ns_dal::kProxyConfigField, text);
  dal.OnSyncData(ns_dal::kProxyInfoModeId, ns_dal::kProxyHostCacheField, text);
  dal.SetSyncData(text);
  (void)dal.GetSyncData();
  return 0;
}
