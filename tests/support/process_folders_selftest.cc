// Each test process runs in folders of its own: its data, log and records folders, gtest's
// temporary folder and its settings file lie in a private folder made for it, never in the user's
// shared ones; a setting it writes stays there; a child program it starts gets a folder of its own
// inside the parent's, removed when the child ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_folders.h"
#include "settings/settings.h"
#include "vekbiz/policy.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(ProcessFolders, DataLogSettingsAndTemporaryFilesAreThisProcesssOwn) {
  const std::string own = wnet_test::ProcessFolder();
  ASSERT_FALSE(own.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0711u);  // no other user lists it
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(wnet_test::SharedTempFolder(), own);
  EXPECT_EQ(Env("TMPDIR"), own);
  EXPECT_EQ(Env("WNET_SETTINGS"), own + "/settings.json");
  EXPECT_TRUE(StartsWith(::testing::TempDir(), own + "/"));
  for (const char* name : {"data", "log", "records", "dal"}) {
    EXPECT_TRUE(StartsWith(platform::settings::DataFolder(name), own + "/")) << name;
  }
}

// The setting a test writes (here the direct-first flag, user setting 52) is kept in this process's
// data folder; the user's shared one never sees it.
TEST(ProcessFolders, AUserSettingWrittenIsKeptInTheProcesssOwnDataFolder) {
  const std::string own = wnet_test::ProcessFolder();
  ASSERT_FALSE(own.empty());
  const std::string shared =
      wnet_test::SharedTempFolder() + "/wnet-" + std::to_string(::geteuid()) + "/data/user_settings.json";
  struct stat before {};
  const bool sharedExisted = ::stat(shared.c_str(), &before) == 0;
  ASSERT_TRUE(Vek::UpdateUserSettingAsBoolean(52, true));
  const std::string mine = platform::settings::DataFolder("data") + "/user_settings.json";
  EXPECT_TRUE(StartsWith(mine, own + "/"));
  struct stat after {};
  if (sharedExisted) {
    ASSERT_EQ(::stat(shared.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  } else {
    EXPECT_NE(::stat(shared.c_str(), &after), 0);
  }
}

// What a line "<mark><value>" of `output` says; empty when there is none.
std::string ValueAfter(const std::string& output, const std::string& mark) {
  const size_t at = output.find(mark);
  if (at == std::string::npos) return {};
  const size_t start = at + mark.size();
  return output.substr(start, output.find('\n', start) - start);
}

// A child gets a folder of its own inside the parent's, gone when it ends, and keeps the settings
// file the parent gave it.
TEST(ProcessFolders, AChildProgramGetsItsOwnInsideTheParentsAndItGoesWithIt) {
  const std::string own = wnet_test::ProcessFolder();
  ASSERT_FALSE(own.empty());
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  const std::string given = own + "/given-settings.json";
  // The child runs no test; it prints the folder it made and its settings file, and ends.
  const std::string command = std::string(wnet_test::kPrintFolderEnvVar) + "=1 WNET_SETTINGS='" + given + "' '" +
                              std::string(self, static_cast<size_t>(length)) + "' --gtest_filter=-*";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << output;
  const std::string child = ValueAfter(output, "process-folder=");
  EXPECT_TRUE(StartsWith(child, own + "/wnet-proc-")) << output;
  EXPECT_EQ(ValueAfter(output, "process-settings="), given) << output;
  struct stat st {};
  EXPECT_NE(::stat(child.c_str(), &st), 0) << "the child's folder outlived it";
}

}  // namespace
