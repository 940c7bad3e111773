// Self-tests of the child-process launcher and the port helpers.
#include "loopback_port.h"
#include "server_process.h"
#include "test_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace wnet_test {
namespace {

TEST(ServerProcess, StopEndsAPoliteChildWithSigterm) {
  WNET_SKIP_UNLESS_BINARY("/bin/sleep");
  ServerProcess process;
  // The braces fill binary, args, working_dir, log_file and env in that order; the empty log_file
  // sends the child's output to /dev/null.
  ASSERT_TRUE(process.Start({"/bin/sleep", {"30"}, "", "", {}}));
  EXPECT_TRUE(process.Running());
  int status = process.Stop();
  // Death by SIGTERM shows that the default grace was enough: had it run out, the status would
  // carry SIGKILL.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(process.Running());
  // The child is already reaped, so this call returns the stored status and signals nothing; the
  // process id may belong to another process by now.
  EXPECT_EQ(process.Stop(), status);  // idempotent
}

TEST(ServerProcess, StopKillsAChildThatIgnoresSigterm) {
  WNET_SKIP_UNLESS_BINARY("/bin/sh");
  TestFolder folder;
  ServerProcess process;
  // The shell announces that its trap is set, so the stop cannot come before it.
  ASSERT_TRUE(process.Start({"/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, "",
                             folder.File("out.log"), {}}));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process.LogText().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Without the trap in place, SIGTERM would end the shell and the check for SIGKILL below would
  // fail.
  ASSERT_NE(process.LogText().find("ready"), std::string::npos);
  // The shell ignores SIGTERM, so Stop polls for about 200 ms and then sends SIGKILL to the whole
  // group, which also ends a `sleep 1` still running in it.
  int status = process.Stop(200ms);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ServerProcess, CapturesOutputAndEnvironment) {
  WNET_SKIP_UNLESS_BINARY("/bin/sh");
  TestFolder folder;
  ServerProcess process;
  ASSERT_TRUE(process.Start({"/bin/sh", {"-c", "echo \"$WNET_PROBE in $(pwd)\"; exit 3"}, folder.path(),
                             folder.File("out.log"), {"WNET_PROBE=probe-value"}}));
  // WaitForExit leaves the child unreaped, so Stop can still collect its exit code 3.
  ASSERT_TRUE(process.WaitForExit(5s));
  int status = process.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The shell's pwd may print the resolved directory, so symbolic links in the temp path are
  // resolved before comparing.
  std::string canonical = std::filesystem::canonical(folder.path()).string();
  EXPECT_EQ(process.LogText(), "probe-value in " + canonical + "\n");
}

TEST(ServerProcess, MissingBinaryEndsAtOnceWith127) {
  EXPECT_FALSE(BinaryAvailable("/no/such/binary"));
  ServerProcess process;
  // Start succeeds because the fork did; the failed execve shows only later, as exit status 127.
  ASSERT_TRUE(process.Start({"/no/such/binary", {}, "", "", {}}));
  // WaitForPort checks for an ended child in each round, so this returns early instead of using
  // the full 2 s.
  EXPECT_FALSE(process.WaitForPort(1, 2s));
  int status = process.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(LoopbackPort, FreePortIsUnusedAndWaitsAreBounded) {
  int port = PickFreeLoopbackPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(LoopbackPortAccepts(port));
  EXPECT_FALSE(WaitForLoopbackPort(port, 50ms));
  EXPECT_FALSE(LoopbackPortAccepts(0));
}

TEST(TestFolder, IsPrivateToTheTestAndRemovedAfterwards) {
  // Declared outside the block so that the path outlives the folder and its removal can be
  // checked.
  std::string path;
  {
    TestFolder folder("extra");
    ASSERT_TRUE(folder.ok());
    path = folder.path();
    EXPECT_NE(path.find("IsPrivateToTheTestAndRemovedAfterwards"), std::string::npos);
    EXPECT_NE(path.find("extra"), std::string::npos);
    ASSERT_TRUE(folder.WriteFile("a/b/c.txt", "content"));
    EXPECT_EQ(folder.ReadFile("a/b/c.txt"), "content");
    // Test, label and process id are the same for both folders here, so only the counter in the
    // name tells them apart.
    TestFolder second("extra");
    EXPECT_NE(second.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace wnet_test
