/*
 * Checks what the host queries answer when nothing is set and when the settings file supplies the
 * values.
 */
#include "vekbiz/host_info.h"

#include <gtest/gtest.h>

#include "settings_fixture.h"
#include "veklib/file_util.h"

namespace {

class HostInfo : public SettingsFixture {};

TEST_F(HostInfo, DefaultsWithoutSettings) {
  EXPECT_TRUE(Vek::GetCurrentVersion().IsEmpty());
  EXPECT_FALSE(Vek::IsDomainJoined());
  Vek::CStringT<wchar_t> network(L"stale");
  // Without a setting the result is -1 and the text is cleared, so a caller's old value cannot
  // pass for an answer.
  EXPECT_EQ(Vek::GetNetworkType(network), -1);
  EXPECT_TRUE(network.IsEmpty());
  const Vek::CStringT<char> records = Vek::GetRecordFullPath(1);
  ASSERT_FALSE(records.IsEmpty());
  EXPECT_TRUE(records.EndsWith("/"));
  // Asking for the path also makes the folder, so callers can write there at once.
  EXPECT_TRUE(Vek::DirectoryExists(Vek::FilePath(records)));
}

TEST_F(HostInfo, ValuesFromTheSettingsFile) {
  const std::string folder = ::testing::TempDir() + "hostinfo-records-" + std::to_string(::getpid());
  Vek::DeletePathRecursively(folder);
  UseSettingsFile(R"({"host": {"version": "9.1.2", "domain_joined": true, "network_type": "WiFi"},
                      "paths": {"records": ")" + folder + R"("}})");
  EXPECT_EQ(Vek::GetCurrentVersion(), L"9.1.2");
  EXPECT_TRUE(Vek::IsDomainJoined());
  Vek::CStringT<wchar_t> network;
  EXPECT_EQ(Vek::GetNetworkType(network), 0);
  EXPECT_EQ(network, L"WiFi");
  // The setting has no slash at its end and the answer adds one, so callers can append a file name
  // directly.
  EXPECT_EQ(Vek::GetRecordFullPath(1), Vek::CStringT<char>(folder + "/"));
  EXPECT_TRUE(Vek::DirectoryExists(folder));
  Vek::DeletePathRecursively(folder);
}

}  // namespace
