// The one settings source of the platform stand-ins.
//
// What Windows, the registry, the browsers or the host would supply (policies, toggles, experiments,
// proxy settings, folders) is read from here. Values come from a JSON file named by the environment
// variable WNET_SETTINGS (read once, on first use, or again on Reload) and from Set(), which tests
// and host programs call; a value given to Set() wins over the file.
//
// Keys are dotted paths into the JSON document: "policy.45", "toggle.web.enable_quic_protocol",
// "experiment.RequestHub", "paths.data_dir". Every function is safe to call from any thread.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::settings {

// The environment variable that names the settings file.
inline constexpr const char* kFileEnvVar = "WNET_SETTINGS";

// The value at `key`, or null when neither Set() nor the file gives one.
Json::Value Get(std::string_view key);

// Typed reads; the fallback is returned when the value is missing or of another type.
std::string GetString(std::string_view key, std::string_view fallback = {});
int64_t GetInt(std::string_view key, int64_t fallback = 0);
bool GetBool(std::string_view key, bool fallback = false);
bool Has(std::string_view key);

// Overrides one value (null erases the override). Used by tests and host programs.
void Set(std::string_view key, const Json::Value& value);
// Forgets every override made with Set().
void ClearOverrides();
// Reads the file named by WNET_SETTINGS again. Returns false (and keeps no file values) when the
// variable is set but the file cannot be read or is not a JSON object.
bool Reload();

// A number that grows whenever a value may have changed (Set, ClearOverrides, Reload), so that
// whoever keeps something built from values can tell when to build it again.
uint64_t Generation();

// `compute()`'s yes-or-no answer, kept in `slot` (zero-initialised) until the generation changes:
// for answers built from values and asked on every request. The generation is read before
// computing, so an answer computed during a change is never kept as current. Any thread.
template <typename Compute>
bool KeptAnswer(std::atomic<uint64_t>& slot, Compute compute) {
  const uint64_t generation = Generation() + 1;
  const uint64_t kept = slot.load(std::memory_order_acquire);
  if ((kept >> 1) == generation) return (kept & 1) != 0;
  const bool answer = compute();
  slot.store((generation << 1) | (answer ? 1 : 0), std::memory_order_release);
  return answer;
}

// A folder for the platform's files (logs, property store, caches): "paths.<name>" when set, else
// "$TMPDIR/wnet-<uid>/<name>". The folder is created with mode 0700 when missing.
//
// The default folders sit in a folder every local user can write to, so another user could have
// made them first (or put a link there). Both "wnet-<uid>" and "<name>" are used only when they
// are real folders (not links) owned by this user with no group or other access; otherwise the
// result is empty and `refusal`, when given, says why. Callers then do without the folder (no
// log file, no stored values) rather than use one another user can read or change.
std::string DataFolder(std::string_view name, std::string* refusal = nullptr);

// Makes `dir` (mode 0700) when missing and checks it as DataFolder checks its default folders.
// False, with the reason in `refusal` when given, for a link, a non-folder, a folder of another
// user or one with group or other access.
[[nodiscard]] bool EnsurePrivateFolder(const std::string& dir, std::string* refusal = nullptr);

}  // namespace platform::settings
