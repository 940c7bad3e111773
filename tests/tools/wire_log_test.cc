#include "wire_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambit/log.h"

namespace {

using Lines = std::vector<std::string>;

// Each kind of the library's "[CURL-LOG]" line as -v shows it (the log keeps them escaped).
TEST(WnetGetWireLog, CurlLogLinesBecomeCurlsVerboseLines) {
  struct Case {
    std::string message;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"[CURL-LOG] This:123 TEXT: Connected to 127.0.0.1 (127.0.0.1) port 80 (#0)\\n",
       {"* Connected to 127.0.0.1 (127.0.0.1) port 80 (#0)"}},
      {"[CURL-LOG] This:123 TEXT: SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384\\n",
       {"* SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384"}},
      {"[CURL-LOG] This:123 HEADER_OUT: GET /a HTTP/1.1\\r\\nHost: h\\r\\nAuthorization: *****\\r\\n\\r\\n",
       {"> GET /a HTTP/1.1", "> Host: h", "> Authorization: *****"}},
      {"[CURL-LOG] This:123 HEADER_IN: HTTP/1.1 302 Found\\r\\n", {"< HTTP/1.1 302 Found"}},
      {"[CURL-LOG] This:123 HEADER_IN: \\r\\n", {}},
      {"[CURL-LOG] This:123 HEADER_IN: X-T: \\x1B]0;t\\x07 \xc2\x9b" "1m\\r\\n", {"< X-T: \\x1B]0;t\\x07 \\u009B1m"}},
      {"[CURL-LOG] This:123 DATA_IN: the body", {}},
      {"[CURL-LOG] This:123 SSL_DATA_OUT: \\x16\\x03", {}},
      {"[CURL-LOG] This:123 HEADER_OUT: GET / HTTP/1.1\\r\\nCookie: a [+3000 bytes]",
       {"> GET / HTTP/1.1", "> Cookie: a [+3000 bytes]"}},
      {"reqlifecycle, ID = {x} url = http://h/", {}},
      {"[CURL-LOG] This:123", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wnet_get::WireLines(c.message), c.lines) << c.message;
}

// The reader gives each line once, in order, only lines logged after it started, and says so when
// the memory log dropped lines before they were read.
TEST(WnetGetWireLog, ReaderTakesEachNewLineOnceAndNotesDroppedOnes) {
  WLOG(ambit::kLogInfo, "WireTest001", << "[CURL-LOG] This:1 TEXT: before the reader\\n");
  wnet_get::WireLogReader reader;
  EXPECT_EQ(reader.TakeNewLines(), Lines{});
  WLOG(ambit::kLogInfo, "WireTest001", << "[CURL-LOG] This:1 TEXT: first\\n");
  WLOG(ambit::kLogInfo, "WireTest001", << "not a wire line");
  WLOG(ambit::kLogInfo, "WireTest001", << "[CURL-LOG] This:1 HEADER_IN: HTTP/1.1 200 OK\\r\\n");
  EXPECT_EQ(reader.TakeNewLines(), (Lines{"* first", "< HTTP/1.1 200 OK"}));
  EXPECT_EQ(reader.TakeNewLines(), Lines{});
  // The same text again is a new line.
  WLOG(ambit::kLogInfo, "WireTest001", << "[CURL-LOG] This:1 HEADER_IN: HTTP/1.1 200 OK\\r\\n");
  EXPECT_EQ(reader.TakeNewLines(), (Lines{"< HTTP/1.1 200 OK"}));
  // More lines than the memory log keeps: the oldest are gone before the read.
  for (int i = 0; i < 5000; ++i) WLOG(ambit::kLogInfo, "WireTest001", << "[CURL-LOG] This:1 TEXT: n" << i << "\\n");
  const Lines lines = reader.TakeNewLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("dropped"), std::string::npos);
  EXPECT_EQ(lines.back(), "* n4999");
  EXPECT_LT(lines.size(), 5001u);
}

}  // namespace
