// Manual proxy lists of the user's settings: item parsing and the rewrite into a PAC answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wNet/proxy/pac/proxy_lookups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string item = text;
  int32_t kind = 0;
  uint16_t port = 0;
  if (xqv::analyze_manual_proxy_item(item, kind, port) == 0 && (item.empty() || port == 0)) __builtin_trap();
  const std::string pac = xqv::manual_list_to_pac(text);
  std::vector<xqv::proxy_entry_t> entries;
  (void)xqv::get_proxy_from_manual_config(text, "host.example", "", entries);
  for (const auto& e : entries) {
    if (e.host.empty() || e.port == 0) __builtin_trap();
  }
  return 0;
}
