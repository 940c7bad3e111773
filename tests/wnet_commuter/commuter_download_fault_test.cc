// Faults that take the whole process: a child drives the request runner and the commuter engine
// (commuter_download_child), the range peer and every check stay here. A child SIGKILLed at a kill
// point leaves files a new child resumes from to the same bytes, fetching less than the whole; with
// the property store wiped between the two, the old resume file is refused and the result is still
// the same bytes. A child whose files may not grow past a limit (disk full) reports the write
// failure and leaves the target untouched; a child without the limit resumes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <set>
#include <string>

#include "commuter_download_util.h"
#include "server_process.h"
#include "veklib/file_util.h"

namespace commuter_test {
namespace {

constexpr size_t kMiB = 1048576;
constexpr const char* kChild = COMMUTER_DOWNLOAD_CHILD;

struct Child {
  Child(const std::string& url, const std::string& path, const std::string& data_folder, const std::string& log,
        const std::string& limit = std::string()) {
    wnet_test::ProcessSpec spec;
    spec.binary = kChild;
    spec.args = {url, path, data_folder, "fault-download"};
    if (!limit.empty()) spec.args.push_back(limit);
    spec.log_file = log;
    started = process.Start(spec);
  }
  // Waits for the child's own end: its exit code, or -1 (killed, or still running at the bound).
  int Exit(std::chrono::seconds bound = std::chrono::seconds(120)) {
    if (!process.WaitForExit(bound)) return -1;
    const int status = process.Stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    ::kill(process.pid(), SIGKILL);
    (void)process.Stop();
  }
  wnet_test::ServerProcess process;
  bool started = false;
};

TEST(CommuterDownloadFaults, AChildKilledAtEachPointIsResumedByTheNext) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const size_t size = 9 * kMiB + 99;
  const std::string data = Pattern(size, 91);
  peer.Set(data, "\"k\"");
  struct Case {
    const char* name;
    std::function<bool(RangePeer&, int64_t written)> kill_when;
    bool wipe_store;
  };
  const auto late = [size](RangePeer&, int64_t written) { return written >= static_cast<int64_t>(size - 700000); };
  const std::vector<Case> cases = {
      {"in the probe", [](RangePeer&, int64_t written) { return written >= 1000000; }, false},
      {"after the second connection joined", [](RangePeer& p, int64_t) { return p.Ranges().size() >= 2; }, false},
      {"late in the last fragment", late, false},
      {"late in the last fragment, the property store wiped after", late, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnet_test::TestFolder folder;
    const std::string path = folder.File("out.bin");
    const std::string store = folder.File("store");
    peer.ResetCounts();
    peer.Throttle(64 * 1024, std::chrono::milliseconds(30));
    {
      Child first(peer.Url(), path, store, folder.File("first.log"));
      ASSERT_TRUE(first.started);
      // Each save replaces the resume file (a new inode): a kill point lies after a save that
      // recorded progress, so the next child has something to resume from.
      std::set<ino_t> saves;
      const bool reached = WaitFor(
          [&] {
            struct stat st {};
            if (::stat((path + ".qxfragcfg").c_str(), &st) == 0) saves.insert(st.st_ino);
            const int64_t written = BytesWrittenInto(path + ".qxdownload");
            return (saves.size() >= 2 && c.kill_when(peer, written)) || !first.process.Running();
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(reached);
      ASSERT_TRUE(first.process.Running()) << "the child ended before its kill point";
      first.Kill();
    }
    EXPECT_FALSE(Exists(path));
    if (c.wipe_store) {
      ASSERT_TRUE(Vek::DeletePathRecursively(Vek::FilePath(store)));
    }
    peer.Throttle(0, std::chrono::milliseconds(0));
    peer.ResetCounts();
    Child second(peer.Url(), path, store, folder.File("second.log"));
    ASSERT_TRUE(second.started);
    EXPECT_EQ(second.Exit(), 0) << folder.ReadFile("second.log");
    EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
    EXPECT_FALSE(Exists(path + ".qxdownload"));
    EXPECT_FALSE(Exists(path + ".qxfragcfg"));
    if (c.wipe_store) {
      EXPECT_GE(peer.BytesSent(), size);
    } else {
      EXPECT_LT(peer.BytesSent(), size) << ::testing::PrintToString(peer.Ranges());
    }
  }
}

TEST(CommuterDownloadFaults, ADiskFullChildLeavesTheTargetAndTheNextOneResumes) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const size_t size = 9 * kMiB + 3;
  const std::string data = Pattern(size, 92);
  peer.Set(data, "\"f\"");
  wnet_test::TestFolder folder;
  const std::string path = folder.File("out.bin");
  const std::string store = folder.File("store");
  ASSERT_TRUE(wnet_test::WriteWholeFile(path, "the old file"));
  {
    Child full(peer.Url(), path, store, folder.File("full.log"), std::to_string(3 * kMiB));
    ASSERT_TRUE(full.started);
    EXPECT_EQ(full.Exit(), 3) << folder.ReadFile("full.log");
    EXPECT_NE(folder.ReadFile("full.log").find("curl=23"), std::string::npos) << folder.ReadFile("full.log");
  }
  EXPECT_EQ(FileText(path), "the old file");
  EXPECT_TRUE(Exists(path + ".qxdownload"));
  EXPECT_TRUE(Exists(path + ".qxfragcfg"));
  peer.ResetCounts();
  Child free_child(peer.Url(), path, store, folder.File("free.log"));
  ASSERT_TRUE(free_child.started);
  EXPECT_EQ(free_child.Exit(), 0) << folder.ReadFile("free.log");
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  EXPECT_LT(peer.BytesSent(), size) << ::testing::PrintToString(peer.Ranges());
}

}  // namespace
}  // namespace commuter_test
