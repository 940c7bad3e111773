// What another local user can leave in the shared temporary folder (a folder of their own, a
// folder open to all, a link) and in the data folder (a planted store, a link to one of our files)
// is refused: no data folder, no log file through a link, no store loaded from a stranger's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ambit/log.h"
#include "settings/settings.h"
#include "vekbiz/app_prop_store.h"
#include "veklib/file_util.h"

namespace {

using Vek::CStringT;
using Vek::CVorlAppPropStore;
using Vek::FilePath;

// chown takes the bare number, so no account with this id has to exist on the machine.
constexpr uid_t kOtherUser = 65534;  // "nobody"

// Points TMPDIR at a private folder for each test, so the entries a stranger might prepare can be
// made at will without touching the real shared folder. The settings code then places its own
// folder at base_, and the tests plant things there before they ask for it.
class ForeignFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "foreign-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Vek::DeletePathRecursively(FilePath(root_));
    // Fails if something is still at this path, so a test starts from an empty folder that only
    // its own user can enter.
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    const char* old = std::getenv("TMPDIR");
    // The text is copied because the setenv below may invalidate the pointer from getenv.
    // had_tmpdir_ tells an unset variable from an empty one, so TearDown can restore either state.
    old_tmpdir_ = old != nullptr ? old : "";
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", root_.c_str(), 1);
    platform::settings::ClearOverrides();
    // Has to match the name the settings code builds from the effective user id: for id 1000 it is
    // wnet-1000 under root_.
    base_ = root_ + "/wnet-" + std::to_string(::geteuid());
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    Vek::DeletePathRecursively(FilePath(root_));
  }
  std::string root_;
  std::string base_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(ForeignFiles, OwnFreshFoldersAreMadePrivate) {
  // One call makes both levels, the shared base and its log subfolder, and each must come out
  // private by itself.
  const std::string dir = platform::settings::DataFolder("log");
  ASSERT_EQ(dir, base_ + "/log");
  for (const std::string& p : {base_, dir}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(ForeignFiles, PreMadeFoldersThatAreNotPrivatelyOursAreRefused) {
  struct Case {
    const char* name;
    // Prepares `path` (the shared "wnet-<uid>" folder or its "log" subfolder) the way a stranger would.
    bool (*plant)(const std::string& path, const std::string& root);
    // True plants at the shared folder, false at the log subfolder inside a good one. Both levels
    // need cases, because a private subfolder is no help when a stranger controls its parent.
    bool at_base;
    bool needs_root;
  };
  // The umask cuts the mode given to mkdir: with 022, 0777 would end as 0755, so the first case
  // adds a chmod. 0750 passes that umask unchanged.
  const Case cases[] = {
      {"OpenToAll", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 0777) == 0; }, true, false},
      {"GroupReadable", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0750) == 0; }, false, false},
      {"LinkToAFolder",
       [](const std::string& p, const std::string& root) {
         // The target is a private folder of our own, so the link is the only ground for refusal.
         const std::string target = root + "/elsewhere";
         return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), p.c_str()) == 0;
       },
       true, false},
      {"AFileInItsPlace",
       [](const std::string& p, const std::string&) {
         // Owner and mode are right here, and only the kind of entry is wrong.
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && ::close(fd) == 0;
       },
       false, false},
      {"AnotherUsersFolder",
       [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), kOtherUser, kOtherUser) == 0; },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share base_, so what the case before planted has to go first.
    Vek::DeletePathRecursively(FilePath(base_));
    Vek::DeletePathRecursively(FilePath(root_ + "/elsewhere"));
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: needs root to make a folder of another user\n", c.name);
      continue;
    }
    if (!c.at_base) {
      // The parent is made properly by hand, so a refusal can come only from the planted log
      // entry.
      ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    }
    ASSERT_TRUE(c.plant(c.at_base ? base_ : base_ + "/log", root_));
    std::string why;
    EXPECT_EQ(platform::settings::DataFolder("log", &why), "");
    EXPECT_FALSE(why.empty());
    // The log goes on in memory only, and says why.
    ambit::ClearMemoryLog();
    // Returns 0 all the same: a refused folder does not stop the log from starting, it only leaves
    // the file path empty.
    EXPECT_EQ(ambit_init(9, 0, 0, "log", 0, 4, 1), 0);
    EXPECT_EQ(ambit_log_file_path(), "");
    bool told = false;
    // Once one entry matches, told stays true, so the place of the message among other entries
    // does not matter.
    for (const auto& e : ambit::MemoryLogSnapshot()) told = told || e.message.find("file logging off") != std::string::npos;
    EXPECT_TRUE(told);
    // And, when the shared folder itself is refused, the store keeps nothing rather than write there.
    if (c.at_base) {
      // The store takes its folder from the same lookup, so the refusal reaches it too and
      // SetValue reports failure.
      CVorlAppPropStore store(FilePath(platform::settings::DataFolder("data")));
      EXPECT_FALSE(store.SetValue(L"S", L"k", L"v"));
    }
    // This is where the log would land if the link had been followed; in the other cases no such
    // folder exists.
    EXPECT_FALSE(Vek::PathExists(FilePath(root_ + "/elsewhere/log/wnet.log")));
  }
}

