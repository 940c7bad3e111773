// The default User-Agent text of every request.
//
// Thread-safe: any thread may ask at any time.
#pragma once

#include <string>

#include "wNet/wnet_export.h"

namespace QV_webservice {

class WNET_EXPORT CQXUserAgentUtil {
 public:
  virtual ~CQXUserAgentUtil() = default;

  // "Mozilla/5.0 (VORLKT.Win" + " <operating-system version> <ARM64|x64|x86>" when the version is
  // known + " <string policy 62>" when that policy is set + ")". `suffix` is not read. Control
  // characters of the version or policy text are left out, so the text is always one safe header
  // value.
  virtual std::string GetDefaultUserAgent(const std::string& suffix) const;

  // The same as a static call.
  static std::string DefaultUserAgent();
};

}  // namespace QV_webservice
