/*
 * Answers settings lookups from two layers in one process-wide Store: overrides set at run time,
 * then a JSON file loaded by the first lookup that needs it. The typed readers go through Get,
 * which returns a copy made under the mutex, and convert that copy afterwards. Set, ClearOverrides
 * and Reload raise a generation counter, so callers that cache an answer can notice. DataFolder
 * builds on this: it takes a path from the settings or falls back to a per-user folder checked by
 * EnsurePrivateFolder.
 */
#include "settings/settings.h"

#include <json/reader.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace platform::settings {
namespace {

struct Store {
  std::mutex mu;
  bool loaded = false;
  Json::Value file{Json::objectValue};
  std::map<std::string, Json::Value, std::less<>> overrides;
  std::atomic<uint64_t> generation{0};
};

Store& store() {
  static Store* s = new Store();  // never destroyed: logging may read settings during exit
  return *s;
}

bool LoadFileLocked(Store& s) {
  // Set before anything can fail, so an unreadable file is not tried again on every Get; only
  // Reload makes another attempt.
  s.loaded = true;
  s.file = Json::Value(Json::objectValue);
  const char* path = std::getenv(kFileEnvVar);
  if (path == nullptr || *path == '\0') return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    // jsoncpp reports some malformed documents (nesting past the stack limit) by throwing.
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !root.isObject()) return false;
  s.file = std::move(root);
  return true;
}

// Walks the key one part at a time: with {"policy": {"45": 1}}, the key policy.45 steps into
// policy, then into 45, and gives 1. A part missing further down gives null.
Json::Value LookupPath(const Json::Value& root, std::string_view key) {
  const Json::Value* node = &root;
  size_t start = 0;
  while (start <= key.size()) {
    size_t dot = key.find('.', start);
    std::string part(key.substr(start, dot == std::string_view::npos ? key.size() - start : dot - start));
    if (!node->isObject() || !node->isMember(part)) {
      // A flat key with dots ("policy.45": 1) is accepted too.
      if (start == 0 && root.isObject() && root.isMember(std::string(key))) return root[std::string(key)];
      return Json::Value();
    }
    node = &(*node)[part];
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *node;
}

}  // namespace

Json::Value Get(std::string_view key) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  // Overrides are matched by the whole key, not by path parts, and a hit returns without loading
  // the file.
  if (auto it = s.overrides.find(key); it != s.overrides.end()) return it->second;
  if (!s.loaded) LoadFileLocked(s);
  return LookupPath(s.file, key);
}

bool Has(std::string_view key) { return !Get(key).isNull(); }

std::string GetString(std::string_view key, std::string_view fallback) {
  Json::Value v = Get(key);
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "true" : "false";
  // isIntegral() also holds for values beyond int64, which asInt64() refuses by throwing.
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  return std::string(fallback);
}

int64_t GetInt(std::string_view key, int64_t fallback) {
  Json::Value v = Get(key);
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt64()) return v.asInt64();  // a number beyond int64 gets the fallback
  if (v.isString()) {
    const std::string text = v.asString();
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: 12 is taken, while 12ms stops at the m and gets the
    // fallback, as does an empty string.
    if (!text.empty() && end != nullptr && *end == '\0') return n;
  }
  return fallback;
}

bool GetBool(std::string_view key, bool fallback) {
  Json::Value v = Get(key);
  if (v.isBool()) return v.asBool();
  if (v.isInt64()) return v.asInt64() != 0;
  if (v.isUInt64()) return true;  // beyond int64, so not 0
  if (v.isString()) {
    if (v.asString() == "true") return true;
    if (v.asString() == "false") return false;
  }
  return fallback;
}

void Set(std::string_view key, const Json::Value& value) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  if (value.isNull()) {
    if (auto it = s.overrides.find(key); it != s.overrides.end()) s.overrides.erase(it);
  } else {
    s.overrides[std::string(key)] = value;
  }
  // Counted after the change; counting first would let a caller keep the old value under the new
  // number.
  s.generation.fetch_add(1, std::memory_order_release);
}

void ClearOverrides() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.overrides.clear();
  s.generation.fetch_add(1, std::memory_order_release);
}

bool Reload() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  const bool loaded = LoadFileLocked(s);
  s.generation.fetch_add(1, std::memory_order_release);
  return loaded;
}

uint64_t Generation() { return store().generation.load(std::memory_order_acquire); }

bool EnsurePrivateFolder(const std::string& dir, std::string* refusal) {
  auto refuse = [&](std::string why) {
    if (refusal != nullptr) *refusal = why + ": " + dir;
    return false;
  };
  if (dir.empty()) return refuse("no folder");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse("cannot create the folder, errno " + std::to_string(errno));
  struct stat st {};
  // lstat looks at a link itself; stat would follow it and report the target as the folder.
  if (::lstat(dir.c_str(), &st) != 0) return refuse("cannot inspect the folder, errno " + std::to_string(errno));
  if (S_ISLNK(st.st_mode)) return refuse("the folder is a link");
  if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
  if (st.st_uid != ::geteuid()) return refuse("the folder belongs to another user");
  // One group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return refuse("the folder is open to other users");
  return true;
}

std::string DataFolder(std::string_view name, std::string* refusal) {
  std::string key = "paths." + std::string(name);
  std::string dir = GetString(key);
  if (!dir.empty()) {
    ::mkdir(dir.c_str(), 0700);  // a folder the host chose: its owner and rights are the host's choice
    return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  base += "/wnet-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  // The name must stay a single component below base: a slash, "." or ".." would lead elsewhere.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    if (refusal != nullptr) *refusal = "not a folder name: " + std::string(name);
    return std::string();
  }
  dir = base + "/" + std::string(name);
  // Parent first, so the inner folder is made only inside an accepted one: for user 1000, the name
  // data and no TMPDIR, /tmp/wnet-1000 is checked and then /tmp/wnet-1000/data.
  if (!EnsurePrivateFolder(base, refusal) || !EnsurePrivateFolder(dir, refusal)) return std::string();
  return dir;
}

}  // namespace platform::settings
