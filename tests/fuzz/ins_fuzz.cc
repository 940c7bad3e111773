// Enterprise .ins files.
#include "wNet/proxy/pac/ins_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Parses the input once and traps if a proxy list or override is kept while the proxy-enable flag
// is off.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xqv::ins_parser_t parser(std::string(reinterpret_cast<const char*>(data), size));
  if (!parser._proxy_enable && (!parser._proxys.empty() || !parser._proxy_override.empty())) __builtin_trap();
  return 0;
}
