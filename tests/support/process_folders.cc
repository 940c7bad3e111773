#include "process_folders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace wnet_test {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

class ProcessFolders {
 public:
  ProcessFolders() : owner_(::getpid()) {
    // The first process of a run keeps where it started; its children inherit that.
    const std::string started = EnvOr("TMPDIR", "/tmp");
    const bool child = std::getenv(kSharedTmpDirEnvVar) != nullptr;
    if (!child) ::setenv(kSharedTmpDirEnvVar, started.c_str(), 1);
    std::string pattern = started + "/wnet-proc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    // Others may pass through but not list it: a server a test starts as root that then drops to
    // its own user (squid) still reads the files the test opened to it. The platform's own folders
    // inside (wnet-<uid>/...) are 0700 of their own.
    ::chmod(folder_.c_str(), 0711);
    // A child of a test process keeps the settings file its parent gave it (often one written for
    // it); the first process of a run never reads the user's.
    if (!child) {
      const std::string settings = folder_ + "/settings.json";
      if (FILE* file = std::fopen(settings.c_str(), "wbe")) {
        std::fputs("{}\n", file);
        std::fclose(file);
      }
      ::setenv("WNET_SETTINGS", settings.c_str(), 1);
    }
    ::setenv("TMPDIR", folder_.c_str(), 1);
    if (EnvOr(kPrintFolderEnvVar, "") == "1") {
      std::printf("process-folder=%s\nprocess-settings=%s\n", folder_.c_str(), EnvOr("WNET_SETTINGS", "").c_str());
    }
  }

  ~ProcessFolders() {
    // A forked child shares the folder with its parent: only the process that made it removes it.
    if (folder_.empty() || ::getpid() != owner_) return;
    const char* keep = std::getenv("WNET_KEEP_TEST_FILES");
    if (keep != nullptr && std::string_view(keep) == "1") return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::string& folder() const { return folder_; }

 private:
  const pid_t owner_;
  std::string folder_;
};

// Made before main (this object library's static initialiser), after the C library's environment.
const ProcessFolders g_process_folders;

}  // namespace

const std::string& ProcessFolder() { return g_process_folders.folder(); }

}  // namespace wnet_test
