// The WinINet stand-in against the loopback server: what opens, what reads, and the last error
// every failure leaves.
#include "win/wininet.h"

#include "loopback_http_server.h"
#include "loopback_port.h"
#include "veklib/utf8.h"
#include "win/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// The letters cycle with the index, so Body(28) ends in "AB". The 777-byte reads and 1000-byte
// chunks used below are not multiples of 26, so two neighbouring full pieces put in the wrong
// order change the text and the comparison of whole strings shows it.
std::string Body(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

class WinInet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    session_ = win::InternetOpenW(L"WININET Download", win::kInternetOpenTypeDirect, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { EXPECT_TRUE(win::InternetCloseHandle(session_)); }

  // Takes UTF-8 and hands the wide call its own form. The caller owns the returned handle and has
  // to close it; null means the open failed and the last error holds the reason.
  win::HINTERNET Open(const std::string& url) {
    return win::InternetOpenUrlW(session_, Vek::Utf8ToWide(url).c_str(), nullptr, 0,
                                 win::kInternetFlagReload | win::kInternetFlagNoCacheWrite, 0);
  }
  // The value goes in as four bytes with its size beside it. A failed assertion here returns only
  // from this helper, so the calling test is marked as failed but runs on.
  void SetTimeout(uint32_t option, uint32_t ms) {
    ASSERT_TRUE(win::InternetSetOptionW(session_, option, &ms, sizeof ms));
  }

  LoopbackHttpServer server_;
  win::HINTERNET session_ = nullptr;
};

// Bodies read whole in small pieces, then the end (TRUE with 0 bytes) and it stays the end.
TEST_F(WinInet, ReadsBodiesInPieces) {
  const std::string big = Body(70000);
  struct Case {
    const char* path;
    ScriptedResponse response;
    std::string want;
    uint32_t status;
  };
  // With full reads, 70000 bytes take 90 pieces of 777 (69930 bytes) and a last one of 70. Chunks
  // of 1000 bytes do not line up with those pieces. The 404 row shows that an error status still
  // opens and delivers its body.
  const Case cases[] = {
      {"/sized", ScriptedResponse::Text(200, big), big, 200},
      {"/chunked", ScriptedResponse::Text(200, big).Chunked(1000), big, 200},
      {"/empty", ScriptedResponse::Text(200, ""), "", 200},
      {"/missing-page", ScriptedResponse::Text(404, "not here"), "not here", 404},
  };
  for (const auto& c : cases) {
    server_.SetResponse(c.path, c.response);
    win::HINTERNET file = Open(server_.Url(c.path));
    ASSERT_NE(file, nullptr) << c.path << " " << GetLastError();
    uint32_t status = 0, len = sizeof status;
    // The number flag asks for a binary value instead of text, so len has to say on entry how many
    // bytes status can take.
    ASSERT_TRUE(win::HttpQueryInfoW(file, win::kHttpQueryStatusCode | win::kHttpQueryFlagNumber, &status, &len,
                                    nullptr));
    EXPECT_EQ(status, c.status) << c.path;
    std::string got;
    char piece[777];
    uint32_t n = 0;
    while (win::InternetReadFile(file, piece, sizeof piece, &n) && n > 0) got.append(piece, n);
    EXPECT_EQ(n, 0u) << c.path;
    // The loop above also stops on a failed read, so the comparison with the full text is what
    // tells a complete body from one cut short.
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_TRUE(win::InternetReadFile(file, piece, sizeof piece, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(win::InternetCloseHandle(file));
  }
  // The session's agent text goes out as the User-Agent.
  ASSERT_FALSE(server_.Requests().empty());
  EXPECT_EQ(server_.Requests()[0].Header("User-Agent"), "WININET Download");
}

// Failures before the answer's headers fail the open; failures after them fail a read.
TEST_F(WinInet, FailuresSetTheirLastError) {
  // The first request uses a permitted scheme and only the redirect leads to a file, so the scheme
  // has to be checked again for the redirect's target.
  server_.SetResponse("/to-file", ScriptedResponse::Redirect(302, "file:///etc/hostname"));
  server_.SetResponse("/drop", ScriptedResponse::Text(200, Body(50000)).DropAfter(1000));
  server_.SetResponse("/silent", ScriptedResponse::Silence());
  // This relies on nothing listening on the picked port by the time the first row connects to it.
  const int refused = wnet_test::PickFreeLoopbackPort();
  struct Case {
    std::string url;
    uint32_t error;
  };
  const Case open_cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused) + "/p.pac", win::kErrorInternetCannotConnect},
      {"ftp://127.0.0.1/p.pac", win::kErrorInternetUnrecognizedScheme},
      {"file:///etc/hostname", win::kErrorInternetUnrecognizedScheme},
      {server_.Url("/to-file"), win::kErrorInternetUnrecognizedScheme},
  };
  for (const auto& c : open_cases) {
    // Three of the rows expect the same code, so without this reset a code left over from the row
    // before could pass for a fresh one.
    SetLastError(0);
    EXPECT_EQ(Open(c.url), nullptr) << c.url;
    EXPECT_EQ(GetLastError(), c.error) << c.url;
  }

  win::HINTERNET drop = Open(server_.Url("/drop"));
  ASSERT_NE(drop, nullptr);
  char buf[4096];
  uint32_t n = 0;
  size_t total = 0;
  while (win::InternetReadFile(drop, buf, sizeof buf, &n) && n > 0) total += n;
  // Read before any further call can replace it. The last code set above was the unrecognized
  // scheme, so this one has to come from the failed read; a normal end would have left the loop
  // without it.
  EXPECT_EQ(GetLastError(), win::kErrorInternetConnectionAborted);
  EXPECT_LT(total, 50000u);
  EXPECT_TRUE(win::InternetCloseHandle(drop));

  // Set on the session as the last step, so the short wait of 300 ms does not touch the opens
  // above.
  SetTimeout(win::kInternetOptionReceiveTimeout, 300);
  EXPECT_EQ(Open(server_.Url("/silent")), nullptr);
  EXPECT_EQ(GetLastError(), win::kErrorInternetTimeout);
}

