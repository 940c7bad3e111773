// A private temporary folder for one test, removed with everything in it when the object goes.
//
// The folder lies under ::testing::TempDir() and is named after the running test, the process id
// and a counter, so tests that run in parallel never share a file. Set the environment variable
// WNET_KEEP_TEST_FILES=1 to keep the folders for a post-mortem.
//
// Thread-safe after construction (the accessors are const).
#pragma once

#include <string>
#include <string_view>

namespace wnet_test {

class TestFolder {
 public:
  // `label` is appended to the folder name (for tests that need several folders).
  explicit TestFolder(std::string_view label = {});
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  // The folder, without a trailing "/"; empty when it could not be created.
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  // path() + "/" + name.
  std::string File(std::string_view name) const;
  // Writes `content` to File(name), creating parent folders; false on failure.
  bool WriteFile(std::string_view name, std::string_view content) const;
  // The content of File(name); empty when it cannot be read.
  std::string ReadFile(std::string_view name) const;

 private:
  std::string path_;
};

// A cross-process sync folder ("paths.dal") of the test's own, removed when the object goes: test
// processes run side by side, and one using the user's default folder would meet the others' shared
// proxy configuration and host cache. The path is short (/tmp/wdal-XXXXXX): a unix socket path
// holds at most 107 bytes.
class PrivateSyncFolder {
 public:
  PrivateSyncFolder();
  ~PrivateSyncFolder();
  PrivateSyncFolder(const PrivateSyncFolder&) = delete;
  PrivateSyncFolder& operator=(const PrivateSyncFolder&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Writes "settings.json" into `folder` for a library process the test starts: its log, data,
// download records and cross-process sync folders lie in the test's own folders. Answers the file's path (for
// WNET_SETTINGS), empty when it cannot be written.
std::string WriteSettingsFile(const TestFolder& folder, const PrivateSyncFolder& sync);

// Writes or reads a whole file at an absolute path.
bool WriteWholeFile(const std::string& path, std::string_view content);
std::string ReadWholeFile(const std::string& path);

}  // namespace wnet_test
