#include "veklib/special_folder.h"

#include <string>

#include "settings/settings.h"
#include "veklib/utf8.h"

namespace Vek {

CStringT<wchar_t> CFileName::GetSpecialDirectory(int id, int create, bool roaming) {
  (void)roaming;
  (void)create;  // DataFolder always makes the folder, which is what every caller wants
  if (id < 0) return CStringT<wchar_t>();
  return CStringT<wchar_t>(Utf8ToWide(platform::settings::DataFolder("special" + std::to_string(id))));
}

}  // namespace Vek
