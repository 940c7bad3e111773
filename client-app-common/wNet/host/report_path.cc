/*
 * Trims trailing slashes from the configured folder but keeps a lone one: "/tmp//" gives "/tmp",
 * "/" stays "/".
 */
#include "wNet/host/report_path.h"

#include "settings/settings.h"

namespace wNet::host {

std::string GetReportFullPath() {
  std::string folder = platform::settings::GetString("paths.report_dir");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace wNet::host
