// Firefox preference files ("prefs.js").
#include "wNet/proxy/pac/prejs_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Loads the input with the "network.proxy" filter, then looks up string and integer preferences,
// dropping the results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xqv::prejs_parser prefs("fuzz");
  prefs.load_text(std::string(reinterpret_cast<const char*>(data), size), "network.proxy");
  // The lone quote checks that a name holding the string delimiter is survivable.
  for (const char* name : {"network.proxy.type", "network.proxy.http", "network.proxy.autoconfig_url", "\""})
    (void)prefs.get_value(name);
  (void)prefs.get_int_value("network.proxy.http_port", 0);
  return 0;
}
