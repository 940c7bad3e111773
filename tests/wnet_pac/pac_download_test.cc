// Script downloads against the loopback server, WPAD discovery from the settings, and the
// runner's download-self mode.
#include "wNet/proxy/pac/ins_parser.h"
#include "wNet/proxy/pac/js_runner.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/pac/pac_download.h"

#include "loopback_http_server.h"
#include "loopback_port.h"
#include "settings/settings.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Each test gets its own server and a two second download limit, which a test may override.
class PacDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server_.ok());
    platform::settings::Set("proxy.pac.download_timeout_ms", 2000);
  }
  // Drops the overrides the test body made as well as the one from SetUp, so no setting leaks into
  // the next test.
  void TearDown() override { platform::settings::ClearOverrides(); }
  LoopbackHttpServer server_;
};

// A repeating alphabet shows lost or shifted pieces that a run of equal bytes would hide. Body(28)
// ends in "ab" again, as index 26 wraps to 'a'.
std::string Body(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST_F(PacDownload, BodiesArriveWhole) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string want;
  };
  const std::string exact = Body(xqv::download_t::kInitialBufferBytes);
  const std::string big = Body(xqv::download_t::kInitialBufferBytes * 3 + 7);
  std::vector<Case> cases = {
      {"sized", ScriptedResponse::Text(200, "function FindProxyForURL(u,h){return 'DIRECT';}"),
       "function FindProxyForURL(u,h){return 'DIRECT';}"},
      {"chunked", ScriptedResponse::Text(200, big).Chunked(4096), big},
      {"exact", ScriptedResponse::Text(200, exact), exact},
      {"empty", ScriptedResponse::Text(200, ""), ""},
  };
  for (auto& c : cases) {
    server_.SetResponse(std::string("/") + c.name, c.response);
    xqv::download_t d;
    ASSERT_EQ(d.download(server_.Url(std::string("/") + c.name), true), 0) << c.name;
    EXPECT_TRUE(d.finished());
    EXPECT_EQ(d.data(), c.want) << c.name;
    // The buffer doubles each time it fills, also when the body ends exactly at its end.
    size_t want_capacity = xqv::download_t::kInitialBufferBytes;
    while (want_capacity <= c.want.size()) want_capacity *= 2;
    // With K as the initial size, the exact body expects 2K, because K <= K still doubles once.
    // The big body of 3K + 7 passes K and 2K and expects 4K, for any K above 7.
    EXPECT_EQ(d.buffer_capacity(), want_capacity) << c.name;
  }
}

TEST_F(PacDownload, FailuresHaveTheirCodes) {
  // Generous for the table; only the silent server below runs against a short bound, so a slow
  // (sanitizer) build cannot turn the other rows into time-outs.
  platform::settings::Set("proxy.pac.download_timeout_ms", 10000);
  // One byte past the cap, the smallest body that must be refused. Chunked transfer announces no
  // total length, so in that form the excess shows only as the bytes arrive.
  const std::string over = Body(xqv::download_t::kMaxScriptBytes + 1);
  server_.SetResponse("/over", ScriptedResponse::Bytes(200, over));
  server_.SetResponse("/over-chunked", ScriptedResponse::Bytes(200, over).Chunked(1 << 20));
  server_.SetResponse("/silent", ScriptedResponse::Silence());
  server_.SetResponse("/drop", ScriptedResponse::Text(200, Body(50000)).DropAfter(1000));
  server_.SetResponse("/to-file", ScriptedResponse::Redirect(302, "file:///etc/hostname"));
  server_.SetResponse("/to-ok", ScriptedResponse::Redirect(302, server_.Url("/ok")));
  server_.SetResponse("/ok", ScriptedResponse::Text(200, "ok"));
  const int refused = wnet_test::PickFreeLoopbackPort();
  struct Case {
    std::string url;
    int code;
  };
  // The codes tell how far a download got: 2 for a URL refused up front, 14 when no usable answer
  // opened, 22 when an answer opened but its body was too large or broke off. A redirect to http
  // is followed, while one to a file URL ends as 14.
  const Case cases[] = {
      {server_.Url("/over"), 22},
      {server_.Url("/over-chunked"), 22},
      {server_.Url("/drop"), 22},
      {server_.Url("/missing"), 14},
      {server_.Url("/to-file"), 14},
      {"http://127.0.0.1:" + std::to_string(refused) + "/p.pac", 14},
      {"   ", 2},
      {"file:///etc/hostname", 2},
      {"ftp://127.0.0.1/p.pac", 2},
      {server_.Url("/to-ok"), 0},
  };
  for (const auto& c : cases) {
    xqv::download_t d;
    EXPECT_EQ(d.download(c.url, true), c.code) << c.url;
    // Even "/drop", which breaks off after part of its body, must leave no partial data for a
    // caller to run as a script.
    if (c.code != 0) {
      EXPECT_TRUE(d.data().empty()) << c.url;
      EXPECT_FALSE(d.finished()) << c.url;
    }
  }

  // A server that never answers ends at the total time-out; its answer never opened.
  platform::settings::Set("proxy.pac.download_timeout_ms", 400);
  xqv::download_t silent;
  EXPECT_EQ(silent.download(server_.Url("/silent"), true), 14);
  EXPECT_TRUE(silent.data().empty());
  EXPECT_FALSE(silent.finished());
}

