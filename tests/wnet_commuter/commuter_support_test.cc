/*
 * Checks the small helpers of the commuter engine one by one: editing and copying header lists,
 * trimming and searching text of a given length, splitting URLs, bounded memory writes, CRC-32,
 * the Content-Range line and the clock. The header-list and URL tests walk tables, and a failing
 * row prints its name or URL. Lists are built from string vectors and turned back into them, so
 * they compare by value, and each test frees the lists it gets. The clock test switches to a
 * manual clock and must end by switching back.
 */
#include "wNet/commuter/commuter_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "veklib/clock.h"

namespace {

// Copies every line, so the result outlives the list; a null list, which is libcurl's empty list,
// gives an empty vector.
std::vector<std::string> Lines(const curl_slist* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->data);
  return out;
}

// The caller frees the result. No lines give nullptr, since curl_slist_append is what creates the
// first node.
curl_slist* MakeList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  return list;
}

// A line with nothing after its colon removes the header of that name; one with a value replaces
// it in place or, when absent, goes to the end.
TEST(CommuterSupport, HeaderListReplaceTable) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    const char* line;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"removes", {"Accept: */*", "Content-Type: text/plain"}, "Content-Type:", {"Accept: */*"}},
      {"replaces", {"Accept: */*", "Content-Type: text/plain"}, "Content-Type: application/json",
       {"Accept: */*", "Content-Type: application/json"}},
      {"no colon changes nothing", {"Content-Type: a"}, "Content-Type", {"Content-Type: a"}},
      {"empty name changes nothing", {"Content-Type: a"}, ": x", {"Content-Type: a"}},
      {"appends", {"Accept: */*"}, "X-Id: 7", {"Accept: */*", "X-Id: 7"}},
      {"removing what is absent adds nothing", {"Accept: */*"}, "X-Id:", {"Accept: */*"}},
      {"names match in any case", {"content-type: a", "Accept: b"}, "Content-Type: c", {"Content-Type: c", "Accept: b"}},
      {"a longer name is another header", {"Content-Type-X: a"}, "Content-Type: c", {"Content-Type-X: a", "Content-Type: c"}},
      {"head removed", {"Content-Type: a", "Accept: b"}, "Content-Type:", {"Accept: b"}},
      {"into an empty list", {}, "Accept: b", {"Accept: b"}},
  };
  for (const auto& c : cases) {
    // Only the returned head is valid afterwards: "head removed" drops the first node and "into an
    // empty list" creates one.
    curl_slist* list = commuter::commuter_slist_replace(MakeList(c.before), c.line);
    EXPECT_EQ(Lines(list), c.after) << c.name;
    curl_slist_free_all(list);
  }
}

// The source is freed before the copy is read, so a copy that shared nodes or strings would read
// freed memory.
TEST(CommuterSupport, HeaderListCopyIsDeepAndInOrder) {
  curl_slist* list = MakeList({"A: 1", "B: 2"});
  curl_slist* copy = commuter::commuter_slist_copy(list);
  curl_slist_free_all(list);
  EXPECT_EQ(Lines(copy), (std::vector<std::string>{"A: 1", "B: 2"}));
  curl_slist_free_all(copy);
  EXPECT_EQ(commuter::commuter_slist_copy(nullptr), nullptr);
}

TEST(CommuterSupport, TokenHelpers) {
  std::string text = " \t Value \r\n";
  size_t length = text.size();
  // With true the front is trimmed: three of the 11 characters go, the returned pointer moves on
  // and length falls to 8.
  const char* start = commuter::commuter_trim(text.c_str(), &length, true);
  EXPECT_EQ(std::string(start, length), "Value \r\n");
  // With false only length changes, from 8 to 5; the start stays valid, so the result is not
  // needed.
  commuter::commuter_trim(start, &length, false);
  EXPECT_EQ(std::string(start, length), "Value");
  size_t zero = 0;
  EXPECT_EQ(commuter::commuter_trim(text.c_str(), &zero, true), nullptr);
  const char with_nul[] = "ab \0cd";
  // Six characters without the literal's own terminator. The NUL at index 3 cuts off "cd", then
  // the space before it is trimmed, which leaves 2.
  size_t nul_length = sizeof(with_nul) - 1;
  commuter::commuter_trim(with_nul, &nul_length, false);
  EXPECT_EQ(nul_length, 2u);  // stops at the NUL
  EXPECT_TRUE(commuter::commuter_has_nul(with_nul, sizeof(with_nul) - 1));
  EXPECT_FALSE(commuter::commuter_has_nul("abc", 3));

  const char* line = "Name: v";
  EXPECT_EQ(commuter::commuter_find_char(line, 7, ':'), line + 4);
  EXPECT_EQ(commuter::commuter_find_char(line, 4, ':'), nullptr);  // beyond the length

  // An array and not a pointer to a literal, because the text is lowered in place.
  char lower[] = "ConTENT-1";
  EXPECT_EQ(commuter::commuter_to_lower(lower, sizeof(lower) - 1), 0);
  EXPECT_STREQ(lower, "content-1");
  EXPECT_EQ(commuter::commuter_to_lower(nullptr, 3), -1);

  // Parsing ends at the first character that is no digit or at the given length. A result of 0 can
  // also mean no number or one too large for 64 bits.
  EXPECT_EQ(commuter::commuter_parse_int64("12345 rest", 10), 12345);
  EXPECT_EQ(commuter::commuter_parse_int64("12345", 3), 123);
  EXPECT_EQ(commuter::commuter_parse_int64("x1", 2), 0);
  EXPECT_EQ(commuter::commuter_parse_int64("99999999999999999999", 20), 0);  // does not fit
}

