// Proxy URIs as settings, PAC answers and saved credentials give them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wNet/proxy/proxy_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto scheme : {VorlProxy::ProxyServer::SCHEME_HTTP, VorlProxy::ProxyServer::SCHEME_SOCKS5,
                      VorlProxy::ProxyServer::SCHEME_DIRECT}) {
    const VorlProxy::ProxyServer server = VorlProxy::ProxyServer::FromURI(text, scheme);
    const std::string uri = server.ToURI();
    // What ToURI writes reads back as the same server.
    if (server.is_valid() && !server.is_direct() && server.host_port_pair().host().find_first_of(":@[] \t") ==
                                                       std::string::npos && !server.host_port_pair().host().empty()) {
      const VorlProxy::ProxyServer again = VorlProxy::ProxyServer::FromURI(uri, VorlProxy::ProxyServer::SCHEME_HTTP);
      if (!(again == server)) __builtin_trap();
    }
  }
  return 0;
}
