// wnet-get as a user runs it: the real binary, loading the real libwNet.so, against loopback peers
// (the in-process server where the request's bytes matter, nginx for large files, tinyproxy as a
// proxy). Each run is bounded; its stdout, stderr and exit code are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "loopback_port.h"
#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"
#include "tinyproxy.h"

namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kRunBound = std::chrono::seconds(60);

struct RunResult {
  int exit_code = -1;  // -1: did not end by itself within the bound
  std::string out;
  std::string err;
};

class WnetGetTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(sync_.ok());
    // The program's log, data and sync folders are the test's own.
    ASSERT_TRUE(folder_.WriteFile("settings.json", "{\"paths\": {\"log\": \"" + folder_.File("log") +
                                                       "\", \"data_dir\": \"" + folder_.File("data") +
                                                       "\", \"data\": \"" + folder_.File("data") +
                                                       "\", \"special5\": \"" + folder_.File("special5") +
                                                       "\", \"dal\": \"" + sync_.path() + "\"}}"));
  }

  RunResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}, std::string cwd = {}) {
    const std::string out = folder_.File("stdout-" + std::to_string(runs_));
    const std::string err = folder_.File("stderr-" + std::to_string(runs_));
    ++runs_;
    wnet_test::ProcessSpec spec;
    spec.binary = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" \"$@\" >'" + out + "' 2>'" + err + "'", WNET_GET_BINARY};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = {"WNET_SETTINGS=" + folder_.File("settings.json"), "WNET_LIBRARY=" WNET_LIBRARY_FILE};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.working_dir = std::move(cwd);
    wnet_test::ServerProcess process;
    RunResult result;
    if (!process.Start(spec)) return result;
    const bool ended = process.WaitForExit(kRunBound);
    const int status = process.Stop();
    if (ended && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = folder_.ReadFile("stdout-" + std::to_string(runs_ - 1));
    result.err = folder_.ReadFile("stderr-" + std::to_string(runs_ - 1));
    return result;
  }

  static std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
  }

  wnet_test::TestFolder folder_{"wnet-get"};
  wnet_test::PrivateSyncFolder sync_;
  int runs_ = 0;
};

TEST_F(WnetGetTool, GetWritesTheBodyToStdoutAndHeadersReachTheServer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/hello", ScriptedResponse::Text(200, "hello through the module\n"));
  const RunResult run = Run({"-H", "X-Demo-Header: 42", "-H", "Accept: text/plain", server.Url("/hello?q=1")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "hello through the module\n");
  ASSERT_EQ(server.RequestCount(), 1u);
  const auto request = server.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("X-Demo-Header"), "42");
  EXPECT_EQ(request.Header("Accept"), "text/plain");
}

