#include "vekbiz/app_prop_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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
    Vek::DeletePathRecursively(folder_);
  }
  void TearDown() override { Vek::DeletePathRecursively(folder_); }
  static mode_t Mode(const FilePath& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  FilePath folder_;
};

TEST_F(PropStore, PersistsPrivatelyAndSurvivesAReload) {
  const CStringT<wchar_t> secret(L"k3y-\u00E9\U0001F600-0123456789abcdef");
  {
    CVorlAppPropStore store(folder_);
    CStringT<wchar_t> value(L"untouched");
    EXPECT_FALSE(store.GetValue(L"VorlChat", L"com.vorl.commuter.enc.key", value));
    EXPECT_EQ(value, L"untouched");
    ASSERT_TRUE(store.SetValue(L"VorlChat", L"com.vorl.commuter.enc.key", secret));
    ASSERT_TRUE(store.SetValue(L"VorlChat", L"com.vorl.proxy.auth", L"user:pass"));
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
  raw[raw.size() - 1] ^= 0x01;  // one flipped bit
  ASSERT_TRUE(Vek::WriteFile(data, raw));

  CVorlAppPropStore store(folder_);
  CStringT<wchar_t> value;
  EXPECT_FALSE(store.GetValue(L"S", L"k", value));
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
  ASSERT_TRUE(Vek::DeleteFile(folder_.Append(CVorlAppPropStore::kKeyFileName)));
  CVorlAppPropStore store(folder_);
  CStringT<wchar_t> value;
  EXPECT_FALSE(store.GetValue(L"S", L"k", value));
}

TEST_F(PropStore, AChangeBeyondTheLoadBoundIsRefusedAndEveryEarlierValueSurvives) {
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
  EXPECT_FALSE(Vek::FileExists(FilePath(folder_.Append(CVorlAppPropStore::kDataFileName).value() + ".corrupt")));
}

TEST_F(PropStore, AccountRecordComesFromTheAccountSection) {
  CVorlAppPropStore store(folder_);
  Vek::VorlAccountRecord_s record;
  EXPECT_FALSE(store.GetAccountRecord(record));
  ASSERT_TRUE(store.SetValue(L"Account", L"account_id", L"acct-42"));
  ASSERT_TRUE(store.GetAccountRecord(record));
  EXPECT_EQ(record.kind, 102);
  EXPECT_EQ(record.account_id, L"acct-42");
}

class GlobalPropStore : public SettingsFixture {};

TEST_F(GlobalPropStore, LivesInTheDataFolderOfTheSettings) {
  const FilePath folder = FilePath(::testing::TempDir()).Append("propstore-global-data");
  Vek::DeletePathRecursively(folder);
  platform::settings::Set("paths.data", Json::Value());  // the file's folder, not the fixture's
  UseSettingsFile("{\"paths\": {\"data\": \"" + folder.value() + "\"}}");
  Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(0);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Vek::GetVorlAppPropDataApi(1), store);
  EXPECT_EQ(Vek::GetVorlAppPropDataApi(2), nullptr);
  ASSERT_TRUE(store->SetValue(L"VorlChat", L"x", L"y"));
  EXPECT_TRUE(Vek::FileExists(folder.Append(CVorlAppPropStore::kDataFileName)));
  Vek::DeletePathRecursively(folder);
}

}  // namespace
