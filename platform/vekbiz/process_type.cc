/*
 * Reads the process kind at each call; a missing, non-integer or out-of-range value gives the
 * default, so 3000000000 reads as 1.
 */
#include "vekbiz/process_type.h"

#include <limits>

#include "settings/settings.h"

namespace Vek {

int GetProcessType() {
  const Json::Value v = platform::settings::Get("process_type");
  if (v.isIntegral() && !v.isBool() && v.isInt64()) {
    const int64_t n = v.asInt64();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  }
  return kDefaultProcessType;
}

}  // namespace Vek
