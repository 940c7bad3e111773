// The proxy credential store's saved form, as the credential storage hands it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wNet/proxy/proxy_auth_info_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  VorlProxy::ProxyAuthInfoStore store;
  store.Add(ProxyType_Http, "127.0.0.1", 1, "keep", "me");
  const size_t before = store.size();
  if (!store.Parse(text)) {
    // A refused form leaves the store as it was.
    if (store.size() != before) __builtin_trap();
    return 0;
  }
  // What the store saves reads back into the same entries.
  Vek::CSensitiveStringT<char> saved;
  store.Serialize(saved);
  VorlProxy::ProxyAuthInfoStore again;
  if (!again.Parse(saved.view())) __builtin_trap();
  Vek::CSensitiveStringT<char> resaved;
  again.Serialize(resaved);
  if (!(resaved == saved)) __builtin_trap();
  return 0;
}
