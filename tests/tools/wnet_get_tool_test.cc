// wnet-get as a user runs it: the real binary, loading the real libwNet.so, against loopback peers
// (the in-process server where the request's bytes matter, nginx for large files, tinyproxy as a
// proxy). Each run is bounded; its stdout, stderr and exit code are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "loopback_port.h"
#include "nginx_server.h"
#include "raw_socket_peer.h"
#include "server_process.h"
#include "test_folder.h"
#include "test_pki.h"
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

// A pseudo-terminal of the test's own: a child writes to its far end (path()); what arrives is
// read on a thread of the test until Take().
class Terminal {
 public:
  explicit Terminal(unsigned short columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof(name)) != 0) {
      return;
    }
    path_ = name;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    (void)::ioctl(master_, TIOCSWINSZ, &size);
    // The test keeps the far end open too, so the near end never reads as hung up between writers.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0 && (p.revents & POLLIN) != 0) {
          const ssize_t n = ::read(master_, chunk, sizeof(chunk));
          if (n > 0) {
            std::lock_guard lock(mutex_);
            text_.append(chunk, static_cast<size_t>(n));
            continue;
          }
        }
        if (stop_.load()) return;  // nothing more to read
      }
    });
  }
  ~Terminal() {
    (void)Take();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return reader_.joinable(); }
  const std::string& path() const { return path_; }
  // Everything written so far, once the writers are gone.
  std::string Take() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
};

class WnetGetTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(sync_.ok());
    // The program's log, data and sync folders are the test's own.
    ASSERT_FALSE(wnet_test::WriteSettingsFile(folder_, sync_).empty());
  }

  // Runs wnet-get with `args`; `input`, when given, is its stdin (else stdin is empty); `cwd`, when
  // given, its working folder; `terminal`, when given, the terminal its stderr goes to (else a file,
  // whose text is the result's err).
  RunResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                const std::string& input = {}, std::string cwd = {}, const std::string& terminal = {}) {
    const std::string out = folder_.File("stdout-" + std::to_string(runs_));
    const std::string err = folder_.File("stderr-" + std::to_string(runs_));
    const std::string in = "stdin-" + std::to_string(runs_);
    if (!folder_.WriteFile(in, input)) return {};
    ++runs_;
    wnet_test::ProcessSpec spec;
    spec.binary = "/bin/sh";
    spec.args = {"-c",
                 "exec \"$0\" \"$@\" <'" + folder_.File(in) + "' >'" + out + "' 2>'" +
                     (terminal.empty() ? err : terminal) + "'",
                 WNET_GET_BINARY};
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
    if (terminal.empty()) result.err = folder_.ReadFile("stderr-" + std::to_string(runs_ - 1));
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
  // -O names the file after the URL path's last segment, in the working folder; no progress bar
  // and no word off a terminal.
  ASSERT_EQ(::mkdir(folder_.File("cwd").c_str(), 0700), 0);
  const RunResult named = Run({"-O", nginx.Url("/files/big.bin?q=1")}, {}, {}, folder_.File("cwd"));
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(folder_.ReadFile("cwd/big.bin"), data);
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

// Every failure exits non-zero with one line naming its cause (and the file, when it is a write),
// with curl's code where curl has one. Nothing that goes wrong ends with exit 0 and no word.
TEST_F(WnetGetTool, FailuresExitWithCurlsCodeAndOneLineNamingTheCause) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/hello", ScriptedResponse::Text(200, "hello"));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "no such thing"));
  server.SetResponse("/silent", ScriptedResponse::Silence());
  server.SetResponse("/cut", ScriptedResponse::Bytes(200, RandomBytes(300 * 1024 + 5, 13)).DropAfter(1000));
  server.SetResponse("/device", ScriptedResponse::Text(200, "to the device"));
  wnet_test::TestPki pki(folder_.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  LoopbackHttpServer selfSigned(pki.self_signed_leaf().ForServer());
  ASSERT_TRUE(selfSigned.ok());
  selfSigned.SetResponse("/secure", ScriptedResponse::Text(200, "secure body"));
  wnet_test::TestFolder site("wnet-get-nginx");
  wnet_test::NginxServer nginx(site.path());
  ASSERT_TRUE(nginx.WriteFile("files/page.txt", "nginx page\n"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string refused = "http://127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort()) + "/";
  ASSERT_TRUE(folder_.WriteFile("plain-file", "x"));
  ASSERT_TRUE(folder_.WriteFile("kept", "kept before"));
  const auto absent = [this](const std::string& name) {
    struct stat st {};
    return ::lstat(folder_.File(name).c_str(), &st) != 0;
  };
  // A device node that refuses every write, in the test's own folder (where the system allows it).
  const bool fullDevice = ::mknod(folder_.File("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
  const std::string out = folder_.File("out.bin");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // the error line holds it; empty: stderr stays empty
    std::vector<std::string> env = {};
    std::function<bool()> holds = {};  // what must be true afterwards
  };
  std::vector<Case> cases = {
      {"refused port: libcurl's could-not-connect", {refused}, 7, "(7) Couldn't connect to server: " + refused},
      {"-f on 404", {"-f", server.Url("/missing")}, 22, "(22) The requested URL returned error: 404"},
      {"404 without -f", {server.Url("/missing")}, 0, ""},
      {"--max-time on a server that never answers", {"--max-time", "1", server.Url("/silent")}, 28, "(28)"},
      {"bad option", {"--no-such-option", server.Url("/missing")}, 2, "unknown option --no-such-option"},
      {"no URL", {"-s"}, 2, "no URL given"},
      {"--max-time past the 32-bit seconds", {"--max-time", "4294967296.5", server.Url("/hello")}, 2, "--max-time"},
      {"--max-time 1e300", {"--max-time", "1e300", server.Url("/hello")}, 2, "--max-time"},
      {"unreadable -d file", {"-d", "@" + folder_.File("absent"), server.Url("/missing")}, 26,
       "(26) cannot read " + folder_.File("absent") + ": No such file or directory"},
      {"-F part that is not a regular file", {"-F", "f=@" + folder_.path(), server.Url("/missing")}, 26,
       "(26) cannot read " + folder_.path() + ": not a regular file"},
      {"library not loadable", {server.Url("/missing")}, 1, "cannot load",
       {"WNET_LIBRARY=" + folder_.File("absent.so")}},
      {"-o into a missing folder", {"-o", folder_.File("nope/x.bin"), server.Url("/hello")}, 23,
       "(23) cannot write " + folder_.File("nope/x.bin") + ": No such file or directory", {},
       [&] { return absent("nope"); }},
      {"-o onto a folder", {"-o", folder_.path(), server.Url("/hello")}, 23,
       "(23) cannot write " + folder_.path() + ": Is a directory"},
      {"-o below a plain file", {"-o", folder_.File("plain-file/x"), server.Url("/hello")}, 23,
       "(23) cannot write " + folder_.File("plain-file/x") + ": Not a directory"},
      {"nginx's 404 with -o: no file, and a line that says so", {"-o", folder_.File("got404"), nginx.Url("/none")}, 22,
       "(22) The requested URL returned error: 404: " + nginx.Url("/none") + "; nothing was written to " +
           folder_.File("got404"),
       {}, [&] { return absent("got404"); }},
      {"nginx's 404 with -o and -f leaves the file as it was", {"-f", "-o", folder_.File("kept"), nginx.Url("/none")},
       22, "(22) The requested URL returned error: 404", {},
       [&] { return folder_.ReadFile("kept") == "kept before"; }},
      {"a POST's 404 with -o: the request's own download", {"-d", "a=1", "-o", out, server.Url("/missing")}, 22,
       "(22) The requested URL returned error: 404: " + server.Url("/missing") + "; nothing was written to " + out,
       {}, [&] { return absent("out.bin"); }},
      {"self-signed leaf", {selfSigned.Url("/secure")}, 60,
       "(60) SSL certificate problem: untrusted issuer: " + selfSigned.Url("/secure")},
      // A GET into a file is a download through the file-transfer manager; a failed one writes nothing.
      {"-o with a refused port", {"-o", out, refused}, 7, "(7) Couldn't connect to server: " + refused, {},
       [&] { return absent("out.bin"); }},
      {"-o from a self-signed leaf", {"-o", out, selfSigned.Url("/secure")}, 60,
       "(60) SSL certificate problem: untrusted issuer: " + selfSigned.Url("/secure"), {},
       [&] { return absent("out.bin"); }},
      {"-o from a server that cuts the body every time", {"-o", out, server.Url("/cut")}, 18,
       "(18) Transferred a partial file: " + server.Url("/cut"), {}, [&] { return absent("out.bin"); }},
      {"-o with a URL of no host", {"-o", out, "http://"}, 3, "(3) the download cannot be made for this URL", {},
       [&] { return absent("out.bin"); }},
      {"-o with --max-time on a server that never answers", {"--max-time", "1", "-o", out, server.Url("/silent")}, 28,
       "(28) Timeout was reached", {}, [&] { return absent("out.bin"); }},
      {"-O with no file name in the URL", {"-O", server.Url("/dir/")}, 23, "(23) the URL names no file to save as"},
  };
  if (fullDevice) {
    cases.push_back({"-o onto a device node that refuses writes", {"-o", folder_.File("full"), server.Url("/device")},
                     23, "(23) cannot write " + folder_.File("full") + ": No space left on device"});
  }
  // A file its owner may not write (root may write anything, so only when the test is not root).
  if (::geteuid() != 0) {
    ASSERT_TRUE(folder_.WriteFile("read-only", "kept"));
    ASSERT_EQ(::chmod(folder_.File("read-only").c_str(), 0444), 0);
    cases.push_back({"-o onto a read-only file", {"-o", folder_.File("read-only"), server.Url("/hello")}, 23,
                     "(23) cannot write " + folder_.File("read-only") + ": Permission denied", {},
                     [&] { return folder_.ReadFile("read-only") == "kept"; }});
  }
  for (const Case& c : cases) {
    const RunResult run = Run(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.err;
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "") << c.what;
    } else {
      // One line, naming the program and the cause.
      EXPECT_EQ(run.err.rfind("wnet-get: ", 0), 0u) << c.what << "\n" << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.what << "\n" << run.err;
    }
    if (c.exit_code != 0) {
      EXPECT_EQ(run.out, "") << c.what;
    }
    if (c.holds) {
      EXPECT_TRUE(c.holds()) << c.what;
    }
  }
  EXPECT_EQ(Run({"-s", "-f", server.Url("/missing")}).err, "");  // -s keeps the error line back
  for (const auto& request : server.Requests()) {
    EXPECT_NE(request.path, "/hello") << "a request whose body had nowhere to go was sent";
  }
}

// The habits users bring from curl: one header per name, header removal, HEAD, a body from stdin,
// any method, -k and --cacert for a self-signed server, and proxies that are used or reported.
TEST_F(WnetGetTool, CurlHabitsBehaveAsInCurl) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::kTinyproxy);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "hello"));
  wnet_test::TestPki pki(folder_.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  LoopbackHttpServer selfSigned(pki.self_signed_leaf().ForServer());
  ASSERT_TRUE(selfSigned.ok());
  selfSigned.SetResponse("/secure", ScriptedResponse::Text(200, "secure body"));
  wnet_test::Tinyproxy proxy(folder_, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const std::string dead = "127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort());
  // The request the server saw for `path` (the last one).
  const auto seen = [&server](const std::string& path) {
    wnet_test::RecordedRequest found;
    for (const auto& request : server.Requests()) {
      if (request.path == path) found = request;
    }
    return found;
  };
  const auto file = [this](const std::string& name) { return folder_.File("saved-" + name); };
  const auto saved = [this](const std::string& name) { return folder_.ReadFile("saved-" + name); };
  const auto count = [](const wnet_test::RecordedRequest& request, const std::string& name) {
    return std::count_if(request.headers.begin(), request.headers.end(), [&](const auto& header) {
      return strcasecmp(header.first.c_str(), name.c_str()) == 0;
    });
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;      // stdout exactly
    std::string message;  // in stderr; empty: stderr stays empty
    std::function<bool()> holds;
    std::string input = {};
  };
  const std::vector<Case> cases = {
      {"-d with a Content-Type of the caller's sends one", {"-d", "a=1", "-H", "Content-Type: application/json",
                                                            server.Url("/ctype")}, "hello", "",
       [&] { return count(seen("/ctype"), "Content-Type") == 1 && seen("/ctype").Header("Content-Type") == "application/json"; }},
      {"-H \"Accept:\" removes the header", {"-H", "Accept:", server.Url("/noaccept")}, "hello", "",
       [&] { return seen("/noaccept").method == "GET" && !seen("/noaccept").HasHeader("Accept"); }},
      {"-I sends HEAD and prints the head", {"-I", server.Url("/head")}, "", "",
       [&] { return seen("/head").method == "HEAD"; }},
      {"-d @- reads the body from stdin", {"-d", "@-", server.Url("/stdin")}, "hello", "",
       [&] {
         return seen("/stdin").method == "POST" && seen("/stdin").body == "from stdin\n&=" &&
                seen("/stdin").Header("Content-Type") == "application/x-www-form-urlencoded";
       },
       "from stdin\n&="},
      {"-X takes any method", {"-X", "OPTIONS", server.Url("/options")}, "hello", "",
       [&] { return seen("/options").method == "OPTIONS"; }},
      {"-k accepts the self-signed leaf for this run", {"-k", selfSigned.Url("/secure")}, "secure body", "", {}},
      {"--cacert trusts the self-signed leaf", {"--cacert", pki.self_signed_leaf().cert_file, selfSigned.Url("/secure")},
       "secure body", "", {}},
      {"-x http://host:port through tinyproxy", {"-x", "http://127.0.0.1:" + std::to_string(proxy.port()) + "/",
                                                 server.Url("/proxied")}, "hello", "",
       [&] { return seen("/proxied").HasHeader("Via"); }},
      {"a dead proxy: the request went direct and stderr says so", {"-x", dead, server.Url("/direct")}, "hello",
       "wnet-get: the proxy " + dead + " was not used: the request went direct\n",
       [&] { return !seen("/direct").HasHeader("Via"); }},
      // The same habits for a GET into a file, which the file-transfer manager downloads.
      {"-o with \"Accept:\" removed and a header added", {"-H", "Accept:", "-H", "X-Kind: file", "-o", file("accept"),
                                                          server.Url("/dl-accept")}, "", "",
       [&] {
         return saved("accept") == "hello" && !seen("/dl-accept").HasHeader("Accept") &&
                seen("/dl-accept").Header("X-Kind") == "file";
       }},
      {"-o with -k from the self-signed leaf", {"-k", "-o", file("k"), selfSigned.Url("/secure")}, "", "",
       [&] { return saved("k") == "secure body"; }},
      {"-o with --cacert from the self-signed leaf", {"--cacert", pki.self_signed_leaf().cert_file, "-o", file("ca"),
                                                      selfSigned.Url("/secure")}, "", "",
       [&] { return saved("ca") == "secure body"; }},
      {"-o through tinyproxy", {"-x", "127.0.0.1:" + std::to_string(proxy.port()), "-o", file("proxied"),
                                server.Url("/dl-proxied")}, "", "",
       [&] { return saved("proxied") == "hello" && seen("/dl-proxied").HasHeader("Via"); }},
      {"-o with a dead proxy: went direct, said so", {"-x", dead, "-o", file("direct"), server.Url("/dl-direct")}, "",
       "wnet-get: the proxy " + dead + " was not used: the request went direct\n",
       [&] { return saved("direct") == "hello" && !seen("/dl-direct").HasHeader("Via"); }},
  };
  for (const Case& c : cases) {
    const RunResult run = Run(c.args, {}, c.input);
    EXPECT_EQ(run.exit_code, 0) << c.what << "\n" << run.err;
    if (std::string(c.what).rfind("-I", 0) == 0) {
      EXPECT_EQ(run.out.rfind("HTTP/1.1 200", 0), 0u) << run.out;
      EXPECT_NE(run.out.find("Content-Length: 5\r\n"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out) << c.what;
    }
    EXPECT_EQ(run.err, c.message) << c.what;
    if (c.holds) {
      EXPECT_TRUE(c.holds()) << c.what;
    }
  }
}

// On a terminal, a transfer that runs past a second draws the progress bar (the share, the amounts,
// the speed and the time left, within the terminal's width) and ends it with one summary line: a
// download to stdout, a download into a file and an upload alike. -s draws nothing; on a pipe or a
// file nothing is drawn either (every other test here reads an empty stderr).
TEST_F(WnetGetTool, ProgressBarOnATerminalShowsSpeedTimeLeftAndASummary) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // 2 MiB in 32 pieces 50 ms apart: about 1.6 s.
  server.SetResponse("/slow", ScriptedResponse::Bytes(200, RandomBytes(2 * 1024 * 1024, 17))
                                  .Slow(64 * 1024, std::chrono::milliseconds(50)));
  server.SetResponse("/upload", ScriptedResponse::Text(200, "stored").DelayResponse(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(folder_.WriteFile("upload.bin", RandomBytes(4 * 1024 * 1024, 19)));
  constexpr unsigned short kColumns = 100;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string summary;  // empty: nothing at all on the terminal
  };
  const std::vector<Case> cases = {
      {"a download to stdout", {server.Url("/slow")}, "2.0 MiB in 0:0"},
      {"a download into a file", {"-o", folder_.File("slow.bin"), server.Url("/slow")}, "2.0 MiB in 0:0"},
      {"an upload", {"-d", "@" + folder_.File("upload.bin"), server.Url("/upload")}, "4.0 MiB in 0:0"},
      {"-s", {"-s", server.Url("/slow")}, ""},
  };
  for (const Case& c : cases) {
    Terminal terminal(kColumns);
    ASSERT_TRUE(terminal.ok());
    const RunResult run = Run(c.args, {}, {}, {}, terminal.path());
    const std::string shown = terminal.Take();
    EXPECT_EQ(run.exit_code, 0) << c.what << "\n" << shown;
    if (c.summary.empty()) {
      EXPECT_EQ(shown, "") << c.what;
      continue;
    }
    EXPECT_NE(shown.find('\r'), std::string::npos) << c.what << "\n" << shown;
    EXPECT_NE(shown.find("/s "), std::string::npos) << c.what << ": no speed\n" << shown;
    EXPECT_NE(shown.find(" left"), std::string::npos) << c.what << ": no time left\n" << shown;
    EXPECT_NE(shown.find(c.summary), std::string::npos) << c.what << "\n" << shown;
    EXPECT_NE(shown.find("on average"), std::string::npos) << c.what << "\n" << shown;
    // Each drawn line fits the terminal, its last column left free.
    size_t start = 0;
    while (start < shown.size()) {
      size_t end = shown.find_first_of("\r\n", start);
      if (end == std::string::npos) end = shown.size();
      EXPECT_LT(end - start, static_cast<size_t>(kColumns)) << c.what << ": " << shown.substr(start, end - start);
      start = end + 1;
    }
  }
}

// -o onto a FIFO writes the body into it as a stream; the node stays a FIFO.
TEST_F(WnetGetTool, OutputOntoAFifoIsWrittenIntoNotReplaced) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string body = RandomBytes(300 * 1024 + 5, 3);  // more than a pipe holds at once
  server.SetResponse("/stream", ScriptedResponse::Bytes(200, body));
  const std::string fifo = folder_.File("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader holds both ends, so it never sees an end of file and nobody blocks on the open.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto received = std::async(std::launch::async, [fd, size = body.size()] {
    std::string got;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        got.append(chunk, static_cast<size_t>(n));
      } else {
        ::usleep(1000);
      }
    }
    return got;
  });
  const RunResult run = Run({"-s", "-o", fifo, server.Url("/stream")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(received.get(), body);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// -v shows what went on the wire, hop by hop, with the peer of each connection; credentials never
// appear in clear and control bytes from a server are shown escaped, never sent to the terminal.
TEST_F(WnetGetTool, VerboseShowsEveryHopAndPeerWithSecretsMasked) {
  wnet_test::RawSocketPeer last;
  ASSERT_TRUE(last.ok());
  last.SetReply(wnet_test::RawReply::Close(
      "HTTP/1.1 200 OK\r\nX-Answer: yes\r\nX-Title: \x1b]0;owned\x07\x1b[2J\r\nContent-Length: 2\r\n\r\nok"));
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/private", ScriptedResponse::Redirect(302, server.Url("/next")));
  server.SetResponse("/next", ScriptedResponse::Redirect(302, last.BaseUrl() + "/end"));
  const std::string url = "http://ann:url-pass-77@127.0.0.1:" + std::to_string(server.port()) + "/private";
  // To stdout (the request's own body) and into a file (a download through the file-transfer
  // manager): the same wire is shown.
  for (const std::string& into : {std::string(), folder_.File("verbose.bin")}) {
    std::vector<std::string> args = {"-v", "-H", "Authorization: Bearer sekrit-token-123", url};
    if (!into.empty()) args.insert(args.begin(), {"-o", into});
    const RunResult run = Run(args);
    SCOPED_TRACE(into.empty() ? "to stdout" : "into a file");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(into.empty() ? run.out : folder_.ReadFile("verbose.bin"), "ok");
    for (const std::string& line : std::vector<std::string>{
             std::string("* GET http://ann:*****@127.0.0.1:") + std::to_string(server.port()) + "/private",
             "* Connected to 127.0.0.1 (127.0.0.1) port " + std::to_string(server.port()),
             "> GET /private HTTP/1.1", "> Authorization: *****", "< HTTP/1.1 302", "> GET /next HTTP/1.1",
             "* Connected to 127.0.0.1 (127.0.0.1) port " + std::to_string(last.port()), "> GET /end HTTP/1.1",
             "< X-Answer: yes", "< X-Title: \\x1b]0;owned\\x07\\x1b[2J"}) {
      EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
    EXPECT_EQ(run.err.find("sekrit-token-123"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("url-pass-77"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "a raw escape byte reached stderr";
    EXPECT_EQ(run.err.find('\x07'), std::string::npos);
    wnet_test::RecordedRequest first;
    for (const auto& request : server.Requests()) {
      if (request.path == "/private") first = request;
    }
    EXPECT_EQ(first.Header("Authorization"), "Bearer sekrit-token-123");  // sent as given
  }

  // Over TLS the peer's certificate and the TLS version are shown.
  wnet_test::TestPki pki(folder_.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  LoopbackHttpServer tls(pki.leaf().ForServer());
  ASSERT_TRUE(tls.ok());
  tls.SetResponse("/secure", ScriptedResponse::Text(200, "secure"));
  const RunResult secure = Run({"-v", "--cacert", pki.ca_bundle_file(), tls.Url("/secure")});
  EXPECT_EQ(secure.exit_code, 0) << secure.err;
  EXPECT_NE(secure.err.find("* SSL connection using TLSv1."), std::string::npos) << secure.err;
  EXPECT_NE(secure.err.find("* Connected to 127.0.0.1 (127.0.0.1) port " + std::to_string(tls.port())),
            std::string::npos);

  // A proxy that does not answer: -v never claims the request went through it.
  const std::string dead = "127.0.0.1:" + std::to_string(wnet_test::PickFreeLoopbackPort());
  const RunResult direct = Run({"-v", "-x", dead, server.Url("/next")});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.err.find("through the proxy"), std::string::npos) << direct.err;
  EXPECT_NE(direct.err.find("wnet-get: the proxy " + dead + " was not used: the request went direct"), std::string::npos)
      << direct.err;
}

}  // namespace
