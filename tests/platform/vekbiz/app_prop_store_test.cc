/*
 * Exercises the enciphered property store on a real folder: values set through one store object
 * are read back through a fresh one on the same folder, which plays the part of a restarted
 * process. Some tests alter the files in between, by flipping a bit, deleting the key file or
 * leaving old temporary files, and check what the next store makes of them. The last test reaches
 * the store through the global accessor, with its folder taken from the settings.
 */
#include "vekbiz/app_prop_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "settings_fixture.h"
#include "veklib/file_util.h"

namespace {

using Vek::CStringT;
using Vek::CVorlAppPropStore;
using Vek::FilePath;

class PropStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = FilePath(::testing::TempDir())
                  .Append(std::string("propstore-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name is the same in every run of a test, so whatever a killed run left there must
    // go before a store opens it.
    Vek::DeletePathRecursively(folder_);
  }
  void TearDown() override { Vek::DeletePathRecursively(folder_); }
  static mode_t Mode(const FilePath& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps only the permission bits. After a failed stat the zeroed struct gives 0, which the
    // 0600 checks then report.
    return st.st_mode & 0777;
  }
  FilePath folder_;
};

// A process killed while it saved leaves "<data file>.tmpXXXXXX" behind. The next store to start
// removes such files, but only those nobody uses: one still locked by a writer, one made moments
// ago (a writer may not have locked it yet) and files of other names stay.
TEST_F(PropStore, StartRemovesTemporaryFilesAKilledProcessLeft) {
  {
    CVorlAppPropStore store(folder_);
    ASSERT_TRUE(store.SetValue(L"S", L"k", L"kept value"));
  }
  const std::string data = folder_.Append(CVorlAppPropStore::kDataFileName).value();
  const auto make = [](const std::string& path, bool old) {
    EXPECT_TRUE(Vek::WriteFile(FilePath(path), "half a save", 0600)) << path;
    if (old) {
      // Dated back by 3600 seconds, because a young file is kept and a test cannot wait for one to
      // grow old.
      const struct timeval hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      EXPECT_EQ(::utimes(path.c_str(), hourAgo), 0) << path;
    }
  };
  struct Case {
    std::string name;
    bool old;
    bool locked;  // a live writer holds it
    bool link;
    bool removed;
  };
  // Six characters after ".tmp" make a name count: A1b2C3 goes, while Short has five and stays.
  // The other survivors are a young file, a locked one, a link, a ".corrupt" file and one that
  // belongs to another data file.
  const Case cases[] = {
      {data + ".tmpA1b2C3", true, false, false, true},   {data + ".tmpZz9Yy8", true, false, false, true},
      {data + ".tmpfresh1", false, false, false, false}, {data + ".tmpInUse1", true, true, false, false},
      {data + ".tmpLink01", true, false, true, false},   {data + ".tmpShort", true, false, false, false},
      {data + ".corrupt", true, false, false, false},
      {folder_.Append("other.dat.tmpA1b2C3").value(), true, false, false, false},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    if (c.link) {
      make(c.name + ".target", true);
      ASSERT_EQ(::symlink((c.name + ".target").c_str(), c.name.c_str()), 0);
      continue;
    }
    make(c.name, c.old);
    if (c.locked) {
      // The lock lives as long as this descriptor, so it is kept in locks until the first check is
      // over. flock conflicts between separate opens even inside one process, which lets the test
      // play the live writer.
      const int fd = ::open(c.name.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
  }
  CVorlAppPropStore store(folder_);
  for (const Case& c : cases) {
    struct stat st {};
    // lstat looks at the name itself, so the link counts as present whatever its target is.
    EXPECT_EQ(::lstat(c.name.c_str(), &st) != 0, c.removed) << c.name;
  }
  CStringT<wchar_t> value;
  ASSERT_TRUE(store.GetValue(L"S", L"k", value));
  EXPECT_EQ(value, L"kept value");
  for (int fd : locks) ::close(fd);
  // Once its writer is gone, the old file is abandoned too.
  CVorlAppPropStore again(folder_);
  struct stat st {};
  EXPECT_NE(::lstat((data + ".tmpInUse1").c_str(), &st), 0);
}

TEST_F(PropStore, PersistsPrivatelyAndSurvivesAReload) {
  // Mixes ASCII, an accented letter and a character beyond 16 bits, so a lossy conversion on the
  // way to the file or back would show.
  const CStringT<wchar_t> secret(L"k3y-\u00E9\U0001F600-0123456789abcdef");
  {
    CVorlAppPropStore store(folder_);
    CStringT<wchar_t> value(L"untouched");
    EXPECT_FALSE(store.GetValue(L"VorlChat", L"com.vorl.commuter.enc.key", value));
    // A miss leaves the caller's value as it was, so a caller may load a default before asking.
    EXPECT_EQ(value, L"untouched");
    ASSERT_TRUE(store.SetValue(L"VorlChat", L"com.vorl.commuter.enc.key", secret));
    ASSERT_TRUE(store.SetValue(L"VorlChat", L"com.vorl.proxy.auth", L"user:pass"));
    // An empty string is a stored value and not the same as none: later the read succeeds with
    // empty text, and it fails only once RemoveValue has run.
    ASSERT_TRUE(store.SetValue(L"Other", L"k", L""));
  }
  EXPECT_EQ(Mode(folder_.Append(CVorlAppPropStore::kDataFileName)), 0600u);
  EXPECT_EQ(Mode(folder_.Append(CVorlAppPropStore::kKeyFileName)), 0600u);
  std::string raw;
  ASSERT_TRUE(Vek::ReadFileToString(folder_.Append(CVorlAppPropStore::kDataFileName), &raw));
  EXPECT_EQ(raw.find("user:pass"), std::string::npos);  // enciphered at rest
  EXPECT_EQ(raw.find("VorlChat"), std::string::npos);

  CVorlAppPropStore reloaded(folder_);
  CStringT<wchar_t> value;
  ASSERT_TRUE(reloaded.GetValue(L"VorlChat", L"com.vorl.commuter.enc.key", value));
  EXPECT_EQ(value, secret);
  ASSERT_TRUE(reloaded.GetValue(L"Other", L"k", value));
  EXPECT_TRUE(value.IsEmpty());
  ASSERT_TRUE(reloaded.SetValue(L"VorlChat", L"com.vorl.proxy.auth", L""));  // emptied, as the proxy code does
  ASSERT_TRUE(reloaded.RemoveValue(L"Other", L"k"));
  // Reads the file again, so the checks below show that both the emptied value and the removal
  // were saved.
  reloaded.Reload();
  ASSERT_TRUE(reloaded.GetValue(L"VorlChat", L"com.vorl.proxy.auth", value));
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_FALSE(reloaded.GetValue(L"Other", L"k", value));
}

TEST_F(PropStore, DamagedFileIsMovedAsideNotTrusted) {
  {
    CVorlAppPropStore store(folder_);
    ASSERT_TRUE(store.SetValue(L"S", L"k", L"v"));
  }
  const FilePath data = folder_.Append(CVorlAppPropStore::kDataFileName);
  std::string raw;
  ASSERT_TRUE(Vek::ReadFileToString(data, &raw));
  // The size and all earlier bytes stay as they were, so the damage can be noticed only from the
  // content.
  raw[raw.size() - 1] ^= 0x01;  // one flipped bit
  ASSERT_TRUE(Vek::WriteFile(data, raw));

  CVorlAppPropStore store(folder_);
  CStringT<wchar_t> value;
  EXPECT_FALSE(store.GetValue(L"S", L"k", value));
  // Moving the file aside keeps its bytes and frees the name for the new data file that the next
  // SetValue writes.
  EXPECT_TRUE(Vek::FileExists(FilePath(data.value() + ".corrupt")));
  ASSERT_TRUE(store.SetValue(L"S", L"k", L"fresh"));  // and the store goes on working
  CVorlAppPropStore again(folder_);
  ASSERT_TRUE(again.GetValue(L"S", L"k", value));
  EXPECT_EQ(value, L"fresh");
}

TEST_F(PropStore, MissingKeyFileMeansTheDataCannotBeRead) {
  {
    CVorlAppPropStore store(folder_);
    ASSERT_TRUE(store.SetValue(L"S", L"k", L"v"));
  }
  // The key is kept in a file of its own, and without it the intact data file yields no values.
  ASSERT_TRUE(Vek::DeleteFile(folder_.Append(CVorlAppPropStore::kKeyFileName)));
  CVorlAppPropStore store(folder_);
  CStringT<wchar_t> value;
  EXPECT_FALSE(store.GetValue(L"S", L"k", value));
}

TEST_F(PropStore, AChangeBeyondTheLoadBoundIsRefusedAndEveryEarlierValueSurvives) {
  // 9u << 20 is 9 * 1048576 = 9437184 characters: one such value stays within the bound, two do
  // not.
  const CStringT<wchar_t> big(std::wstring(9u << 20, L'a'));
  {
    CVorlAppPropStore store(folder_);
    ASSERT_TRUE(store.SetValue(L"S", L"small", L"kept"));
    ASSERT_TRUE(store.SetValue(L"S", L"big", big));
    // 9 MiB + 9 MiB would not load again: refused, and nothing in memory changes either.
    EXPECT_FALSE(store.SetValue(L"S", L"big2", big));
    CStringT<wchar_t> value;
    EXPECT_FALSE(store.GetValue(L"S", L"big2", value));
  }
  CVorlAppPropStore reloaded(folder_);
  CStringT<wchar_t> value;
  ASSERT_TRUE(reloaded.GetValue(L"S", L"small", value));
  EXPECT_EQ(value, L"kept");
  ASSERT_TRUE(reloaded.GetValue(L"S", L"big", value));
  EXPECT_EQ(value.GetLength(), big.GetLength());
  // No file was moved aside, so the new store accepted the data file just as the first store left
  // it after the refused change.
  EXPECT_FALSE(Vek::FileExists(FilePath(folder_.Append(CVorlAppPropStore::kDataFileName).value() + ".corrupt")));
}

TEST_F(PropStore, AccountRecordComesFromTheAccountSection) {
  CVorlAppPropStore store(folder_);
  Vek::VorlAccountRecord_s record;
  EXPECT_FALSE(store.GetAccountRecord(record));
  ASSERT_TRUE(store.SetValue(L"Account", L"account_id", L"acct-42"));
  // The account id alone is enough for a record; kind is filled in although the test stores none.
  ASSERT_TRUE(store.GetAccountRecord(record));
  EXPECT_EQ(record.kind, 102);
  EXPECT_EQ(record.account_id, L"acct-42");
}

class GlobalPropStore : public SettingsFixture {};

TEST_F(GlobalPropStore, LivesInTheDataFolderOfTheSettings) {
  const FilePath folder = FilePath(::testing::TempDir()).Append("propstore-global-data");
  Vek::DeletePathRecursively(folder);
  // Overrides win over the file, so the one the fixture made for this key has to be erased or the
  // folder named below would be ignored.
  platform::settings::Set("paths.data", Json::Value());  // the file's folder, not the fixture's
  UseSettingsFile("{\"paths\": {\"data\": \"" + folder.value() + "\"}}");
  Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(0);
  ASSERT_NE(store, nullptr);
  // Arguments 0 and 1 share one store object, while 2 has none and gives null.
  EXPECT_EQ(Vek::GetVorlAppPropDataApi(1), store);
  EXPECT_EQ(Vek::GetVorlAppPropDataApi(2), nullptr);
  ASSERT_TRUE(store->SetValue(L"VorlChat", L"x", L"y"));
  EXPECT_TRUE(Vek::FileExists(folder.Append(CVorlAppPropStore::kDataFileName)));
  Vek::DeletePathRecursively(folder);
}

}  // namespace
