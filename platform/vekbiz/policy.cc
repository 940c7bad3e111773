#include "vekbiz/policy.h"

#include <json/value.h>
#include <json/writer.h>

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "veklib/file_path.h"
#include "veklib/file_util.h"
#include "veklib/utf8.h"
#include "veklib/wvalue.h"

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

bool ReadBoolean(const Json::Value& v, const std::string& key, int* out) {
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

bool ReadInt32(const Json::Value& v, const std::string& key, int* out) {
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

bool ReadText(const Json::Value& v, const std::string& key, std::string* out) {
  if (v.isNull()) return false;
  if (v.isString()) {
    *out = v.asString();
    return true;
  }
  WarnWrongType(key, "a text");
  return false;
}

// User settings persist across runs in "user_settings.json" (mode 0600) in the data folder of the
// settings source. The file is read again whenever that folder changes (tests point it elsewhere).
class UserSettingStore {
 public:
  static UserSettingStore& Get() {
    static UserSettingStore* store = new UserSettingStore();
    return *store;
  }

  // Grows with every write, so kept answers built from the store can tell they are stale.
  uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }

  Json::Value Read(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    // Reads come with every request: the folder (made and checked on disk) is looked up again
    // only when the settings that name it may have changed.
    const uint64_t generation = platform::settings::Generation() + 1;
    if (generation != loaded_generation_) {
      LoadLocked();
      loaded_generation_ = generation;
    }
    return values_.isMember(key) ? values_[key] : Json::Value();
  }

  bool Write(const std::string& key, const Json::Value& value) {
    std::lock_guard<std::mutex> lock(mu_);
    LoadLocked();
    values_[key] = value;
    writes_.fetch_add(1, std::memory_order_acq_rel);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    if (!WriteFileAtomically(FilePath(path_), Json::writeString(writer, values_), 0600)) {
      WLOG(1, "Us7Wq2Kd9Lp", << "user settings could not be saved to " << path_);
      return false;
    }
    return true;
  }

 private:
  void LoadLocked() {
    const std::string folder = platform::settings::DataFolder("data");
    const std::string path = folder.empty() ? std::string() : folder + "/user_settings.json";
    if (path == path_) return;
    path_ = path;
    values_ = Json::Value(Json::objectValue);
    // What a process killed while it saved left behind goes when the file is first read.
    if (!path_.empty()) (void)RemoveAbandonedTempFiles(FilePath(path_));
    std::string text;
    if (!ReadFileToString(FilePath(path_), &text, 1 << 20)) return;
    WValue parsed;
    if (!WValue::FromJsonString(text, &parsed) || !parsed.json().isObject()) {
      WLOG(2, "Us4Rb8Nc1Xe", << "user settings file is damaged; starting empty");
      return;
    }
    values_ = parsed.json();
  }

  std::mutex mu_;
  std::string path_;
  Json::Value values_{Json::objectValue};
  uint64_t loaded_generation_ = 0;  // settings generation + 1 of the last look-up; 0 for none
  std::atomic<uint64_t> writes_{0};
};

// The user setting: one given by the settings source wins over the persisted one.
template <typename T, typename Reader>
bool ReadUserSetting(int policy, T* out, Reader read) {
  const std::string key = UserSettingKey(policy);
  if (read(platform::settings::Get(key), key, out)) return true;
  return read(UserSettingStore::Get().Read(key), key, out);
}

// Administrator policy first, then the user setting.
template <typename T, typename Reader>
bool Lookup(int policy, T* out, Reader read, bool* is_policy, bool* is_user_setting, bool* is_recommended) {
  if (is_policy != nullptr) *is_policy = false;
  if (is_user_setting != nullptr) *is_user_setting = false;
  if (is_recommended != nullptr) *is_recommended = false;
  const std::string policy_key = PolicyKey(policy);
  if (read(platform::settings::Get(policy_key), policy_key, out)) {
    if (is_policy != nullptr) *is_policy = true;
    return true;
  }
  if (ReadUserSetting(policy, out, read)) {
    if (is_user_setting != nullptr) *is_user_setting = true;
    return true;
  }
  return false;
}

// One kept answer of an integer or boolean policy.
struct KeptAnswer {
  bool used = false;
  bool boolean = false;  // read as a boolean (else as a 32-bit integer)
  int policy = 0;
  uint64_t generation = 0;  // settings generation + 1 when it was read
  uint64_t writes = 0;      // user-setting writes when it was read
  bool found = false;
  bool is_policy = false;
  bool is_user_setting = false;
  int value = 0;
};
// Answers each thread keeps (a handful of policies are read per request).
constexpr size_t kKeptAnswers = 8;

// `Lookup` for the integer forms, which are read for every request: each thread keeps its last
// answers while the settings generation and the user-setting store are unchanged. Both counters
// are read before the look-up, so an answer read during a change is never kept as current.
template <typename Reader>
bool KeptLookup(int policy, bool boolean, int* out, Reader read, bool* is_policy, bool* is_user_setting,
                bool* is_recommended) {
  // Plain values: usable while the thread's objects are destroyed.
  thread_local std::array<KeptAnswer, kKeptAnswers> kept{};
  thread_local size_t next = 0;
  const uint64_t generation = platform::settings::Generation() + 1;
  const uint64_t writes = UserSettingStore::Get().Writes();
  if (is_recommended != nullptr) *is_recommended = false;
  const auto give = [&](const KeptAnswer& answer) {
    if (is_policy != nullptr) *is_policy = answer.is_policy;
    if (is_user_setting != nullptr) *is_user_setting = answer.is_user_setting;
    if (answer.found) *out = answer.value;
    return answer.found;
  };
  for (const KeptAnswer& answer : kept) {
    if (answer.used && answer.policy == policy && answer.boolean == boolean && answer.generation == generation &&
        answer.writes == writes) {
      return give(answer);
    }
  }
  // Filled whole before it is kept, so a look-up that asks again meanwhile finds nothing half-made.
  KeptAnswer answer;
  answer.used = true;
  answer.boolean = boolean;
  answer.policy = policy;
  answer.generation = generation;
  answer.writes = writes;
  answer.found = Lookup(policy, &answer.value, read, &answer.is_policy, &answer.is_user_setting, nullptr);
  kept[next] = answer;
  next = (next + 1) % kept.size();
  return give(answer);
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
  if (!KeptLookup(policy, true, &found, ReadBoolean, is_policy, is_user_setting, is_recommended)) return false;
  value = found;
  return true;
}

bool QueryInt32PolicyValueFromMemory(int policy, int& value, bool* is_policy, bool* is_user_setting,
                                     bool* is_recommended) {
  int found = 0;
  if (!KeptLookup(policy, false, &found, ReadInt32, is_policy, is_user_setting, is_recommended)) return false;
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
  return UserSettingStore::Get().Write(UserSettingKey(policy), Json::Value(value));
}

}  // namespace Vek