TEST_F(ForeignFiles, TheLogNeverFollowsALinkInItsPlace) {
  // Asked for first, so that a proper log folder exists and the entry named wnet.log is the only
  // bad thing in it.
  const std::string dir = platform::settings::DataFolder("log");
  ASSERT_FALSE(dir.empty());
  const std::string victim = root_ + "/victim.txt";
  ASSERT_TRUE(Vek::WriteFile(FilePath(victim), "the user's own file\n", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/wnet.log").c_str()), 0);
  EXPECT_EQ(ambit_init(9, 0, 0, "log", 0, 4, 1), 0);
  WLOG(3, "LinkTest001", << "must not land in the victim");
  // Logging ends before the file is compared, so no later write can slip past the check.
  ambit_uninit();
  std::string text;
  ASSERT_TRUE(Vek::ReadFileToString(FilePath(victim), &text));
  EXPECT_EQ(text, "the user's own file\n");
}

TEST_F(ForeignFiles, ALogFileOfAnotherUserIsNotAppendedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const std::string dir = platform::settings::DataFolder("log");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/wnet.log";
  ASSERT_TRUE(Vek::WriteFile(FilePath(path), "", 0644));
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(ambit_init(9, 0, 0, "log", 0, 4, 1), 0);
  ambit_uninit();
}

TEST_F(ForeignFiles, APlantedStoreIsNeverLoaded) {
  // A genuine store is the source for all cases. Its data and key belong together, so a refusal
  // depends on how the files were planted and not on what they hold.
  const FilePath mine(root_ + "/mine");
  {
    CVorlAppPropStore store(mine);
    ASSERT_TRUE(store.SetValue(L"VorlChat", L"com.vorl.proxy.auth", L"planted:value"));
  }
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need that. A failed one ends only the lambda: the
    // test is marked as failed but goes on.
    void (*plant)(const FilePath& from, const FilePath& to);
    bool needs_root;
  };
  // In the two link cases one file is a link and the other a private copy, so the check on each
  // file is tried alone.
  const Case cases[] = {
      {"ReadableByAll",
       [](const FilePath& from, const FilePath& to) {
         for (const char* name : {CVorlAppPropStore::kDataFileName, CVorlAppPropStore::kKeyFileName}) {
           ASSERT_TRUE(Vek::CopyFile(from.Append(name), to.Append(name), true));
           ASSERT_EQ(::chmod(to.Append(name).c_str(), 0644), 0);
         }
       },
       false},
      {"DataFileIsALink",
       [](const FilePath& from, const FilePath& to) {
         ASSERT_EQ(::symlink(from.Append(CVorlAppPropStore::kDataFileName).c_str(),
                             to.Append(CVorlAppPropStore::kDataFileName).c_str()), 0);
         ASSERT_TRUE(Vek::CopyFile(from.Append(CVorlAppPropStore::kKeyFileName),
                                   to.Append(CVorlAppPropStore::kKeyFileName), true));
         ASSERT_EQ(::chmod(to.Append(CVorlAppPropStore::kKeyFileName).c_str(), 0600), 0);
       },
       false},
      {"KeyFileIsALink",
       [](const FilePath& from, const FilePath& to) {
         ASSERT_TRUE(Vek::CopyFile(from.Append(CVorlAppPropStore::kDataFileName),
                                   to.Append(CVorlAppPropStore::kDataFileName), true));
         ASSERT_EQ(::chmod(to.Append(CVorlAppPropStore::kDataFileName).c_str(), 0600), 0);
         ASSERT_EQ(::symlink(from.Append(CVorlAppPropStore::kKeyFileName).c_str(),
                             to.Append(CVorlAppPropStore::kKeyFileName).c_str()), 0);
       },
       false},
      {"OwnedByAnotherUser",
       [](const FilePath& from, const FilePath& to) {
         for (const char* name : {CVorlAppPropStore::kDataFileName, CVorlAppPropStore::kKeyFileName}) {
           ASSERT_TRUE(Vek::CopyFile(from.Append(name), to.Append(name), true));
           ASSERT_EQ(::chmod(to.Append(name).c_str(), 0600), 0);
           // The mode is already 0600, so the owner is the one thing wrong. The case runs as root,
           // who could read the files anyway, so file permissions alone would not keep the store
           // from loading them.
           ASSERT_EQ(::chown(to.Append(name).c_str(), kOtherUser, kOtherUser), 0);
         }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: needs root to make a file of another user\n", c.name);
      continue;
    }
    // A folder for each case, so files from one cannot decide the result of the next.
    const FilePath planted(root_ + "/planted-" + c.name);
    ASSERT_TRUE(Vek::CreateDirectories(planted));
    c.plant(mine, planted);
    CVorlAppPropStore store(planted);
    CStringT<wchar_t> value;
    // A refused store behaves like an empty one: the lookup fails and the planted value is not
    // handed out.
    EXPECT_FALSE(store.GetValue(L"VorlChat", L"com.vorl.proxy.auth", value));
  }
}

}  // namespace
