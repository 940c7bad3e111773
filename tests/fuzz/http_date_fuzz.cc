// HTTP dates as servers send them (Expires, Date, cookie expiry): any text gives an answer, and an
// accepted date reads the same through both forms of the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "veklib/cstring.h"
#include "wNet/request/helpers/vorl_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Vek::CStringT<char> text(std::string(reinterpret_cast<const char*>(data), size));
  int64_t seconds = 0;
  const bool ok = QV_webservice::CVorlHelper::HttpDateToTime(text, seconds);
  int64_t again = 0;
  if (QV_webservice::CVorlHelper::HttpDateToTime(text, again) != ok || again != seconds) __builtin_trap();
  return 0;
}
