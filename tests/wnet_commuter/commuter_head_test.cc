// The response head of a commuter transfer handle, fed line by line as libcurl hands it over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wNet/commuter/commuter_response_head.h"

namespace {

using commuter::commuter_response_head;
using line_result = commuter_response_head::line_result;

// Sums up the answers of parse_line over a run of lines: how many ended a head, and whether one or
// more were refused.
struct Fed {
  int completions = 0;
  bool refused = false;
};

// Goes on feeding after a refusal, so a test can see whether later lines still complete the head.
// The lines keep their line endings, as libcurl's header callback delivers them.
Fed Feed(commuter_response_head& head, const std::vector<std::string>& lines) {
  Fed fed;
  for (const std::string& line : lines) {
    const line_result r = head.parse_line(line.data(), line.size());
    if (r == line_result::complete) ++fed.completions;
    if (r == line_result::refused) fed.refused = true;
  }
  return fed;
}

TEST(CommuterResponseHead, PartCasesTable) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // Counts finished heads. A redirect followed by its final answer gives 2, while the blank line
    // after 100 Continue does not count.
    int completions;
    int status;
    int64_t content_length;
    int64_t total;
    int64_t range_first;
    // 2 when ranges are refused, 0 otherwise; a missing header and "bytes" both read as 0.
    int accept_ranges;
    // 1 for keep-alive, 0 for close, -1 when the head has no Connection line.
    int keep_alive;
    std::string location;
    // Names in lower case, in order of arrival and with duplicates. Lines read into fields of
    // their own, such as Content-Length or Content-Range, are not among them.
    std::vector<std::string> kept_names;
    // The ETag comes before Last-Modified, quotes included; without an ETag the last Last-Modified
    // value is used.
    std::string validator;
  };
  const Case cases[] = {
      {"100 Continue, then 200: one completion with the second block only",
       {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n",
        "X-Late: 2\r\n", "\r\n"},
       1, 200, 12, -1, -1, 0, -1, "", {"x-late"}, ""},
      {"302 keeps only its location and its blank line ends the head",
       {"HTTP/1.1 302 Found\r\n", "Location: http://127.0.0.1/next\r\n", "Content-Length: 5\r\n",
        "Set-Cookie: a=b\r\n", "\r\n"},
       1, 302, -1, -1, -1, 0, -1, "http://127.0.0.1/next", {}, ""},
      {"redirect then the final answer: a new head with the location kept",
       {"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 206 Partial Content\r\n",
        "Content-Range: bytes 100-199/1000\r\n", "Accept-Ranges: bytes\r\n", "Connection: keep-alive\r\n",
        "ETag: \"v1\"\r\n", "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n", "\r\n"},
       2, 206, -1, 1000, 100, 0, 1, "/b", {"etag", "last-modified"}, "\"v1\""},
      {"accept-ranges none and an empty one both refuse ranges; the first value stands",
       {"HTTP/1.1 200 OK\r\n", "Accept-Ranges: NONE\r\n", "Accept-Ranges: bytes\r\n", "\r\n"},
       1, 200, -1, -1, -1, 2, -1, "", {"accept-ranges"}, ""},
      {"an empty accept-ranges value refuses ranges",
       {"HTTP/1.1 200 OK\r\n", "Accept-Ranges:\r\n", "\r\n"}, 1, 200, -1, -1, -1, 2, -1, "", {}, ""},
      {"a status line without a space reads as 503",
       {"HTTP/1.1\r\n", "Connection: close\r\n", "\r\n"}, 1, 503, -1, -1, -1, 0, 0, "", {}, ""},
      {"a status that reads as 0 is 503 too", {"HTTP/1.1 abc\r\n", "\r\n"}, 1, 503, -1, -1, -1, 0, -1, "", {}, ""},
      {"the last last-modified is the validator without an etag",
       {"HTTP/1.1 200 OK\r\n", "Last-Modified: one\r\n", "Last-Modified: two\r\n", "\r\n"},
       1, 200, -1, -1, -1, 0, -1, "", {"last-modified", "last-modified"}, "two"},
      {"content-range without a first byte or a total",
       {"HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */77\r\n", "\r\n"},
       1, 416, -1, 77, -1, 0, -1, "", {}, ""},
      {"header lines before a status, without a colon or with a leading colon are not kept",
       {"X-Before: 1\r\n", "HTTP/1.1 200 OK\r\n", "no colon here\r\n", ": no name\r\n", "  Padded-Name  :  v  \r\n",
        "\r\n"},
       1, 200, -1, -1, -1, 0, -1, "", {"padded-name"}, ""},
      {"a bare LF ends the head as well", {"HTTP/1.1 204 No Content\n", "\n"}, 1, 204, -1, -1, -1, 0, -1, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new head for each case, since the location outlives a new status line and would leak into
    // the next row.
    commuter_response_head head;
    const Fed fed = Feed(head, c.lines);
    EXPECT_FALSE(fed.refused);
    EXPECT_EQ(fed.completions, c.completions);
    EXPECT_TRUE(head.headers_complete());
    EXPECT_EQ(head.status(), c.status);
    EXPECT_EQ(head.content_length(), c.content_length);
    EXPECT_EQ(head.total_length(), c.total);
    EXPECT_EQ(head.range_first(), c.range_first);
    EXPECT_EQ(head.accept_ranges(), c.accept_ranges);
    EXPECT_EQ(head.keep_alive(), c.keep_alive);
    EXPECT_EQ(head.location(), c.location);
    std::vector<std::string> names;
    for (const auto& [name, value] : head.headers()) names.push_back(name);
    EXPECT_EQ(names, c.kept_names);
    EXPECT_EQ(head.validator(), c.validator);
  }
}

