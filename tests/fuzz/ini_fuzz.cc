// INI files (Firefox "profiles.ini") and the IPv4 helpers.
#include "ambit/xqv_ini.h"
#include "ambit/xqv_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the input as INI text and looks up three numbered profile sections, then reuses the same
// bytes for the IPv4 helpers; results are dropped, so only a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  xqv::ini_t ini;
  ini.read_text(text);
  for (int i = 0; i < 3; ++i) {
    std::string section = "Profile" + std::to_string(i);
    (void)ini.read_string(section, "Path", "");
    (void)ini.read_bool(section, "IsRelative", true);
  }
  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    (void)ipv4_test(text.substr(0, nl));
    (void)ipv4_match_mask(text.substr(0, nl), text.substr(nl + 1));
  }
  return 0;
}
