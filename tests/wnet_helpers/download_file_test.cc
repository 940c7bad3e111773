// The temporary download file name and the file sink.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A write that fails (here: past the file-size limit, the way a full disk fails it) shows at
// Close, so the download counts as failed. The limit is the process's for the few calls in between.
TEST(LocalFileInstance, WriteErrorShowsAtClose) {
  TempDir dir;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  LocalFileInstance sink;
  sink.Set(dir.File("f.qxdownload"), easy.get());
  ASSERT_EQ(sink.DoOpenAndBind(), 1);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  char data[] = "abc";
  const size_t written = LocalFileInstance::WriteToFile(data, 1, 3, &sink);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_LT(written, 3u);
  EXPECT_FALSE(sink.Close());
}

// A FIFO at the temporary path is never opened for writing (it would block, or take the body
// away from the file), and stays a FIFO. A reader holds the FIFO open, so a wrong open could not
// block the test.
TEST(LocalFileInstance, RefusesAFifo) {
  TempDir dir;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  const std::string fifo = dir.File("f.qxdownload");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  LocalFileInstance sink;
  sink.Set(fifo, easy.get());
  EXPECT_EQ(sink.DoOpenAndBind(), 0);
  EXPECT_FALSE(sink.IsOpen());
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::close(reader);
}

}  // namespace
