// SCTs come from servers (TLS extension, certificates, OCSP responses): any bytes must parse to a
// record or give an error. The first byte picks the source.
#include <openssl/ct.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wbtls/ct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t source = data[0] % 4;
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  auto record = wbtls::parseSCT(raw, source);
  if (record.Ok() && record.Value().raw != raw) __builtin_trap();
  return 0;
}
