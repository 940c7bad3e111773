// URLs of AIA and OCSP responders come from certificates: any text must parse to a usable URL or
// give an error, and a parsed URL never carries bytes that would change the request's head.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wbtls/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = wbtls::http::ParseURL(text);
  if (url.IsError()) return 0;
  const auto& u = url.Value();
  if (u.host.empty() || u.path.empty() || u.path[0] != '/') __builtin_trap();
  for (const std::string* part : {&u.host, &u.host_port, &u.path}) {
    for (unsigned char c : *part) {
      if (c <= 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  if (u.host.find('@') != std::string::npos) __builtin_trap();
  return 0;
}
