// The directory-backed LRU cache: entry files, recency by last-write time, eviction of the older
// half, and the names it must never count, delete or write outside.
#include "wbtls/disklru.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "test_folder.h"

namespace wbtls {
namespace {

namespace fs = std::filesystem;

// Gives `path` a last-write time `age_s` seconds in the past, so recency does not hang on the
// file system's time resolution.
void Age(const std::string& path, int age_s) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(DiskLRU, GetReturnsWhatPutWroteAndRefreshesRecency) {
  wnet_test::TestFolder dir;
  ASSERT_TRUE(dir.ok());
  DiskLRU cache(dir.path(), "aia", 100);

  auto missing = cache.Get("never");
  ASSERT_TRUE(missing.IsError());
  EXPECT_EQ(missing.GetError()->Message(), "failed to open file at: " + dir.File("aia-never"));

  const Bytes value("\x30\x82\x00\x01\xff", 5);
  ASSERT_TRUE(cache.Put("k1", value).Ok());
  EXPECT_EQ(dir.ReadFile("aia-k1"), value);  // the bare bytes, no header
  Age(dir.File("aia-k1"), 3600);
  auto before = fs::last_write_time(dir.File("aia-k1"));
  auto got = cache.Get("k1");
  ASSERT_TRUE(got.Ok()) << got.GetError()->Message();
  EXPECT_EQ(got.Value(), value);
  EXPECT_GT(fs::last_write_time(dir.File("aia-k1")), before + std::chrono::minutes(59));

  // Replacing an entry replaces its bytes and makes it new again.
  Age(dir.File("aia-k1"), 3600);
  ASSERT_TRUE(cache.Put("k1", "second").Ok());
  EXPECT_EQ(cache.Get("k1").Value(), "second");
  EXPECT_GT(fs::last_write_time(dir.File("aia-k1")), before + std::chrono::minutes(59));
  EXPECT_EQ(cache.Size().Value(), 1u);
  // No temporary file is left beside the entry.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"aia-k1"});
}

TEST(DiskLRU, ReachingTheLimitKeepsTheNewerHalfAndLeavesForeignFiles) {
  wnet_test::TestFolder dir;
  DiskLRU cache(dir.path(), "aia", 100);
  // 99 entries, entry i is (100 - i) minutes old: e0 oldest.
  for (int i = 0; i < 99; ++i) {
    std::string name = "aia-e" + std::to_string(i);
    ASSERT_TRUE(dir.WriteFile(name, "v"));
    Age(dir.File(name), (100 - i) * 60);
  }
  // Files that are not entries: other names, the name without the hyphen, a folder, a name whose
  // key part is not a plain key.
  for (const char* foreign : {"other-1", "aiax", "aia_1", "aia-", ".aia-old"}) {
    ASSERT_TRUE(dir.WriteFile(foreign, "keep"));
    Age(dir.File(foreign), 100000);
  }
  fs::create_directory(dir.File("aia-folder"));
  ASSERT_EQ(cache.Size().Value(), 99u);

  ASSERT_TRUE(cache.Put("new", "n").Ok());
  // 100 entries reached: the 50 oldest (e0..e49) are gone, e50..e98 and the new one stay.
  EXPECT_EQ(cache.Size().Value(), 50u);
  std::set<std::string> names = Names(dir.path());
  for (int i = 0; i < 99; ++i) {
    EXPECT_EQ(names.count("aia-e" + std::to_string(i)), i < 50 ? 0u : 1u) << i;
  }
  EXPECT_EQ(names.count("aia-new"), 1u);
  for (const char* foreign : {"other-1", "aiax", "aia_1", "aia-", ".aia-old", "aia-folder"}) {
    EXPECT_EQ(names.count(foreign), 1u) << foreign;
  }
}

TEST(DiskLRU, KeysThatAreNotPlainFileNamesAreRefused) {
  wnet_test::TestFolder dir;
  wnet_test::TestFolder outside("outside");
  DiskLRU cache(dir.path() + "/sub", "aia", 100);
  ASSERT_TRUE(fs::create_directory(dir.path() + "/sub"));
  const std::string escape = "../../" + fs::path(outside.path()).filename().string() + "/x";
  for (const std::string& key : {std::string(), std::string("."), std::string(".."), std::string("a/b"), escape,
                                std::string("a\\b"), std::string("a\nb"), std::string("a\0b", 3),
                                std::string(300, 'k')}) {
    SCOPED_TRACE(key);
    auto put = cache.Put(key, "v");
    ASSERT_TRUE(put.IsError());
    EXPECT_EQ(put.GetError()->Message(), "invalid cache key");
    EXPECT_TRUE(cache.Get(key).IsError());
  }
  EXPECT_TRUE(Names(dir.path() + "/sub").empty());
  EXPECT_TRUE(Names(outside.path()).empty());
  EXPECT_TRUE(cache.Put("AbC_-12", "v").Ok());  // the 11-character keys of the AIA cache pass
}

TEST(DiskLRU, AMissingDirectoryFailsAndIsNotCreated) {
  wnet_test::TestFolder dir;
  const std::string missing = dir.File("absent");
  DiskLRU cache(missing, "aia", 100);
  auto put = cache.Put("k", "v");
  ASSERT_TRUE(put.IsError());
  EXPECT_EQ(cache.Get("k").GetError()->Message(), "failed to open file at: " + missing + "/aia-k");
  auto size = cache.Size();
  ASSERT_TRUE(size.IsError());
  EXPECT_EQ(size.GetError()->Message().rfind("failed to read cache directory: ", 0), 0u);
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace wbtls
