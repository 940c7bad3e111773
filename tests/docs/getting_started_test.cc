// The program of docs/getting-started.md, built from the page, fetches a file from nginx on
// loopback and prints what the page says it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"

namespace {

// Runs a separately built program as a child process against a local nginx, passing the URL as its
// argument and the settings file's path in its environment, then judges it by exit status and
// captured log.
TEST(GettingStarted, ThePagesProgramFetchesFromNginx) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder("first");
  ASSERT_TRUE(folder.ok());
  wnet_test::PrivateSyncFolder sync;
  ASSERT_TRUE(sync.ok());
  wnet_test::TestFolder site("first-nginx");
  wnet_test::NginxServer nginx(site.path());
  ASSERT_TRUE(nginx.WriteFile("index.html", "hello, host\n"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string settings = wnet_test::WriteSettingsFile(folder, sync);
  ASSERT_FALSE(settings.empty());

  wnet_test::ProcessSpec spec;
  spec.binary = WNET_FIRST_PROGRAM;
  spec.args = {nginx.Url("/index.html")};
  spec.log_file = folder.File("output");
  spec.env = {"WNET_SETTINGS=" + settings};
  wnet_test::ServerProcess program;
  ASSERT_TRUE(program.Start(spec));
  ASSERT_TRUE(program.WaitForExit(std::chrono::seconds(60))) << program.LogText();
  const int status = program.Stop();
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first and death by a
  // signal fails too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.LogText();
  // The body "hello, host" is 11 characters plus a newline, hence 12; exact equality makes any
  // extra logged output fail.
  EXPECT_EQ(program.LogText(), "status 200, 12 bytes\n");
}

}  // namespace
