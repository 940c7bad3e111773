// libFuzzer entry over the helpers that read outside input (built with Clang only).
#include "parser_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wnet_helpers_test::FuzzParsersOnce(data, size);
  return 0;
}
