// The roots this machine no longer trusts, which the fallback to the built-in roots must not
// bring back.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "wbtls/verifier.h"

namespace wbtls {
namespace {

// Debian's list of selected CA certificates: "!" deselects the certificate file that follows.
constexpr char kCAConfKey[] = "tls.ca_certificates_conf";
constexpr char kDefaultCAConf[] = "/etc/ca-certificates.conf";
// The folder the list's file names are relative to.
constexpr char kCADirKey[] = "tls.ca_certificates_dir";
constexpr char kDefaultCADir[] = "/usr/share/ca-certificates";
// A folder of certificates the administrator distrusts (the counterpart of a disallowed store).
constexpr char kDistrustFolderKey[] = "tls.distrust_folder";
// Certificate files are small; anything larger is not one.
constexpr std::uintmax_t kMaxCertFileBytes = 1 << 20;

void AddFile(const std::filesystem::path& path, CertPool& pool) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxCertFileBytes) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  (void)pool.AddFromPEM(text.str());
}

}  // namespace

CertPool removedRoots() {
  CertPool removed;
  const std::string conf = platform::settings::GetString(kCAConfKey, kDefaultCAConf);
  const std::filesystem::path dir = platform::settings::GetString(kCADirKey, kDefaultCADir);
  std::ifstream list(conf);
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] != '!') continue;
    std::string name = line.substr(1);
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (name.empty()) continue;
    AddFile(dir / name, removed);
  }
  const std::string folder = platform::settings::GetString(kDistrustFolderKey);
  if (!folder.empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) AddFile(entry.path(), removed);
  }
  return removed;
}

}  // namespace wbtls
