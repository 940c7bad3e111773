#include "wnetutils/client_capability.h"

#include "settings/settings.h"

std::string wNetUtils_GetDefaultClientCap(int /*flags*/) {
  std::string configured = platform::settings::GetString("wnetutils.client_capability");
  if (configured.empty()) return kDefaultClientCapability;
  for (unsigned char c : configured) {
    // The text goes into a header line: nothing may end or split it.
    if (c < 0x20 || c == 0x7F) return kDefaultClientCapability;
  }
  return configured;
}