// The host keeps its port and user part, is lowered, and is cut to 255 characters; a URL without a
// scheme counts as http.
TEST(CommuterSupport, UrlSchemeAndHost) {
  struct Case {
    std::string url;
    bool ok;
    int scheme;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Files.Example.COM:8443/a/b?c", true, commuter::kCommuterSchemeHttps, "files.example.com:8443"},
      {"http://h/", true, commuter::kCommuterSchemeHttp, "h"},
      {"ftp://h/x", true, commuter::kCommuterSchemeOther, "h"},
      {"host.only/path", true, commuter::kCommuterSchemeHttp, "host.only"},
      {"http://user:pw@H", true, commuter::kCommuterSchemeHttp, "user:pw@h"},
      {"http://" + std::string(300, 'a') + "/", true, commuter::kCommuterSchemeHttp, std::string(255, 'a')},
      {"", false, commuter::kCommuterSchemeOther, ""},
  };
  for (const auto& c : cases) {
    // Values that no row expects, so the row for the empty URL also proves that both outputs are
    // written on failure.
    int scheme = -1;
    std::string host = "stale";
    EXPECT_EQ(commuter::commuter_parse_url(c.url, &scheme, &host), c.ok) << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
  }
}

TEST(CommuterSupport, BoundedCopiesAndZeroes) {
  char buffer[10];
  std::memset(buffer, 'q', sizeof(buffer));
  // Eleven bytes do not fit the stated ten, and the call must refuse before it writes the first
  // one.
  EXPECT_EQ(commuter::commuter_memset_s(buffer, 10, 11), commuter::kCommuterBoundedOverflow);
  EXPECT_EQ(buffer[0], 'q');  // nothing written
  EXPECT_EQ(commuter::commuter_memset_s(buffer, 10, 4), commuter::kCommuterBoundedOk);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(buffer[4], 'q');
  EXPECT_EQ(commuter::commuter_memset_s(nullptr, 10, 4), commuter::kCommuterBoundedNullPointer);
  // A capacity of 0 is answered with Ok even though 4 bytes are asked for, not with an overflow.
  EXPECT_EQ(commuter::commuter_memset_s(buffer, 0, 4), commuter::kCommuterBoundedOk);
  EXPECT_EQ(commuter::commuter_memset_s(buffer, commuter::kCommuterBoundedMaxBytes + 1, 4),
            commuter::kCommuterBoundedTooLarge);

  EXPECT_EQ(commuter::commuter_memcpy_s(buffer, 10, "abc", 0), commuter::kCommuterBoundedOk);
  EXPECT_EQ(commuter::commuter_memcpy_s(buffer, 2, "abc", 3), commuter::kCommuterBoundedOverflow);
  EXPECT_EQ(commuter::commuter_memcpy_s(nullptr, 2, "abc", 1), commuter::kCommuterBoundedNullPointer);
  EXPECT_EQ(commuter::commuter_memcpy_s(buffer, 10, "abc", 3), commuter::kCommuterBoundedOk);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(CommuterSupport, CrcClockAndContentRange) {
  const std::string data = "123456789";
  EXPECT_EQ(commuter::commuter_crc32(data.data(), data.size()), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(commuter::commuter_crc32(nullptr, 0), 0u);
  // Both positions are inclusive, so 0-99 is 100 bytes. The second call needs more than 32 bits
  // and shows that a total of -1 is printed as it is.
  EXPECT_EQ(commuter::commuter_content_range_header(0, 99, 1000), "Content-Range: bytes 0-99/1000");
  EXPECT_EQ(commuter::commuter_content_range_header(5000000000ull, 5000000001ull, -1),
            "Content-Range: bytes 5000000000-5000000001/-1");

  Vek::clock::UseManualClock(1'700'000'000'000'000);
  EXPECT_EQ(commuter::commuter_now_us(), 1'700'000'000'000'000);
  Vek::clock::Advance(250);
  EXPECT_EQ(commuter::commuter_now_us(), 1'700'000'000'000'250);
  // Without this, later tests in the same process would keep the manual time.
  Vek::clock::UseRealClock();
}

}  // namespace