// Handles are checked: a closed, foreign or wrong-kind handle fails with 6; wrong arguments with 87.
TEST_F(WinInet, HandlesAndArgumentsAreChecked) {
  char buf[8];
  uint32_t n = 0;
  // The address is readable memory of this test but no handle, so the check cannot rest on the
  // pointer being non-null.
  int not_a_handle = 0;
  EXPECT_FALSE(win::InternetReadFile(&not_a_handle, buf, sizeof buf, &n));
  EXPECT_EQ(GetLastError(), win::kErrorInvalidHandle);
  EXPECT_FALSE(win::InternetReadFile(session_, buf, sizeof buf, &n));  // a session is not a file
  EXPECT_EQ(GetLastError(), win::kErrorInvalidHandle);
  EXPECT_EQ(win::InternetOpenUrlW(&not_a_handle, L"http://127.0.0.1/", nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), win::kErrorInvalidHandle);

  win::HINTERNET other = win::InternetOpenW(L"x", win::kInternetOpenTypeDirect, nullptr, nullptr, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(win::InternetCloseHandle(other));
  // No handle is opened between the two closes, so the stale value cannot meanwhile belong to a
  // new one.
  EXPECT_FALSE(win::InternetCloseHandle(other));
  EXPECT_EQ(GetLastError(), win::kErrorInvalidHandle);

  constexpr uint32_t kPreconfig = 0;  // INTERNET_OPEN_TYPE_PRECONFIG: the system's proxy
  EXPECT_EQ(win::InternetOpenW(L"x", kPreconfig, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), win::kErrorInvalidParameter);
  // The option is passed with a size of 2, while SetTimeout passes 4 for the same kind of option;
  // the size is what gives the wrong type away.
  uint16_t short_value = 5;
  EXPECT_FALSE(win::InternetSetOptionW(session_, win::kInternetOptionConnectTimeout, &short_value, sizeof short_value));
  EXPECT_EQ(GetLastError(), win::kErrorInvalidParameter);
}

// Proxy environment variables do not reach the stand-in: it always goes direct.
TEST_F(WinInet, ProxyEnvironmentIsIgnored) {
  // If the variables were followed, the request would go to a port without a listener and the open
  // would fail.
  const int refused = wnet_test::PickFreeLoopbackPort();
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refused);
  setenv("http_proxy", dead_proxy.c_str(), 1);
  setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  server_.SetResponse("/p.pac", ScriptedResponse::Text(200, "ok"));
  win::HINTERNET file = Open(server_.Url("/p.pac"));
  // Both variables are removed before the assertion below, because a failed assertion returns at
  // once and would leave them set for the tests that follow in this process.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_NE(file, nullptr) << GetLastError();
  char buf[8];
  uint32_t n = 0;
  ASSERT_TRUE(win::InternetReadFile(file, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "ok");
  EXPECT_TRUE(win::InternetCloseHandle(file));
}

}  // namespace
