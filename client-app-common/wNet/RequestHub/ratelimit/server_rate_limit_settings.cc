#include "wNet/RequestHub/ratelimit/server_rate_limit_settings.h"

#include <algorithm>
#include <string>

#include "vekbiz/feature_toggle.h"
#include "vekbiz/policy.h"

namespace wNet::ratelimit {
namespace {

constexpr int kPolicyServerEnabled = 55;
constexpr int kPolicyClientMode = 56;
constexpr const char* kToggleGroup = "web";
constexpr const char* kToggleClientMode = "web_request_ratelimit_client_mode";
constexpr const char* kToggleServerEnabled = "web_request_ratelimit_server_enabled";
// Client modes run from 0 to 3; anything else reads as the default.
constexpr int kClientModeDefault = 1;
constexpr int kClientModeMax = 3;
constexpr uint8_t kOverrideSet = 2;
constexpr uint8_t kOverrideOn = 1;

}  // namespace

ServerRateLimitSettings& ServerRateLimitSettings::Instance() {
  static ServerRateLimitSettings settings;
  return settings;
}

void ServerRateLimitSettings::SetOverride(int value) {
  const uint8_t word = value > 0 ? (kOverrideSet | kOverrideOn) : value == 0 ? kOverrideSet : 0;
  override_.store(word, std::memory_order_release);
}

bool ServerRateLimitSettings::GetOverride(bool& value) const {
  const uint8_t word = override_.load(std::memory_order_acquire);
  if ((word & kOverrideSet) == 0) return false;
  value = (word & kOverrideOn) != 0;
  return true;
}

int GetRateLimitClientModePolicy() {
  int value = kClientModeDefault;
  (void)Vek::QueryInt32PolicyValueFromMemory(kPolicyClientMode, value);
  return value < 0 || value > kClientModeMax ? kClientModeDefault : value;
}

int GetRateLimitClientModeToggle() {
  std::string text;
  if (!Vek::QueryFeatureToggle(kToggleClientMode, kToggleGroup, text)) return kClientModeDefault;
  if (text.size() != 1 || text[0] < '0' || text[0] > '0' + kClientModeMax) return kClientModeDefault;
  return text[0] - '0';
}

int GetRateLimitClientMode() { return std::min(GetRateLimitClientModeToggle(), GetRateLimitClientModePolicy()); }

bool GetRateLimitServerEnabledPolicy() {
  int value = 0;
  (void)Vek::QueryBooleanPolicyValueFromMemory(kPolicyServerEnabled, value);
  return value != 0;
}

bool GetRateLimitServerEnabledToggle() { return Vek::IsFeatureToggleOn(kToggleServerEnabled, kToggleGroup); }

bool IsServerRateLimitEnabled() {
  bool forced = false;
  if (ServerRateLimitSettings::Instance().GetOverride(forced)) return forced;
  return GetRateLimitServerEnabledToggle() || GetRateLimitServerEnabledPolicy();
}

}  // namespace wNet::ratelimit