TEST_F(PacDownload, LocalFilesOnlyWhenAllowed) {
  wnet_test::TestFolder folder("pacdl");
  ASSERT_TRUE(folder.WriteFile("p.pac", "script"));
  const std::string url = "file://" + folder.File("p.pac");
  xqv::download_t d;
  // The same URL is refused by default and read once the third argument allows local files.
  EXPECT_EQ(d.download(url, true), 2);
  ASSERT_EQ(d.download(url, true, true), 0);
  EXPECT_EQ(d.data(), "script");
  // Four slashes name a share on another host, which stays refused even when local files are
  // allowed.
  EXPECT_EQ(d.download("file:////server/share/p.pac", true, true), 2);
  EXPECT_EQ(d.download("http://127.0.0.1:1/?file://" + folder.File("p.pac"), true, true), 14);
}

TEST_F(PacDownload, WpadFromSettings) {
  server_.SetResponse("/wpad.dat", ScriptedResponse::Text(200, "wpad-script"));
  struct Case {
    const char* dns;
    const char* dhcp;
    int code;
  };
  const std::string good = server_.Url("/wpad.dat");
  // Either setting alone is enough to find the script. An address that is neither http nor a local
  // file is treated like no address at all, and so is a file URL: both give 809.
  const Case cases[] = {
      {"", "", 809},
      {"", good.c_str(), 0},
      {good.c_str(), "", 0},
      {"file:///etc/hostname", "", 809},
      {"", "ftp://127.0.0.1/wpad.dat", 809},
  };
  for (const auto& c : cases) {
    // Both settings are written for every row, so no address from the row before stays in force.
    platform::settings::Set("proxy.wpad.dns", c.dns);
    platform::settings::Set("proxy.wpad.dhcp", c.dhcp);
    xqv::download_t d;
    std::string location;
    EXPECT_EQ(d.detect_autoproxy_download(location), c.code) << c.dns << "|" << c.dhcp;
    if (c.code == 0) {
      EXPECT_EQ(location, good);
      EXPECT_EQ(d.data(), "wpad-script");
    }
  }
}

TEST_F(PacDownload, RunnerDownloadSelf) {
  const std::string script = "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:3128'; }";
  server_.SetResponse("/p.pac", ScriptedResponse::Text(200, script));
  wnet_test::TestFolder folder("pacself");
  ASSERT_TRUE(folder.WriteFile("p.pac", script));
  // A build number below 22000 selects the system engine path, the one that can fetch the script
  // itself.
  platform::settings::Set("os.build_number", 19045);
  struct Case {
    std::string location;
    int code;
  };
  // The runner has its own codes here: a failed fetch and a missing file both end as 999, and the
  // share form gives 14 where download_t returns 2.
  const Case cases[] = {
      {"file://" + folder.File("p.pac"), 0},
      {server_.Url("/p.pac"), 0},
      {server_.Url("/missing.pac"), 999},
      {"file:////server/share/p.pac", 14},
      {"file://" + folder.File("none.pac"), 999},
  };
  for (const auto& c : cases) {
    // The runner holds no script text; it has to come from the location passed to run.
    xqv::js_runner_t runner("");
    std::string answer;
    EXPECT_EQ(runner.run("http://127.0.0.1/", "127.0.0.1", c.location, answer), c.code) << c.location;
    if (c.code == 0) {
      EXPECT_EQ(answer, "PROXY 127.0.0.1:3128") << c.location;
    }
  }
}

TEST_F(PacDownload, InsFromALocation) {
  server_.SetResponse("/corp.ins", ScriptedResponse::Text(200, "[Proxy]\nProxy_Enable=1\nHTTP_Proxy_Server=p:80\n"));
  server_.SetResponse("/empty.ins", ScriptedResponse::Text(200, ""));
  std::string out;
  // The answer is built from the file's proxy line: "p:80" becomes "PROXY p:80". An empty file
  // opens but names no proxy and gives 809, while a missing one keeps the download's own code 14.
  EXPECT_EQ(xqv::ins_runner_t().run("http://a/", "a", server_.Url("/corp.ins"), out), 0);
  EXPECT_EQ(out, "PROXY p:80");
  EXPECT_EQ(xqv::ins_runner_t().run("http://a/", "a", server_.Url("/empty.ins"), out), 809);
  EXPECT_EQ(xqv::ins_runner_t().run("http://a/", "a", server_.Url("/none.ins"), out), 14);
}

}  // namespace
