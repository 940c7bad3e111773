// What a real request writes to the log file: masked secrets (the query, form and JSON leaks of
// the masking table, each checked in the file a request against the loopback server wrote), one
// line per message whatever the server sends, and header updates that replace only the named
// header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "settings/settings.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::RequestVerb_Get;
using QV_webservice::httprequest::RequestVerb_Post;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// File logging into a folder of the test's own for the test's length.
class LogFile {
 public:
  // The folder name joins the process id and the running test's name, so parallel runs and other
  // tests never share a log. current_test_info() is null outside a running test, so build a
  // LogFile only inside a test body.
  LogFile() {
    dir_ = ::testing::TempDir() + "wnet-log-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::settings::Set("paths.wnetlog", Json::Value(dir_));
    ok_ = ambit_init(9, 0, 0, "wnetlog", 0, 4, 1) == 1;
    path_ = ambit_log_file_path();
    // Entries logged before this point are dropped from the memory ring, because a test below
    // compares the ring's entry count with the file's line count.
    ambit::ClearMemoryLog();
  }
  // Logging is shut down before its file is unlinked, and the file goes before the folder because
  // rmdir removes only an empty directory.
  ~LogFile() {
    ambit_uninit();
    platform::settings::Set("paths.wnetlog", Json::Value());
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  // Flushes first, so that lines still buffered are counted, and reads in binary so that stray
  // carriage returns arrive unchanged. A file that can't be opened gives an empty string, so
  // callers must also check for text they expect to find.
  std::string Text() const {
    ambit_log_flush();
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
  std::string path_;
  bool ok_ = false;
};

// Folds two results into one: the HTTP status when SyncEmitRequest returns 1, otherwise -1.
// Comparing with 200 therefore also catches a request that never completed.
int Send(TestRequest& t) {
  int status = 0;
  return t.request.SyncEmitRequest(status) == 1 ? status : -1;
}

struct LeakCase {
  const char* name;
  std::string query;          // after "?"
  std::string request_body;   // posted when not empty
  CQVCUrlRequest::EncodedType request_type;
  std::string response_body;
  std::string response_type;
  // Plain substrings looked for both on the wire and in the whole log file, so each must be
  // distinctive enough not to turn up there by chance.
  std::vector<std::string> secrets;
};

TEST(RequestLogFile, SecretsOfEveryKindStayOutOfTheFile) {
  LogFile log;
  ASSERT_TRUE(log.ok());
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const auto form = CQVCUrlRequest::EncodedType_FormUrlEncoded;
  const auto json = CQVCUrlRequest::EncodedType_Json;
  const auto none = CQVCUrlRequest::EncodedType_None;
  const std::vector<LeakCase> cases = {
      {"query key in another case", "Access_Token=QcaseT0k&x=1", "", none, "ok", "text/plain", {"QcaseT0k"}},
      {"query key percent-encoded", "access%5Ftoken=QencT0k&x=1", "", none, "ok", "text/plain", {"QencT0k"}},
      {"query id token", "id_token=QidT0k.p.s&x=1", "", none, "ok", "text/plain", {"QidT0k"}},
      {"quote inside a query value", "access_token=ab'QquoT0k&x=1", "", none, "ok", "text/plain", {"QquoT0k"}},
      {"form exchange", "", "grant_type=authorization_code&code=FcodeV4l&client_secret=FsecV4l&password=FpwV4l",
       form, "ok", "text/plain", {"FcodeV4l", "FsecV4l", "FpwV4l"}},
      {"form id token", "", "id_token=FidT0k&Access%5FToken=FencT0k", form, "ok", "text/plain", {"FidT0k", "FencT0k"}},
      {"json number", "", "{\"password\": 8675309123}", json, "ok", "text/plain", {"8675309123"}},
      {"json escaped key", "", "{\"p\\u0061ssword\":\"JescK3y\"}", json, "ok", "text/plain", {"JescK3y"}},
      {"json escaped quote", "", "{\"password\":\"ab\\\"JquoT41l\"}", json, "ok", "text/plain", {"JquoT41l"}},
      {"json authorization", "", "{\"Authorization\":\"Bearer JauthT0k\"}", json, "ok", "text/plain", {"JauthT0k"}},
      {"json id token answer", "", "", none, "{\"id_token\":\"RidT0k\",\"client_secret\":4455667788}",
       "application/json", {"RidT0k", "4455667788"}},
      {"form answer", "", "", none, "access_token=RformT0k&refresh_token=RrefT0k",
       "application/x-www-form-urlencoded", {"RformT0k", "RrefT0k"}},
  };
  for (const auto& c : cases) {
    // Every case uses the same path, so its answer has to be scripted before its request is sent.
    server.SetResponse("/leak", ScriptedResponse::Text(200, c.response_body, c.response_type));
    TestRequest t(server.Url("/leak" + (c.query.empty() ? std::string() : "?" + c.query)),
                  c.request_body.empty() ? RequestVerb_Get : RequestVerb_Post);
    std::string body = c.request_body;
    if (!body.empty()) {
      ASSERT_EQ(t.request.AddPostContent(body.data(), static_cast<unsigned>(body.size()), 1, c.request_type,
                                         CQVCUrlRequest::ContentEncoding_None),
                1);
    }
    ASSERT_EQ(Send(t), 200) << c.name << ": " << t.request.GetCurlErrorMessage();
  }
  // Every secret went over the wire, and none of them is in the file.
  std::string wire;
  // Only request lines and bodies are gathered here; request headers and the server's answers are
  // not part of this text.
  for (const auto& r : server.Requests()) wire += r.request_line + "\n" + r.body + "\n";
  const std::string text = log.Text();
  // Without this check an empty or unread log would pass every search for a missing secret below.
  ASSERT_NE(text.find("[CURL-LOG]"), std::string::npos);
  for (const auto& c : cases) {
    for (const auto& secret : c.secrets) {
      // A secret that the server itself sent, such as RidT0k, can't be in the recorded requests,
      // so the wire check covers only secrets the client sent.
      if (c.response_body.find(secret) == std::string::npos) {
        EXPECT_NE(wire.find(secret), std::string::npos) << c.name << ": " << secret;
      }
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << secret;
    }
  }
}

// Lines a hostile server puts into what gets logged, in the log file's own form.
TEST(RequestLogFile, AServerCannotForgeOrBreakLogLines) {
  LogFile log;
  ASSERT_TRUE(log.ok());
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string forged = "2026-01-01 00:00:00.000 [1] 1001 L1 ForgedSite1 admin signed in {}";
  // Each body puts a different break before the forged text: line feed, CRLF, lone carriage
  // return, terminal escapes that erase the line and return to column one, a NUL, and the UTF-8
  // bytes of U+2028. The explicit length 3 keeps the NUL, where a plain literal would end at it.
  const std::vector<std::string> bodies = {
      "ok\n" + forged,
      "ok\r\n" + forged + "\r\n",
      "ok\r" + forged,
      "ok\x1b[2K\x1b[1G" + forged,
      std::string("ok\0", 3) + forged,
      "ok\xe2\x80\xa8" + forged,
  };
  for (const auto& body : bodies) {
    // The header literal is split before the b because b is a hex digit and would otherwise be
    // read as part of the \x07 escape.
    server.SetResponse("/inject",
                       ScriptedResponse::Text(200, body).WithHeader("X-Note", "a\x1b]0;title\x07" "b"));
    TestRequest t(server.Url("/inject?n=%0A" + std::to_string(body.size())));
    ASSERT_EQ(Send(t), 200) << t.request.GetCurlErrorMessage();
  }
  // No request runs between the snapshot and the file read, so the two can be compared. The
  // comparison also needs the ring to still hold every message since it was cleared.
  const auto ring = ambit::MemoryLogSnapshot();
  const std::string text = log.Text();
  std::vector<std::string> lines;
  // Each line must end in a line feed, so a cut-off last line fails the test. For example,
  // "a\nb\n" gives "a" and "b", with no empty entry after them.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // One file line per message, none of them starting with the forged text, no control bytes.
  EXPECT_EQ(lines.size(), ring.size());
  // Counts lines that hold the whole forged text. If the log simply dropped the bodies, the other
  // checks would still pass, but this count would fall short.
  size_t carried = 0;
  for (const auto& line : lines) {
    // With position 0, rfind tries only the start of the line, so a result of 0 means the line
    // begins with the forged timestamp.
    EXPECT_NE(line.rfind("2026-01-01 00:00:00.000", 0), 0u) << line;
    if (line.find(forged) != std::string::npos) ++carried;
    // The unsigned type keeps UTF-8 bytes such as 0xe2 above 0x20; as signed chars they would be
    // negative and fail. Tabs are rejected too.
    for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << line;
  }
  EXPECT_GE(carried, bodies.size()) << "the bodies are logged, inside their own lines";
  for (const auto& entry : ring) {
    // The length 4 brings the NUL into the searched set.
    EXPECT_EQ(entry.message.find_first_of(std::string("\r\n\x1b\0", 4)), std::string::npos) << entry.message;
  }
}

// Traffic lines are written at the information level: below it a request logs none of them, at
// it every kind of text appears, masked.
TEST(RequestLogFile, TrafficLinesFollowTheLevel) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/level", ScriptedResponse::Text(200, "{\"password\":\"LvlS3cret\"}", "application/json"));
  struct Case {
    int level;
    bool traffic;
  };
  for (const Case c : {Case{ambit::kLogWarning, false}, Case{ambit::kLogInfo, true}, Case{ambit::kLogDebug, true}}) {
    // The level is set before the ring is cleared, so the snapshot below holds only what was
    // logged under this case's level.
    ambit::SetMaxLevel(c.level);
    ambit::ClearMemoryLog();
    TestRequest t(server.Url("/level?access_token=LvlT0ken"));
    const int status = Send(t);
    // Restored before the status is asserted, since a failed ASSERT leaves the test at once and
    // would carry the lowered level into later tests.
    ambit::SetMaxLevel(ambit::kLogDebug);
    ASSERT_EQ(status, 200) << c.level;
    std::string traffic;
    for (const auto& entry : ambit::MemoryLogSnapshot()) {
      if (entry.message.find("[CURL-LOG]") != std::string::npos) traffic += entry.message + "\n";
    }
    EXPECT_EQ(!traffic.empty(), c.traffic) << c.level << ": " << traffic;
    if (!c.traffic) continue;
    for (const char* kind : {" HEADER_OUT: ", " HEADER_IN: ", " DATA_IN: "})
      EXPECT_NE(traffic.find(kind), std::string::npos) << c.level << kind;
    EXPECT_EQ(traffic.find("LvlT0ken"), std::string::npos) << traffic;
    EXPECT_EQ(traffic.find("LvlS3cret"), std::string::npos) << traffic;
  }
}

