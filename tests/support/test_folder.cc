/*
 * Gives tests scratch folders under gtest's temp directory, plus whole-file read and write
 * helpers. A folder's path is stored only once its directory has been created, so an empty path
 * marks failure, and writing and removal check for it. The settings writer joins a test folder and
 * a separate mkdtemp folder into one JSON file.
 */
#include "test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wnet_test {
namespace {

// Replaces each other byte with one underscore, so "Suite/0" becomes "Suite_0" and a parameterized
// test's slash cannot add a directory level.
std::string SafeName(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace

TestFolder::TestFolder(std::string_view label) {
  // Shared by all folders of the process and atomic, so folders made on different threads get
  // different numbers.
  static std::atomic<int> counter{0};
  std::string name = "wnet";
  const auto part = [&name](const std::string& text) {
    name += '-';
    name += text;
  };
  // There is no current test outside a running one; the name then goes straight from "wnet" to the
  // label or process id.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    part(SafeName(info->test_suite_name()));
    part(SafeName(info->name()));
  }
  if (!label.empty()) part(SafeName(label));
  part(std::to_string(::getpid()));
  part(std::to_string(counter.fetch_add(1)));
  std::string base = ::testing::TempDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = base + "/" + name;
  std::error_code ec;
  // A leftover of the same name must go first: create_directories returns false for an existing
  // directory, which would leave path_ empty.
  std::filesystem::remove_all(path, ec);
  if (std::filesystem::create_directories(path, ec)) path_ = path;
}

TestFolder::~TestFolder() {
  if (path_.empty()) return;
  const char* keep = std::getenv("WNET_KEEP_TEST_FILES");
  if (keep != nullptr && std::string_view(keep) == "1") return;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TestFolder::File(std::string_view name) const { return path_ + "/" + std::string(name); }

bool TestFolder::WriteFile(std::string_view name, std::string_view content) const {
  // Without this check, File would yield "/name", a path at the file system root.
  if (path_.empty()) return false;
  return WriteWholeFile(File(name), content);
}

std::string TestFolder::ReadFile(std::string_view name) const { return ReadWholeFile(File(name)); }

bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::path p(path);
  // An error here is not examined, because opening the file below then fails and reports it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing first lets a failure to write buffered bytes, such as on a full disk, reach the
  // result.
  return static_cast<bool>(out.flush());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads the same as an empty one.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PrivateSyncFolder::PrivateSyncFolder() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/wdal-XXXXXX";
  if (::mkdtemp(dir) != nullptr) path_ = dir;
}

PrivateSyncFolder::~PrivateSyncFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string WriteSettingsFile(const TestFolder& folder, const PrivateSyncFolder& sync) {
  std::string text = "{\"paths\": {\"log\": \"";
  text += folder.File("log");
  text += "\", \"data_dir\": \"";
  text += folder.File("data");
  text += "\", \"data\": \"";
  text += folder.File("data");
  text += "\", \"special5\": \"";
  text += folder.File("special5");
  text += "\", \"dal\": \"";
  text += sync.path();
  text += "\"}}";
  // The checks run left to right, so nothing is written unless both folders exist; an empty result
  // means failure.
  return folder.ok() && sync.ok() && folder.WriteFile("settings.json", text) ? folder.File("settings.json")
                                                                                : std::string();
}

}  // namespace wnet_test
