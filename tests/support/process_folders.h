// Folders of this test or benchmark process alone.
//
// Linked into every test program and benchmark (the object library `test_process_folders`), this
// makes, before main, a folder for the process (mode 0711: not listable by others, under the
// temporary folder it was started with) and points TMPDIR at it, so every default data, log, records and sync folder
// of the platform (DataFolder: $TMPDIR/wnet-<uid>/<name>) and gtest's TempDir() lie in it, never
// in the user's or another process's. WNET_SETTINGS names an empty settings file of its own, so
// no settings file of the user's is read. A child the process starts (exec) makes its own folder
// inside the parent's and keeps the WNET_SETTINGS its parent gave it; a forked child without exec
// shares the parent's folder and never removes it. The folder is removed when the process exits,
// unless WNET_KEEP_TEST_FILES=1.
//
// The temporary folder the process was started with stays known as WNET_TEST_SHARED_TMPDIR, for
// what the processes of one test run deliberately share (the certificate fixtures made once).
//
// Thread-safe: the folders are fixed before main and never change.
#pragma once

#include <cstdlib>
#include <string>

namespace wnet_test {

// The environment variable that keeps the temporary folder shared by one run's processes.
inline constexpr const char* kSharedTmpDirEnvVar = "WNET_TEST_SHARED_TMPDIR";
// Set to 1, the process prints "process-folder=<its folder>" and "process-settings=<its
// WNET_SETTINGS>" on stdout once the folder is made.
inline constexpr const char* kPrintFolderEnvVar = "WNET_PRINT_PROCESS_FOLDER";

// This process's own folder; empty when it could not be made (the inherited folders are used).
const std::string& ProcessFolder();

// The temporary folder shared by the processes of one run: WNET_TEST_SHARED_TMPDIR, else TMPDIR,
// else "/tmp". Usable without the object library.
inline std::string SharedTempFolder() {
  for (const char* name : {kSharedTmpDirEnvVar, "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

}  // namespace wnet_test
