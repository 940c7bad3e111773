// The temporary download file name and the file sink.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ambit/log.h"
#include "temp_dir.h"
#include "wNet/request/helpers/download_file.h"

namespace {

using namespace QV_webservice;
using wnet_helpers_test::ReadAll;
using wnet_helpers_test::TempDir;

TEST(TemporaryDownloadPath, Table) {
  struct Case {
    std::wstring saving;
    std::wstring id;
    bool with_id;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"/d/file.bin", L"req-1", false, L"/d/file.bin.qxdownload"},
      {L"/d/file.bin", L"req-1", true, L"/d/file.binreq-1.qxdownload"},
      {L"/d/file.bin", L"{A1B2}", true, L"/d/file.bin{A1B2}.qxdownload"},
      {L"/d/file.bin", L"../../etc/x", true, L"/d/file.bin.._.._etc_x.qxdownload"},  // cannot leave /d
      {L"/d/file.bin", L"a\\b\nc", true, L"/d/file.bina_b_c.qxdownload"},
      {L"/d/f", L"", true, L"/d/f.qxdownload"},
      {L"", L"id", true, L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeTemporaryDownloadPath(c.saving, c.id, c.with_id), c.expected);
  }
  EXPECT_EQ(MakeTemporaryDownloadPath(std::string("/d/x"), std::string("r/1"), true), "/d/xr_1.qxdownload");
}

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

TEST(LocalFileInstance, WritesRewindsAndCloses) {
  TempDir dir;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  ASSERT_TRUE(easy);
  std::string path = dir.Write("f.qxdownload", "stale content from an earlier run");
  LocalFileInstance sink;
  sink.Set(path, easy.get());
  ASSERT_EQ(sink.DoOpenAndBind(), 1);
  EXPECT_EQ(sink.DoOpenAndBind(), 1);  // already open
  char data[] = "0123456789";
  EXPECT_EQ(LocalFileInstance::WriteToFile(data, 1, 10, &sink), 10u);
  EXPECT_EQ(sink.written(), 10);
  // A retry starts over and leaves no old tail.
  ASSERT_TRUE(sink.Rewind());
  EXPECT_EQ(LocalFileInstance::WriteToFile(data, 1, 3, &sink), 3u);
  EXPECT_TRUE(sink.Close());
  EXPECT_EQ(ReadAll(path), "012");
  EXPECT_FALSE(sink.Rewind());
  EXPECT_EQ(LocalFileInstance::WriteToFile(data, 1, 3, &sink), 0u);  // closed: libcurl fails the transfer
  EXPECT_EQ(LocalFileInstance::WriteToFile(data, 1, 3, nullptr), 0u);
}

TEST(LocalFileInstance, OpenFailureLogsWithoutThePath) {
  TempDir dir;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  const std::string path = dir.File("no-such-folder/secret-name.qxdownload");
  LocalFileInstance sink;
  sink.Set(path, easy.get());
  ambit::ClearMemoryLog();
  EXPECT_EQ(sink.DoOpenAndBind(), 0);
  EXPECT_FALSE(sink.IsOpen());
  bool found = false;
  for (const auto& entry : ambit::MemoryLogSnapshot()) {
    EXPECT_EQ(entry.message.find("secret-name"), std::string::npos);
    if (entry.message.find("Failed to open downloading file: *****, OS errno: 2") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(LocalFileInstance, RefusesASymbolicLink) {
  TempDir dir;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  std::string target = dir.Write("target.txt", "keep me");
  std::string link = dir.File("f.qxdownload");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  LocalFileInstance sink;
  sink.Set(link, easy.get());
  EXPECT_EQ(sink.DoOpenAndBind(), 0);
  EXPECT_EQ(ReadAll(target), "keep me");
}

TEST(LocalFileInstance, WriteErrorShowsAtClose) {
  // /dev/full takes writes into the stdio buffer and fails them when they are flushed.
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  LocalFileInstance sink;
  sink.Set("/dev/full", easy.get());
  if (sink.DoOpenAndBind() != 1) GTEST_SKIP() << "/dev/full is not available";
  char data[] = "abc";
  LocalFileInstance::WriteToFile(data, 1, 3, &sink);
  EXPECT_FALSE(sink.Close());
}

}  // namespace
