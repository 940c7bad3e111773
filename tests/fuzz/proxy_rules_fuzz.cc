// Manual proxy rules as the host's settings give them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wNet/proxy/proxy_config.h"

// Parses the input into proxy rules, traps if the rule type is not one of three known values, then
// stores the rules in a configuration and compares it with its own copy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  VorlProxy::ProxyConfig::ProxyRules rules;
  rules.ParseRulesText(text);
  if (rules.type != VorlProxy::ProxyConfig::ProxyRules::TYPE_NO_RULES &&
      rules.type != VorlProxy::ProxyConfig::ProxyRules::TYPE_SINGLE_PROXY &&
      rules.type != VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME) {
    __builtin_trap();
  }
  VorlProxy::ProxyConfig config;
  // Whatever the parser produced is stored, even when it found no rules.
  config.proxy_rules() = rules;
  (void)config.Equals(VorlProxy::ProxyConfig(config));
  return 0;
}
