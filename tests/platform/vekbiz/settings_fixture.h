// A fixture that points WNET_SETTINGS at a file of the test's own and forgets every override.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings/settings.h"

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "vekbiz-settings-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    platform::settings::ClearOverrides();
    // Persisted state (user settings, property store) goes to a folder of this test's own.
    data_dir_ = ::testing::TempDir() + "vekbiz-data-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::settings::Set("paths.data", Json::Value(data_dir_));
    UseSettingsFile("{}");
  }
  void TearDown() override {
    ::unsetenv(platform::settings::kFileEnvVar);
    platform::settings::Reload();
    platform::settings::ClearOverrides();
    std::remove(path_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }
  void UseSettingsFile(const std::string& json) {
    std::ofstream(path_, std::ios::trunc) << json;
    ::setenv(platform::settings::kFileEnvVar, path_.c_str(), 1);
    ASSERT_TRUE(platform::settings::Reload());
  }
  std::string path_;
  std::string data_dir_;
};
