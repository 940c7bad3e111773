#include "vekbiz/policy.h"

#include <json/value.h>

#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/utf8.h"

namespace Vek {
namespace {

std::string PolicyKey(int policy) { return "policy." + std::to_string(policy); }
std::string UserSettingKey(int policy) { return "usersetting." + std::to_string(policy); }

// Warns once per key about a value of the wrong type, so a bad settings file does not flood the log.
void WarnWrongType(const std::string& key, const char* expected) {
  static std::mutex mu;
  static std::set<std::string>* warned = new std::set<std::string>();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!warned->insert(key).second) return;
  }
  WLOG(2, "Pq4Lz8mW2cX", << "setting " << key << " is not " << expected << "; ignored");
}

bool ReadBoolean(const std::string& key, int* out) {
  const Json::Value v = platform::settings::Get(key);
  if (v.isNull()) return false;
  if (v.isBool()) {
    *out = v.asBool() ? 1 : 0;
    return true;
  }
  if (v.isIntegral()) {
    *out = (v.isInt64() && v.asInt64() == 0) ? 0 : 1;
    return true;
  }
  WarnWrongType(key, "a boolean");
  return false;
}

bool ReadInt32(const std::string& key, int* out) {
  const Json::Value v = platform::settings::Get(key);
  if (v.isNull()) return false;
  if (v.isBool()) {
    *out = v.asBool() ? 1 : 0;
    return true;
  }
  if (v.isIntegral() && v.isInt64()) {
    const int64_t n = v.asInt64();
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      *out = static_cast<int>(n);
      return true;
    }
  }
  WarnWrongType(key, "a 32-bit integer");
  return false;
}

bool ReadText(const std::string& key, std::string* out) {
  const Json::Value v = platform::settings::Get(key);
  if (v.isNull()) return false;
  if (v.isString()) {
    *out = v.asString();
    return true;
  }
  WarnWrongType(key, "a text");
  return false;
}

// Administrator policy first, then the user setting.
template <typename T, typename Reader>
bool Lookup(int policy, T* out, Reader read, bool* is_policy, bool* is_user_setting, bool* is_recommended) {
  if (is_policy != nullptr) *is_policy = false;
  if (is_user_setting != nullptr) *is_user_setting = false;
  if (is_recommended != nullptr) *is_recommended = false;
  if (read(PolicyKey(policy), out)) {
    if (is_policy != nullptr) *is_policy = true;
    return true;
  }
  if (read(UserSettingKey(policy), out)) {
    if (is_user_setting != nullptr) *is_user_setting = true;
    return true;
  }
  return false;
}

}  // namespace

const std::vector<PolicySpec>& KnownPolicies() {
  static const std::vector<PolicySpec> kPolicies = {
      {45, PolicyType::kInteger, 0},  // proxy detection interval
      {47, PolicyType::kBoolean, 0},  // WinINet as main proxy resolver
      {48, PolicyType::kBoolean, 1},  // no PAC download through libcurl
      {49, PolicyType::kBoolean, 0},  // retry over IPv4 after a TLS connect error
      {50, PolicyType::kBoolean, 0},  // race: direct first
      {51, PolicyType::kInteger, 0},  // race: delay
      {52, PolicyType::kBoolean, 0},  // direct-first flag (a user setting written by the race)
      {54, PolicyType::kInteger, 0},  // proxy pre-detect policy
      {55, PolicyType::kBoolean, 0},  // server-driven rate limiting
      {56, PolicyType::kInteger, 1},  // client rate-limit mode
      {57, PolicyType::kInteger, 0},  // no double check of DIRECT
      {58, PolicyType::kInteger, 0},  // backup PAC when detection fails
      {61, PolicyType::kBoolean, 0},  // handle redirects through the proxy
      {62, PolicyType::kText, 0},     // extra User-Agent text
      {86, PolicyType::kBoolean, 0},  // no direct connection
      {119, PolicyType::kBoolean, 0}, // proxy detection for special cases
  };
  return kPolicies;
}

const PolicySpec* FindKnownPolicy(int number) {
  for (const PolicySpec& spec : KnownPolicies()) {
    if (spec.number == number) return &spec;
  }
  return nullptr;
}

bool QueryBooleanPolicyValueFromMemory(int policy, int& value, bool* is_policy, bool* is_user_setting,
                                       bool* is_recommended) {
  int found = 0;
  if (!Lookup(policy, &found, ReadBoolean, is_policy, is_user_setting, is_recommended)) return false;
  value = found;
  return true;
}

bool QueryInt32PolicyValueFromMemory(int policy, int& value, bool* is_policy, bool* is_user_setting,
                                     bool* is_recommended) {
  int found = 0;
  if (!Lookup(policy, &found, ReadInt32, is_policy, is_user_setting, is_recommended)) return false;
  value = found;
  return true;
}

bool QueryStringPolicyValueFromMemory(int policy, CStringT<wchar_t>& value, bool* is_policy, bool* is_user_setting,
                                      bool* is_recommended) {
  std::string found;
  if (!Lookup(policy, &found, ReadText, is_policy, is_user_setting, is_recommended)) {
    value.Empty();
    return false;
  }
  value = Utf8ToWide(found);
  return true;
}

bool UpdateUserSettingAsBoolean(int policy, bool value) {
  platform::settings::Set(UserSettingKey(policy), Json::Value(value));
  return true;
}

}  // namespace Vek
