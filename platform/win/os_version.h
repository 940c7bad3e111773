// The operating-system facts the PAC code asks Windows for, read from the settings source:
// the build number ("os.build_number", text or number; default "19045") and the system folder
// ("os.system_dir"; default: the folder holding libwplatform.so, where the PAC engine library is
// installed beside it). Any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace win {

struct OsVersionInfo {
  uint32_t size = 284;  // the size of the record the caller passes
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// 0 (success) with the version filled: major 10, minor 0 and the build number's value.
int32_t RtlGetVersion(OsVersionInfo* info);
// The system folder, without a trailing "/"; empty when it cannot be found.
std::string GetSystemDirectory();

}  // namespace win

namespace Vek {
// The build number as decimal text; false when the setting is not a number.
[[nodiscard]] bool GetWin10RealBuildNumber(std::wstring& build);
}  // namespace Vek
