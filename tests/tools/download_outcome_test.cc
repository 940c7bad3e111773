// wnet-get's downloads through the file-transfer manager: the file name -O takes from a URL, and
// the exit code and error line of each way a download can end.
#include <gtest/gtest.h>

#include "download_outcome.h"

namespace {

// The last path segment becomes the file name, and slashes in the query do not count. In
// "/?q=/etc/passwd" the path is just "/", so the answer must be a refusal and not "passwd".
TEST(DownloadOutcome, RemoteFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1/a/b/file.bin", "file.bin"},
      {"http://127.0.0.1/a/file%20name.bin?x=1#f", "file%20name.bin"},  // not decoded, as curl -O
      {"https://host:8443/dir/..hidden", "..hidden"},
      {"http://127.0.0.1/", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://127.0.0.1/dir/", nullptr},
      {"http://127.0.0.1/dir/.", nullptr},
      {"http://127.0.0.1/dir/..", nullptr},
      {"http://127.0.0.1/?q=/etc/passwd", nullptr},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    // A refused URL must leave the caller's name as it was, so this marker is looked for again
    // after the call.
    std::string name = "untouched";
    std::string error;
    EXPECT_EQ(wnet_get::RemoteFileName(url, name, error), expected != nullptr);
    if (expected != nullptr) {
      EXPECT_EQ(name, expected);
    } else {
      EXPECT_EQ(name, "untouched");
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(DownloadOutcome, ExitCodesInCurlsHabits) {
  struct Case {
    const char* name;
    wnet_get::DownloadOutcome outcome;
    int exit_code;
  };
  // The first value alone does not settle the exit code. Three rows start with 20 and end as 7, 60
  // and 22, told apart by the fourth value or by the status 404 in the third. The --max-time row
  // has nothing set but its last flag.
  const Case cases[] = {
      {"success", {0, 0, 200, 0, false}, 0},
      {"bad URL or scheme", {56, 5008, 0, 0, false}, 3},
      {"stalled", {21, 5003, 0, 0, false}, 28},
      {"--max-time", {0, 0, 0, 0, true}, 28},
      {"cut short", {38, 18200, 200, 18, false}, 18},
      {"no connection", {20, 7000, 0, 7, false}, 7},
      {"certificate", {20, 60000, 0, 60, false}, 60},
      {"404", {20, 404, 404, 0, false}, 22},
      {"disk full", {3, 5008, 200, 0, false}, 23},
      {"not allowed to write", {2, 5008, 200, 0, false}, 23},
      {"pipe refused bytes", {54, 5060, 200, 23, false}, 23},
      {"hash mismatch", {14, 5060, 200, 0, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wnet_get::DownloadExitCode(c.outcome), c.exit_code);
  }
  const std::string line = wnet_get::DownloadErrorLine({20, 404, 404, 0, false}, "NETWORK_FAILED", "/tmp/out.bin");
  EXPECT_NE(line.find("/tmp/out.bin"), std::string::npos);
  EXPECT_NE(line.find("NETWORK_FAILED"), std::string::npos);
  EXPECT_NE(line.find("404"), std::string::npos);
  // The error has to stay on one line whatever is joined into it, here the path, the reason's name
  // and the status.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
