// A download into a full disk: a clear error, an existing target left as it was, and, with room
// again, a resume that ends byte-identical.
//
// The disk is a small tmpfs mounted in a mount namespace of a child process (a user namespace too
// when the test does not run as root), so nothing outside the child sees it. Where namespaces are
// not allowed, the child limits its file sizes instead (RLIMIT_FSIZE, SIGXFSZ ignored). The child is
// this test program again, running only the disabled test below.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "download_harness.h"
#include "loopback_http_server.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;

constexpr char kDirEnv[] = "WNET_DISK_FULL_DIR";
constexpr char kUrlEnv[] = "WNET_DISK_FULL_URL";
constexpr char kModeEnv[] = "WNET_DISK_FULL_MODE";
constexpr size_t kBodySize = 1024 * 1024;
constexpr size_t kFillerSize = 1024 * 1024;     // of a 1536 KiB tmpfs
constexpr rlim_t kFileSizeLimit = 700 * 1024;  // without namespaces
const std::string kOldTarget(100 * 1024, 'o');

bool WriteIdMap(const char* file, const std::string& line) {
  const int fd = ::open(file, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

// In the forked child (one thread): a private mount namespace with a small tmpfs on `dir`. False
// when that is not allowed here.
bool MountSmallDisk(const std::string& dir) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    (void)WriteIdMap("/proc/self/setgroups", "deny");
    if (!WriteIdMap("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteIdMap("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  // Nothing mounted here travels back to the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1536k,mode=0700") == 0;
}

TEST(DownloadDiskFull, AClearErrorTheTargetKeptAndAByteIdenticalResumeWithRoomAgain) {
  LoopbackHttpServer server;
  ServedResource resource;
  resource.body = Payload(kBodySize, 31);
  server.SetHandler("/f", [&](const RecordedRequest& request) { return ServeRange(request, resource); });
  wnet_test::TestFolder folder("disk");
  const std::string dir = folder.path() + "/fs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const std::string url = server.Url("/f");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool mounted = MountSmallDisk(dir);
    ::setenv(kDirEnv, dir.c_str(), 1);
    ::setenv(kUrlEnv, url.c_str(), 1);
    ::setenv(kModeEnv, mounted ? "tmpfs" : "rlimit", 1);
    char filter[] = "--gtest_filter=DISABLED_DiskFullChild.*";
    char also[] = "--gtest_also_run_disabled_tests";
    char* args[] = {self, filter, also, nullptr};
    ::execv(self, args);
    ::_exit(127);
  }
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 1200 && done == 0; ++waited) {  // at most a minute
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (see its output above)";
}

TEST(DISABLED_DiskFullChild, Run) {
  const char* dir_env = std::getenv(kDirEnv);
  const char* url_env = std::getenv(kUrlEnv);
  const char* mode_env = std::getenv(kModeEnv);
  if (dir_env == nullptr || url_env == nullptr || mode_env == nullptr) GTEST_SKIP() << "run by DownloadDiskFull only";
  const std::string dir = dir_env;
  const bool tmpfs = std::string(mode_env) == "tmpfs";
  std::fprintf(stderr, "disk full by %s\n", mode_env);
  const std::string target = dir + "/target.bin";
  ASSERT_TRUE(wnet_test::WriteWholeFile(target, kOldTarget));
  if (tmpfs) {
    ASSERT_TRUE(wnet_test::WriteWholeFile(dir + "/filler", std::string(kFillerSize, 'f')));
  } else {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kFileSizeLimit, RLIM_INFINITY};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t hard = limit.rlim_max;
    limit = {kFileSizeLimit, hard};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  DownloadHarness h;
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(url_env, target, callback, id,
                       [](wXfer::DownloadUrlParameters& p) { p.save_info()->legacy_mode = true; }),
            1);
  ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
  EXPECT_EQ(callback->results[0].reason, tmpfs ? wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE
                                               : wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE);
  EXPECT_EQ(wnet_test::ReadWholeFile(target), kOldTarget);  // the existing target is untouched

  // Room again.
  if (tmpfs) {
    ASSERT_EQ(::unlink((dir + "/filler").c_str()), 0);
  } else {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // The interrupted download stayed (its resume option is on); asking for it again resumes it
  // (same path, same resource) and the new callback hears the result.
  xqv::ref_auto_ptr<RecordingCallback> again;
  Vek::CStringT<wchar_t> again_id;
  ASSERT_EQ(h.Download(url_env, target, again, again_id,
                       [](wXfer::DownloadUrlParameters& p) { p.save_info()->legacy_mode = true; }),
            1);
  EXPECT_EQ(again_id, id);
  ASSERT_TRUE(h.RunUntil([&] { return !again->results.empty(); }));
  EXPECT_EQ(again->results[0].reason, 0);
  EXPECT_EQ(callback->results.size(), 1u);
  EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(Payload(kBodySize, 31)));
  EXPECT_FALSE(FileExists(target + ".crdownload"));
}

}  // namespace
}  // namespace wnet_download_test
