// The settings file (named by WNET_SETTINGS): any content is read or refused as a whole, and
// reads of any key answer with their fallback when the file gives nothing of that type.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wnet-settings-fuzz-" +
                    std::to_string(::getpid()) + ".json";
    ::setenv(platform::settings::kFileEnvVar, p.c_str(), 1);
    return p;
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  const bool loaded = platform::settings::Reload();
  for (const char* key : {"policy.45", "toggle.web.enable_quic_protocol", "paths.data", "a.b.c.d", "", "."}) {
    const Json::Value value = platform::settings::Get(key);
    if (!loaded && !value.isNull()) __builtin_trap();  // a refused file gives no values
    (void)platform::settings::GetString(key, "fallback");
    (void)platform::settings::GetInt(key, 7);
    (void)platform::settings::GetBool(key, true);
  }
  std::remove(path.c_str());
  return 0;
}
