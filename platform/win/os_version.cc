/*
 * Answers questions about the Windows version and system folder from settings, with fallbacks.
 * RtlGetVersion and GetWin10RealBuildNumber both start from BuildText and ParseBuild, but treat a
 * malformed build differently: the first succeeds with 0, the second returns false.
 */
#include "win/os_version.h"

#include "settings/settings.h"
#include "win/win_error.h"

#include <dlfcn.h>

#include <charconv>

namespace {

constexpr const char* kDefaultBuild = "19045";

std::string BuildText() {
  Json::Value v = platform::settings::Get("os.build_number");
  if (v.isIntegral()) return std::to_string(v.asInt64());
  if (v.isString()) return v.asString();
  return kDefaultBuild;
}

// The whole text must be a decimal uint32_t: "19045.1" stops at the dot and fails, as does a value
// above 4294967295.
bool ParseBuild(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

namespace win {

int32_t RtlGetVersion(OsVersionInfo* info) {
  constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
  if (info == nullptr) return kStatusInvalidParameter;
  uint32_t build = 0;
  // Reset because a failed parse may already have stored the leading digits, such as 19045 from
  // "19045x".
  if (!ParseBuild(BuildText(), build)) build = 0;
  info->major = 10;
  info->minor = 0;
  info->build = build;
  return 0;
}

std::string GetSystemDirectory() {
  std::string dir = platform::settings::GetString("os.system_dir");
  if (dir.empty()) {
    Dl_info where{};
    // dladdr names the loaded module containing this very function, whose folder becomes the
    // default.
    if (dladdr(reinterpret_cast<void*>(&GetSystemDirectory), &where) != 0 && where.dli_fname != nullptr) {
      dir = where.dli_fname;
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) SetLastError(kErrorFileNotFound);
  return dir;
}

}  // namespace win

namespace Vek {

bool GetWin10RealBuildNumber(std::wstring& build) {
  std::string text = BuildText();
  uint32_t value = 0;
  if (!ParseBuild(text, value)) return false;
  // Widening char by char is enough, as the parse accepted nothing but ASCII digits.
  build.assign(text.begin(), text.end());
  return true;
}

}  // namespace Vek
