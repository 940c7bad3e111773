// The INI rules of the capture library's settings file: reading values, integers and changing
// one value. A change must leave the value readable as written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/ini_file.h"

namespace ini = ralto_uwp_capture::ini_text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A first line "section<TAB>key" chooses the names; otherwise those of the log index.
  std::string section = "AS", key = "app_logIndex";
  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    size_t tab = text.find('\t');
    if (tab != std::string::npos && tab < nl) {
      section = text.substr(0, tab);
      key = text.substr(tab + 1, nl - tab - 1);
    }
  }
  for (const char* k : {"framerate", "logfilter", "lastsharerect", key.c_str()}) {
    auto value = ini::FindValue(text, section, k);
    if (value) (void)ini::ParseInt(*value);
  }
  for (const char* value : {"5", "", "-17"}) {
    auto changed = ini::SetValue(text, section, key, value);
    if (!changed) continue;
    auto read = ini::FindValue(*changed, section, key);
    if (!read || *read != value) __builtin_trap();
  }
  return 0;
}