TEST(CommuterResponseHead, LongNamesAreCutBeforeTheyAreCompared) {
  commuter_response_head head;
  // 132 characters, of which the first 127 are kept and put in lower case, so the "-tail" is gone
  // from the stored name and from lookups.
  const std::string long_name = std::string(127, 'A') + "-tail";
  (void)Feed(head, {"HTTP/1.1 200 OK\r\n", long_name + ": value\r\n", "\r\n"});
  ASSERT_EQ(head.headers().size(), 1u);
  EXPECT_EQ(head.headers()[0].first, std::string(127, 'a'));
  EXPECT_TRUE(head.has_header(std::string(127, 'a')));
  // Reset keeps the location and forgets the rest.
  (void)Feed(head, {"HTTP/1.1 200 OK\r\n"});
  // The status line just fed has no blank line after it, so the reset comes in the middle of a
  // head.
  head.reset();
  EXPECT_EQ(head.status(), 0);
  EXPECT_TRUE(head.headers().empty());
}

TEST(CommuterResponseHead, AHeadBeyondItsBoundsIsRefusedNotCut) {
  struct Case {
    const char* what;
    // A count of 1 also switches the case to a 302 with a Location line, because a redirect keeps
    // nothing else and its location needs a bound of its own.
    size_t headers;
    size_t value_bytes;
  };
  // The second row stays far below the byte bound with each header, but 20 values of a tenth of it
  // add up to about twice the bound. The third row breaks it with a single value.
  const Case cases[] = {
      {"too many headers", commuter_response_head::kMaxHeaders + 1, 4},
      {"too many bytes", 20, commuter_response_head::kMaxHeadBytes / 10},
      {"one oversized location", 1, commuter_response_head::kMaxHeadBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commuter_response_head head;
    std::vector<std::string> lines = {c.headers == 1 ? "HTTP/1.1 302 Found\r\n" : "HTTP/1.1 200 OK\r\n"};
    for (size_t i = 0; i < c.headers; ++i) {
      lines.push_back((c.headers == 1 ? std::string("Location") : "X-H" + std::to_string(i)) + ": " +
                      std::string(c.value_bytes, 'v') + "\r\n");
    }
    // The blank line is fed even after the refusal: a refused head must not turn into a complete
    // one, hence 0 completions below.
    lines.push_back("\r\n");
    const Fed fed = Feed(head, lines);
    EXPECT_TRUE(fed.refused);
    EXPECT_EQ(fed.completions, 0);
    EXPECT_TRUE(head.refused());
    // The bound also holds for what was stored up to the refusal.
    EXPECT_LE(head.headers().size(), commuter_response_head::kMaxHeaders);
  }
}

}  // namespace