// UpdateHeader replaces the lines of the named header and nothing else.
TEST(RequestHeaders, UpdateHeaderReplacesOnlyTheNamedHeader) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  struct Case {
    const char* name;
    std::vector<std::wstring> added;  // header lines, in order
    std::wstring line;
    std::wstring header;
    std::vector<std::pair<std::string, std::string>> expected;  // what goes out
  };
  // The last case has no X-Mode line to begin with, so it also expects UpdateHeader to add a
  // header that is absent.
  const std::vector<Case> cases = {
      {"a value mentioning the name stays",
       {L"X-Note: see Authorization below", L"Authorization: Basic b2xk"},
       L"Authorization: Basic bmV3",
       L"Authorization",
       {{"X-Note", "see Authorization below"}, {"Authorization", "Basic bmV3"}}},
      {"two lines of the header become one",
       {L"X-Mode: a", L"X-Other: o", L"X-Mode: b"},
       L"X-Mode: c",
       L"X-Mode",
       {{"X-Mode", "c"}, {"X-Other", "o"}}},
      {"the name matches without regard to case", {L"x-mode: a"}, L"X-Mode: c", L"X-Mode", {{"X-Mode", "c"}}},
      {"a longer name is another header",
       {L"X-Mode-Extra: 1"},
       L"X-Mode: c",
       L"X-Mode",
       {{"X-Mode-Extra", "1"}, {"X-Mode", "c"}}},
  };
  for (const auto& c : cases) {
    TestRequest t(server.Url("/h"));
    for (const auto& line : c.added) {
      // Added lines must have the form "Name: value" with one space. For "X-Mode: a" the colon is
      // at 6, so the name is the first 6 characters and the value starts at 8.
      const size_t colon = line.find(L':');
      ASSERT_EQ(t.request.AddHeader(line.c_str(), line.substr(0, colon).c_str(), line.substr(colon + 2).c_str()), 1);
    }
    // The third argument is a bare "v" that no expected header carries, so the value sent has to
    // come from the full line.
    EXPECT_EQ(t.request.UpdateHeader(c.line.c_str(), c.header.c_str(), L"v"), 1) << c.name;
    ASSERT_EQ(Send(t), 200) << c.name;
    const auto recorded = server.Requests().back();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, value] : recorded.headers) {
      // Leaves out headers the test didn't set. Both spellings of the prefix are kept, so a
      // leftover "x-mode: a" would show up as an extra entry.
      if (name.rfind("X-", 0) == 0 || name.rfind("x-", 0) == 0 || name == "Authorization") got.emplace_back(name, value);
    }
    // The server keeps no order across names; the lines themselves are what matters.
    auto expected = c.expected;
    // Sorting keeps duplicates, so a second X-Mode line that survived the update would still make
    // the lists differ.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.name;
  }
}

}  // namespace
}  // namespace wnet_request_test