TEST_F(WnetGetTool, OutputFileIsByteIdenticalToWhatNginxServes) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder site("wnet-get-nginx");
  wnet_test::NginxServer nginx(site.path());
  const std::string data = RandomBytes(3 * 1024 * 1024 + 17, 7);
  ASSERT_TRUE(nginx.WriteFile("files/big.bin", data));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const RunResult run = Run({"-s", "-o", folder_.File("big.bin"), nginx.Url("/files/big.bin")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(folder_.ReadFile("big.bin"), data);
}

TEST_F(WnetGetTool, FormFilePartCarriesTheWholeFile) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/upload", ScriptedResponse::Text(200, "stored"));
  const std::string file = RandomBytes(256 * 1024 + 3, 11);
  ASSERT_TRUE(folder_.WriteFile("part.bin", file));
  const RunResult run = Run({"-F", "upload=@" + folder_.File("part.bin"), server.Url("/upload")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "stored");
  ASSERT_EQ(server.RequestCount(), 1u);
  const auto request = server.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_NE(request.Header("Content-Type").find("multipart/form-data"), std::string::npos);
  const size_t at = request.body.find(file);
  ASSERT_NE(at, std::string::npos) << "the file's bytes are not in the body whole";
  EXPECT_EQ(request.body.find(file, at + 1), std::string::npos);
  EXPECT_NE(request.body.find("name=\"upload\""), std::string::npos);
}

TEST_F(WnetGetTool, DataFileIsSentAsTheBody) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/put", ScriptedResponse::Text(201, ""));
  const std::string file = RandomBytes(64 * 1024, 5);
  ASSERT_TRUE(folder_.WriteFile("body.bin", file));
  const RunResult run = Run({"-X", "PUT", "-d", "@" + folder_.File("body.bin"), server.Url("/put")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "PUT");
  EXPECT_EQ(server.Requests()[0].body, file);
}

TEST_F(WnetGetTool, ProxyOptionSendsTheRequestThroughTinyproxy) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  LoopbackHttpServer origin;
  ASSERT_TRUE(origin.ok());
  origin.SetResponse("/via", ScriptedResponse::Text(200, "proxied"));
  wnet_test::Tinyproxy proxy(folder_, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const int port = proxy.port();

  const RunResult run = Run({"-x", "127.0.0.1:" + std::to_string(port), origin.Url("/via")});
  EXPECT_EQ(run.exit_code, 0) << run.err << proxy.log();
  EXPECT_EQ(run.out, "proxied");
  ASSERT_EQ(origin.RequestCount(), 1u);
  EXPECT_TRUE(origin.Requests()[0].HasHeader("Via")) << "the request did not pass tinyproxy";
}

TEST_F(WnetGetTool, ExitCodesFollowCurl) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/missing", ScriptedResponse::Text(404, "no such thing"));
  server.SetResponse("/silent", ScriptedResponse::Silence());
  const std::string refused = "http://127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort()) + "/";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"refused port: libcurl's could-not-connect", {refused}, {}, 7},
      {"-f on 404", {"-f", server.Url("/missing")}, {}, 22},
      {"404 without -f", {server.Url("/missing")}, {}, 0},
      {"--max-time on a server that never answers", {"--max-time", "1", server.Url("/silent")}, {}, 28},
      {"bad option", {"--no-such-option", server.Url("/missing")}, {}, 2},
      {"no URL", {"-s"}, {}, 2},
      {"unreadable -d file", {"-d", "@" + folder_.File("absent"), server.Url("/missing")}, {}, 26},
      {"library not loadable", {server.Url("/missing")}, {"WNET_LIBRARY=" + folder_.File("absent.so")}, 1},
  };
  for (const Case& c : cases) {
    const RunResult run = Run(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.err;
    if (c.exit_code != 0) {
      // One line of error, naming the program.
      EXPECT_EQ(run.err.rfind("wnet-get: ", 0), 0u) << c.what << "\n" << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << "\n" << run.err;
    }
  }
  EXPECT_EQ(Run({"-s", "-f", server.Url("/missing")}).err, "");  // -s keeps the error line back
}

// A GET into a file goes through the file-transfer manager: -O names the file after the URL, and
// each way a download fails gets curl's exit code and one error line naming the file.
TEST_F(WnetGetTool, DownloadsIntoFilesAndTheirFailuresFollowCurl) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = RandomBytes(300 * 1024 + 5, 13);
  server.SetResponse("/dir/named.bin", ScriptedResponse::Bytes(200, data));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "no such thing"));
  server.SetResponse("/cut", ScriptedResponse::Bytes(200, data).DropAfter(1000));
  server.SetResponse("/silent", ScriptedResponse::Silence());
  const std::string refused = "http://127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort()) + "/x";
  ASSERT_EQ(::mkdir(folder_.File("cwd").c_str(), 0700), 0);

  // -O saves under the last path segment in the working folder; no progress bar off a terminal.
  const RunResult named = Run({"-O", server.Url("/dir/named.bin?q=1")}, {}, folder_.File("cwd"));
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(folder_.ReadFile("cwd/named.bin"), data);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
  };
  const std::string out = folder_.File("out.bin");
  const std::vector<Case> cases = {
      {"refused port", {"-o", out, refused}, 7},
      {"404 with -f", {"-f", "-o", out, server.Url("/missing")}, 22},
      {"404 without -f: the file cannot hold the answer", {"-o", out, server.Url("/missing")}, 22},
      {"cut every time", {"-o", out, server.Url("/cut")}, 18},
      {"no host", {"-o", out, "http://"}, 3},
      {"a missing folder", {"-o", folder_.File("missing/out.bin"), server.Url("/dir/named.bin")}, 23},
      {"-O without a name", {"-O", server.Url("/dir/")}, 23},
      {"--max-time on a server that never answers", {"--max-time", "1", "-o", out, server.Url("/silent")}, 28},
  };
  for (const Case& c : cases) {
    const RunResult run = Run(c.args, {}, folder_.File("cwd"));
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("wnet-get: ", 0), 0u) << c.what << "\n" << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << "\n" << run.err;
    struct stat info;
    EXPECT_NE(::stat(out.c_str(), &info), 0) << c.what << ": the target was written";
  }
}

TEST_F(WnetGetTool, VerboseShowsHeadersWithCredentialsMasked) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/private", ScriptedResponse::Text(200, "ok").WithHeader("X-Answer", "yes"));
  const RunResult run = Run({"-v", "-H", "Authorization: Bearer sekrit-token-123", server.Url("/private")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("> Authorization: *****"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("sekrit-token-123"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("< X-Answer: yes"), std::string::npos) << run.err;
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sekrit-token-123");  // sent as given
}

}  // namespace
