// PAC answer texts: parsing into entries, merging and masking.
#include "wNet/proxy/pac/pac_answer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Parses the whole input as a PAC answer and traps on a non-direct entry lacking a host or port,
// then merges its two halves with the flag both ways and masks the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t half = text.find('\n');
  // With no newline, half is npos, so a takes the whole text and b must be set empty separately.
  std::string a = text.substr(0, half), b = half == std::string::npos ? std::string() : text.substr(half + 1);
  std::string consumed = text;
  std::vector<xqv::proxy_entry_t> entries;
  (void)xqv::analyze_auto_config_group(consumed, entries);
  for (const auto& e : entries) {
    if (e.kind != xqv::kProxyDirect && (e.port == 0 || e.host.empty())) __builtin_trap();
  }
  (void)xqv::merge_proxy_list(a, b, true);
  (void)xqv::merge_proxy_list(a, b, false);
  (void)xqv::mask_proxy_text(text);
  return 0;
}
