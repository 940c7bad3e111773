/*
 * Reads host facts from the settings at each call and converts them to the library's string types,
 * keeping no state of its own.
 */
#include "vekbiz/host_info.h"


#include <string>

#include "settings/settings.h"
#include "veklib/file_util.h"
#include "veklib/utf8.h"

namespace Vek {

CStringT<wchar_t> GetCurrentVersion() {
  return CStringT<wchar_t>(Utf8ToWide(platform::settings::GetString("host.version")));
}

bool IsDomainJoined() { return platform::settings::GetBool("host.domain_joined", false); }

int GetNetworkType(CStringT<wchar_t>& text) {
  const std::string value = platform::settings::GetString("host.network_type");
  text = Utf8ToWide(value);
  return value.empty() ? -1 : 0;
}

// With a configured folder and `create` 0, the path is returned without a look at the disk; the
// default folder is made whatever `create` says.
CStringT<char> GetRecordFullPath(int create) {
  std::string folder = platform::settings::GetString("paths.records");
  if (folder.empty()) {
    folder = platform::settings::DataFolder("records");  // makes the folder
    if (folder.empty()) return CStringT<char>();           // no private folder
  } else if (create != 0 && !CreateDirectories(FilePath(folder))) {
    return CStringT<char>();
  }
  if (folder.back() != '/') folder.push_back('/');
  return CStringT<char>(folder);
}

CStringT<char> GetReportFullPath() {
  // Trailing slashes go but a lone "/" stays: "/tmp/r//" gives "/tmp/r".
  std::string folder = platform::settings::GetString("paths.report_dir");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return CStringT<char>(folder);
}

}  // namespace Vek
