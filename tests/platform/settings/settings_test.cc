/*
 * Checks settings that are loaded from a JSON file named by an environment variable and read back
 * by dotted key, with overrides in memory on top. The tests that use a file write it through the
 * fixture, call Reload, and only then read with the typed getters; the write by itself just points
 * the variable at the file. The last test counts how often a kept answer is worked out as the
 * settings change.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "settings-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    platform::settings::ClearOverrides();
  }
  void TearDown() override {
    ::unsetenv(platform::settings::kFileEnvVar);
    // Runs after the variable is gone, so the reload does not pick up this test's file again.
    platform::settings::Reload();
    platform::settings::ClearOverrides();
    std::remove(path_.c_str());
  }
  void Write(const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anybody is pointed at it.
    std::ofstream(path_) << text;
    ::setenv(platform::settings::kFileEnvVar, path_.c_str(), 1);
  }
  std::string path_;
};

TEST_F(SettingsFile, ReadsNestedAndFlatKeys) {
  // An object member and a flat dotted name end up in one key space: "45" inside "policy" is read
  // as policy.45, while toggle.web.x is a single member name in the file.
  Write(R"({"policy": {"45": 7}, "toggle.web.x": "true", "paths": {"data_dir": "/tmp/d"}})");
  ASSERT_TRUE(platform::settings::Reload());
  EXPECT_EQ(platform::settings::GetInt("policy.45"), 7);
  EXPECT_EQ(platform::settings::GetString("toggle.web.x"), "true");
  EXPECT_EQ(platform::settings::GetString("paths.data_dir"), "/tmp/d");
  EXPECT_EQ(platform::settings::GetInt("policy.46", -1), -1);
}

TEST_F(SettingsFile, OverridesWinAndCanBeErased) {
  Write(R"({"policy": {"45": 7}})");
  ASSERT_TRUE(platform::settings::Reload());
  platform::settings::Set("policy.45", Json::Value(9));
  EXPECT_EQ(platform::settings::GetInt("policy.45"), 9);
  // A null value erases the override instead of storing null, so the 7 from the file shows again.
  platform::settings::Set("policy.45", Json::Value());
  EXPECT_EQ(platform::settings::GetInt("policy.45"), 7);
}

TEST_F(SettingsFile, BrokenFileIsRefusedAndLeavesNoValues) {
  // Well-formed JSON with 5000 nested arrays, so its refusal comes from the depth and not from the
  // syntax.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& text : {std::string("{not json"), std::string("[1,2]"), std::string(), deep}) {
    Write(text);
    EXPECT_FALSE(platform::settings::Reload()) << text.substr(0, 20);
    EXPECT_FALSE(platform::settings::Has("policy.45"));
  }
}

TEST_F(SettingsFile, TypedReadsFallBackOnOtherTypes) {
  Write(R"({"a": "12", "b": "x", "c": true, "d": {"e": 1}})");
  ASSERT_TRUE(platform::settings::Reload());
  EXPECT_EQ(platform::settings::GetInt("a"), 12);
  EXPECT_EQ(platform::settings::GetInt("b", 5), 5);
  EXPECT_TRUE(platform::settings::GetBool("c"));
  EXPECT_EQ(platform::settings::GetString("d", "none"), "none");
}

// A kept answer is computed once per generation: again after each kind of change, not between.
TEST_F(SettingsFile, KeptAnswersAreComputedAgainOnlyAfterAChange) {
  std::atomic<uint64_t> slot{0};
  int computed = 0;
  auto ask = [&] {
    return platform::settings::KeptAnswer(slot, [&] {
      ++computed;
      return platform::settings::GetBool("kept.flag");
    });
  };
  EXPECT_FALSE(ask());
  EXPECT_FALSE(ask());
  EXPECT_EQ(computed, 1);
  platform::settings::Set("kept.flag", Json::Value(true));
  EXPECT_TRUE(ask());
  EXPECT_TRUE(ask());
  EXPECT_EQ(computed, 2);
  platform::settings::ClearOverrides();
  EXPECT_FALSE(ask());
  EXPECT_EQ(computed, 3);
  // A reload counts as a change even when no value differs: the flag is unset before and after,
  // yet the count goes from 3 to 4.
  platform::settings::Reload();
  EXPECT_FALSE(ask());
  EXPECT_EQ(computed, 4);
}

}  // namespace
