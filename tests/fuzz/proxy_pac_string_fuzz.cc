// One item of a PAC script's answer, as a script or a setting writes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wNet/proxy/proxy_config.h"
#include "wNet/proxy/proxy_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const VorlProxy::ProxyServer server = VorlProxy::ProxyServer::FromPacString(text);
  (void)server.ToPacString();
  VorlProxy::ProxyInfo info;
  info.SetFromProxyListText(text);
  for (const auto& each : info.servers()) {
    if (!each.is_valid()) __builtin_trap();
  }
  return 0;
}
